"""Engine: the one started engine of this process, behind a Pythonic API.

The C library keeps its whole state in process-wide variables, so only one
Engine can be open at a time; this module keeps track of it. Every rule of
the C interface that a Python host could break is kept here instead:

- start and stop run while no other call is under way (close() waits for the
  calls in flight and refuses new ones);
- a view's text is overwritten by the next call of the same view, so each
  view is called and copied under a lock of its own;
- a failure's message is one process-wide text, so every call that can fail,
  except a check, runs and reads that text under one lock. The engine
  serialises those calls under its own lock anyway; a check is left out
  because it probes without the engine's lock and may take seconds.
"""

from __future__ import annotations

import atexit
import contextlib
import ctypes
import datetime
import fcntl
import json
import math
import operator
import os
import threading
import time as _time
from typing import Any, Callable, Iterator, Mapping, Optional, Union

from ._library import ID_BUFFER_SIZE, OPTIONS_MESSAGE_SIZE, REASON_TEXT_BUFFER_SIZE, PathLike, load_library
from ._records import (
    DirectoryInUseError,
    EngineClosedError,
    EngineError,
    EngineInUseError,
    Heartbeat,
    InvalidOptionsError,
    Monitor,
    MonitorNotFoundError,
    MonitorType,
    Reason,
    Result,
    Status,
    parse_heartbeats,
    parse_monitor,
    parse_monitors,
    reason_code,
)
from ._targets import target_problem

# The engine's capacities for the texts it keeps (bytes, without the NUL).
_NAME_MAX = 127
_STORAGE_DIR_MAX = 511
_WEBHOOK_URL_MAX = 1023

# The lock file uptimectl takes in a storage directory: holding the same lock
# keeps an Engine and a running uptimectl from saving over each other.
_LOCK_FILE = "uptimectl.lock"

_MONITOR_NOT_FOUND = "Monitor not found"

_live_lock = threading.Lock()
_live: Optional[Engine] = None
# The engine keeps its webhook URL in memory across a stop and the next
# start; this mirrors it for the next Engine of this process.
_carried_webhook_url = ""


def _text(value: str, what: str) -> bytes:
    if not isinstance(value, str):
        raise TypeError(f"{what} must be a str, not {type(value).__name__}")
    raw = value.encode("utf-8")
    if b"\0" in raw:
        raise ValueError(f"{what} must not contain NUL characters")
    return raw


def _bounded(value: Any, what: str, bits: int) -> int:
    number = operator.index(value)
    limit = 1 << (bits - 1)
    if not -limit <= number < limit:
        raise OverflowError(f"{what} {number} is outside the {bits}-bit signed range")
    return number


def _monitor_type(value: Union[MonitorType, int, str]) -> int:
    if isinstance(value, str):
        try:
            return MonitorType[value.upper()]
        except KeyError:
            names = ", ".join(t.name for t in MonitorType)
            raise ValueError(f"unknown monitor type {value!r}: one of {names}") from None
    return _bounded(value, "type", 32)


def _unix_time(value: Union[float, datetime.datetime, None]) -> int:
    if value is None:
        return int(_time.time())
    if isinstance(value, datetime.datetime):
        return _bounded(math.floor(value.timestamp()), "time", 64)
    if isinstance(value, float):
        return _bounded(math.floor(value), "time", 64)
    return _bounded(value, "time", 64)


def _cut_url(url: str) -> str:
    # The engine keeps the first 1023 bytes, backing off to a character's
    # first byte so that UTF-8 stays whole.
    raw = url.encode("utf-8")
    return raw[:_WEBHOOK_URL_MAX].decode("utf-8", "ignore") if len(raw) > _WEBHOOK_URL_MAX else url


def _configured_webhook_url(directory: str, carried: str) -> str:
    """The URL the engine took from config.json at start: the file's first
    "webhook_url" member when it is a string, else the one carried over."""
    try:
        with open(os.path.join(directory, "config.json"), "rb") as f:
            # The engine looks at the first member of a name; dict() keeps the last.
            doc = json.load(f, object_pairs_hook=lambda pairs: dict(reversed(pairs)))
    except (OSError, ValueError, RecursionError):
        return carried
    url = doc.get("webhook_url") if isinstance(doc, dict) else None
    return _cut_url(url) if isinstance(url, str) else carried


def _error(message: str) -> EngineError:
    if message == _MONITOR_NOT_FOUND:
        return MonitorNotFoundError(message)
    return EngineError(message)


def _monitor_fields(name, type, target, interval):
    """A monitor's settings as the engine takes them; ValueError for a target
    the type's probe cannot use, as uptimectl refuses it."""
    raw_name = _text(name, "name")
    code = _monitor_type(type)
    raw_target = _text(target, "target")
    seconds = _bounded(interval, "interval", 32)
    problem = target_problem(code, raw_target)
    if problem is not None:
        raise ValueError(f"target {target!r}: {problem}")
    return raw_name, code, raw_target, seconds


class Engine:
    """The engine started on a storage directory; use it as a context manager.

    The directory is created when missing and locked against other Engines
    and uptimectl for as long as the Engine is open. Closing it (or leaving
    the ``with`` block) writes the whole state and stops the engine; an Engine
    still open at interpreter exit is closed then. Every method may be called
    from any thread; a failed call raises EngineError (MonitorNotFoundError
    for an unknown id) with the engine's message.
    """

    def __init__(self, directory: PathLike, *, library: Optional[PathLike] = None) -> None:
        global _live
        self._directory = os.fspath(directory) or "."
        raw_dir = os.fsencode(self._directory)
        if b"\0" in raw_dir:
            raise ValueError("the storage directory must not contain NUL characters")
        if len(raw_dir) > _STORAGE_DIR_MAX:
            raise ValueError(f"the storage directory's path is longer than {_STORAGE_DIR_MAX} bytes")
        self._lib = load_library(library)
        self._closed = False
        self._calls = 0
        self._idle = threading.Condition()
        self._error_lock = threading.Lock()
        self._monitors_view = threading.Lock()
        self._heartbeats_view = threading.Lock()
        self._adding = threading.Lock()  # a name's check and its add, as one
        self._monitor_view = threading.Lock()
        self._options_view = threading.Lock()
        # Names by id as the open batch leaves the table (None: no batch),
        # since the engine shows the old table until the commit.
        self._batch_names: Optional[dict[str, bytes]] = None
        with _live_lock:
            if _live is not None:
                raise EngineInUseError(
                    f"an Engine is already open in this process (on {_live.directory!r}); close it first"
                )
            self._lock_fd = self._lock_directory()
            # Read before the start, which reads the same file and writes
            # nothing, so that nothing can fail once the engine runs.
            self._webhook_url = _configured_webhook_url(self._directory, _carried_webhook_url)
            self._lib.uptime_engine_init(raw_dir)
            _live = self

    def _lock_directory(self) -> int:
        # The engine ignores a directory it cannot create; making it here
        # lets the OSError say why.
        os.makedirs(self._directory, exist_ok=True)
        path = os.path.join(self._directory, _LOCK_FILE)
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(fd)
            raise DirectoryInUseError(
                f"storage directory {self._directory!r} is in use by another process (uptimectl run or serve?)"
            ) from None
        except BaseException:
            os.close(fd)
            raise
        return fd

    def close(self) -> None:
        """Writes the whole state and stops the engine, once the calls under
        way have returned. Later calls raise EngineClosedError. Idempotent."""
        global _live, _carried_webhook_url
        with self._idle:
            if self._closed:
                return
            self._closed = True
            while self._calls:
                self._idle.wait()
        with _live_lock:
            self._lib.uptime_engine_cleanup()
            os.close(self._lock_fd)  # released only once the state is on disk
            _carried_webhook_url = self._webhook_url
            _live = None

    def __enter__(self) -> Engine:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self._closed else "open"
        return f"<uptime_engine.Engine {self._directory!r} {state}>"

    @property
    def directory(self) -> str:
        return self._directory

    @property
    def closed(self) -> bool:
        return self._closed

    @contextlib.contextmanager
    def _call(self) -> Iterator[None]:
        with self._idle:
            if self._closed:
                raise EngineClosedError("the Engine is closed")
            self._calls += 1
        try:
            yield
        finally:
            with self._idle:
                self._calls -= 1
                if self._calls == 0:
                    self._idle.notify_all()

    def _last_error(self) -> EngineError:
        return _error(self._lib.uptime_last_error().decode("utf-8", "replace"))

    def _checked(self, function: Callable[..., int], *args: Any) -> None:
        with self._call():
            with self._error_lock:
                if function(*args) == 0:
                    return
                error = self._last_error()
        raise error

    def add_monitor(
        self, name: str, type: Union[MonitorType, int, str], target: str, interval: int = 60
    ) -> str:
        """Adds a monitor and returns its id. `type` is a MonitorType, its
        code, or its name in any case ("http"). An `interval` of 0 or less
        is stored as 60 seconds. Raises ValueError for a name another
        monitor has (names are the key of uptimectl's monitors file) and for
        a target that the type's probe cannot use, as uptimectl does."""
        raw_name, code, raw_target, seconds = _monitor_fields(name, type, target, interval)
        buffer = ctypes.create_string_buffer(ID_BUFFER_SIZE)
        with self._adding:
            kept = raw_name[:_NAME_MAX]  # the engine keeps this much
            self._refuse_taken_name(kept, None)
            self._checked(self._lib.uptime_monitor_add, raw_name, code, raw_target, seconds, buffer)
            monitor_id = buffer.value.decode("ascii")
            if self._batch_names is not None:
                self._batch_names[monitor_id] = kept
        return monitor_id

    def _table_names(self) -> dict[str, bytes]:
        if self._batch_names is not None:
            return self._batch_names
        return {m.id: m.name.encode("utf-8") for m in self.monitors()}

    def _refuse_taken_name(self, kept: bytes, own_id: Optional[str]) -> None:
        for other_id, other_name in self._table_names().items():
            if other_id != own_id and other_name == kept:
                name = other_name.decode("utf-8", "replace")
                raise ValueError(f"a monitor named {name!r} exists already (id {other_id})")

    def update_monitor(
        self,
        monitor_id: str,
        name: str,
        type: Union[MonitorType, int, str],
        target: str,
        interval: int = 60,
    ) -> None:
        """Changes a monitor's name, type, target and interval in place: it
        keeps its id, status, history, reasons and uptime. Raises ValueError,
        as add_monitor does, for a name another monitor has and for a target
        the type's probe cannot use."""
        raw_id = _text(monitor_id, "monitor_id")
        raw_name, code, raw_target, seconds = _monitor_fields(name, type, target, interval)
        with self._adding:
            kept = raw_name[:_NAME_MAX]
            self._refuse_taken_name(kept, monitor_id)
            self._checked(self._lib.uptime_monitor_update, raw_id, raw_name, code, raw_target, seconds)
            if self._batch_names is not None:
                self._batch_names[monitor_id] = kept

    def set_options(self, monitor_id: str, options: Optional[Mapping[str, Any]]) -> None:
        """Sets a monitor's check options, replacing all it had; None or {}
        removes them. `options` holds the engine's keys ("timeout",
        "expect_status", "body_contains", "headers", ...; durations in
        seconds). Raises InvalidOptionsError, naming the key, for an option
        the engine refuses, and MonitorNotFoundError for an unknown id. Inside
        batch() the options go into the batch."""
        raw_id = _text(monitor_id, "monitor_id")
        if options is not None and not isinstance(options, Mapping):
            raise TypeError(f"options must be a mapping or None, not {type(options).__name__}")
        raw = json.dumps(dict(options or {}), ensure_ascii=False, allow_nan=False).encode("utf-8")
        message = ctypes.create_string_buffer(OPTIONS_MESSAGE_SIZE)
        with self._call(), self._error_lock:
            if self._lib.uptime_monitor_set_options(raw_id, raw, message) == 0:
                return
            error = self._last_error()
        detail = message.value.decode("utf-8", "replace")
        if detail:
            raise InvalidOptionsError(f"{error}: {detail}")
        raise error

    def options(self, monitor_id: str, *, with_secrets: bool = False) -> dict[str, Any]:
        """A monitor's check options as the engine keeps them, normalized;
        {} for none or an unknown id. Header values are "<secret>" unless
        `with_secrets`."""
        raw_id = _text(monitor_id, "monitor_id")
        with self._call(), self._options_view:
            text = self._lib.uptime_get_monitor_options_json(raw_id, 1 if with_secrets else 0)
        return json.loads(text)

    def delete(self, monitor_id: str) -> None:
        """Deletes a monitor with its history."""
        with self._adding:
            self._checked(self._lib.uptime_monitor_delete, _text(monitor_id, "monitor_id"))
            if self._batch_names is not None:
                self._batch_names.pop(monitor_id, None)

    @contextlib.contextmanager
    def batch(self) -> Iterator[None]:
        """Gathers the adds, updates and deletes of the ``with`` block and
        writes them once when it ends: the new monitors' files, then
        monitors.json, and only then does the table change. Until then every
        other call (monitors(), check(), from any thread) sees the table as it
        was. An exception in the block discards the changes; a write that
        fails raises EngineError("Batch not written") and leaves the table,
        in memory and on disk, as it was. Batches do not nest."""
        with self._adding:
            self._checked(self._lib.uptime_batch_begin)
            self._batch_names = {m.id: m.name.encode("utf-8") for m in self.monitors()}
        try:
            yield
        except BaseException:
            with self._adding:
                self._batch_names = None
                with contextlib.suppress(EngineError):
                    self._checked(self._lib.uptime_batch_abort)
            raise
        with self._adding:
            self._batch_names = None
            self._checked(self._lib.uptime_batch_commit)

    def record(
        self,
        monitor_id: str,
        status: Union[Status, int],
        time: Union[float, datetime.datetime, None] = None,
        latency_ms: float = 0.0,
        reason: Union[Reason, int] = Reason.RECORDED,
        reason_text: Optional[str] = None,
    ) -> None:
        """Records a result measured by the host, at `time` (Unix seconds or
        a datetime; now when omitted), with a reason (RECORDED unless given)
        and optionally a text of its own, cut to 63 bytes. Nothing is written
        to disk until the next save, check of that monitor, add, delete or
        close."""
        latency = float(latency_ms)
        # The engine would store it, and then every view of it fails.
        if not math.isfinite(latency):
            raise ValueError("latency_ms must be a finite number")
        self._checked(
            self._lib.uptime_heartbeat_record_reason,
            _text(monitor_id, "monitor_id"),
            _bounded(status, "status", 32),
            _unix_time(time),
            latency,
            _bounded(reason, "reason", 32),
            None if reason_text is None else _text(reason_text, "reason_text"),
        )

    def check(self, monitor_id: str) -> Result:
        """Probes the monitor now, records the result and posts the webhook
        when the status flips between up and down. Runs in parallel with
        other threads' checks."""
        raw_id = _text(monitor_id, "monitor_id")
        status = ctypes.c_int32(Status.DOWN)
        latency = ctypes.c_double(0.0)
        reason = ctypes.c_int32(Reason.UNKNOWN)
        text = ctypes.create_string_buffer(REASON_TEXT_BUFFER_SIZE)
        with self._call():
            if (
                self._lib.uptime_check_now_reason(
                    raw_id, ctypes.byref(status), ctypes.byref(latency), ctypes.byref(reason), text
                )
                != 0
            ):
                with self._error_lock:
                    error = self._last_error()
                raise error
        return Result(
            Status(status.value), latency.value, reason_code(reason.value), text.value.decode("utf-8", "replace")
        )

    def uptime_90d(self, monitor_id: str) -> float:
        """Share of up results over the last 90 days, 0.0 to 100.0; 100.0
        when the monitor has no result or no monitor has that id."""
        raw_id = _text(monitor_id, "monitor_id")
        with self._call():
            return float(self._lib.uptime_get_percent_90d(raw_id))

    def monitors(self) -> list[Monitor]:
        """Every monitor, in the order they were added."""
        with self._call(), self._monitors_view:
            text = self._lib.uptime_monitors_list_json()  # copied into bytes here
        return parse_monitors(text)

    def monitor(self, monitor_id: str) -> Optional[Monitor]:
        """One monitor with the reason of its last result; None for an
        unknown id."""
        raw_id = _text(monitor_id, "monitor_id")
        with self._call(), self._monitor_view:
            text = self._lib.uptime_get_monitor_json(raw_id)
        return parse_monitor(text)

    def heartbeats(self, monitor_id: str, limit: int = 0) -> list[Heartbeat]:
        """The newest `limit` heartbeats (all when 0 or less), oldest first,
        each with its reason; empty for an unknown id."""
        raw_id = _text(monitor_id, "monitor_id")
        count = _bounded(limit, "limit", 32)
        with self._call(), self._heartbeats_view:
            text = self._lib.uptime_get_heartbeats_detail_json(raw_id, count)
        return parse_heartbeats(text)

    @property
    def library_version(self) -> str:
        """The loaded library's version, "1.2.0"."""
        return self._lib.uptime_engine_version().decode("ascii")

    @property
    def webhook_url(self) -> Optional[str]:
        """The URL status flips are posted to, or None. Setting it (None or
        "" for none) writes config.json at once."""
        return self._webhook_url or None

    @webhook_url.setter
    def webhook_url(self, url: Optional[str]) -> None:
        raw = None if url is None else _text(url, "webhook_url")
        with self._call(), self._error_lock:
            if self._lib.uptime_set_webhook_url(raw) != 0:
                raise self._last_error()
            self._webhook_url = _cut_url(url or "")

    def save(self) -> None:
        """Writes config.json, monitors.json and every heartbeat file now."""
        self._checked(self._lib.uptime_save_state)


@atexit.register
def _close_at_exit() -> None:
    engine = _live
    if engine is not None:
        engine.close()
