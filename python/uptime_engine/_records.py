"""The values the binding hands out: codes, records parsed from the engine's
JSON views, and the exceptions that carry the engine's messages."""

from __future__ import annotations

import enum
import json
from dataclasses import dataclass
from typing import Any, Union


class MonitorType(enum.IntEnum):
    """Probe kind of a monitor (the engine's MonitorType codes)."""

    HTTP = 0  #: a URL, or a host that gets "http://" in front
    TCP_PORT = 1  #: "host:port", or "host" for port 80
    DNS = 2  #: a host name, resolved
    PING = 3  #: a host, one echo request


class Status(enum.IntEnum):
    """Status of a monitor or of one result. Only UP counts as up."""

    DOWN = 0
    UP = 1
    PENDING = 2  #: a new monitor before its first result


class Reason(enum.IntEnum):
    """Why a result is what it is (the engine's UptimeReason codes); the
    views name them in lower case ("http_status")."""

    UNKNOWN = 0  #: kept before reasons were, or lost with its file
    OK = 1
    RECORDED = 2  #: recorded by the host
    HTTP_STATUS = 3  #: the final response's code was outside 200-399
    CONNECTION_REFUSED = 4
    CONNECT_TIMEOUT = 5  #: no connection within 3 s
    TIMEOUT = 6  #: connected, no full answer within 5 s
    NAME_NOT_FOUND = 7
    TLS_ERROR = 8  #: the text is the TLS library's
    PING_NO_REPLY = 9
    PROBE_FAILED = 10  #: ping could not run; name resolution decided
    REDIRECT_LIMIT = 11  #: more than 5 redirects
    UNREACHABLE = 12  #: no route to the network or host
    OTHER = 13  #: any other failure, named in the text
    SLOW = 14  #: slower than the "max_latency" option
    STATUS_UNEXPECTED = 15  #: a code outside the "expect_status" option
    BODY_MISMATCH = 16  #: the body failed "body_contains", "body_lacks" or "body_regex"
    CERT_EXPIRING = 17  #: the certificate expires within "cert_expiry_down" (or has expired)
    DNS_MISMATCH = 18  #: the DNS answers lack a value of "expect", or the record type


#: A type code the engine stored but has no name for stays a plain int.
TypeCode = Union[MonitorType, int]
#: A host may record any status code; unknown ones stay plain ints.
StatusCode = Union[Status, int]
#: A reason code without a name in this binding stays a plain int.
ReasonCode = Union[Reason, int]


def type_code(code: int) -> TypeCode:
    try:
        return MonitorType(code)
    except ValueError:
        return code


def reason_code(code: int) -> ReasonCode:
    try:
        return Reason(code)
    except ValueError:
        return code


def reason_named(name: str) -> Reason:
    """The code a view names; a name this binding does not know is UNKNOWN."""
    try:
        return Reason[name.upper()]
    except KeyError:
        return Reason.UNKNOWN


def status_code(code: int) -> StatusCode:
    try:
        return Status(code)
    except ValueError:
        return code


class EngineError(RuntimeError):
    """A call into the engine failed; str() is the engine's own message."""

    def __init__(self, message: str) -> None:
        super().__init__(message)
        self.message = message


class MonitorNotFoundError(EngineError, LookupError):
    """No monitor has the id given."""


class EngineInUseError(EngineError):
    """The engine is one per process, and another Engine is still open."""


class DirectoryInUseError(EngineError):
    """Another process (another Engine, or uptimectl) holds the storage directory."""


class InvalidOptionsError(EngineError, ValueError):
    """The engine refuses a monitor's check options; the message names the
    key and why, as in 'Invalid options: unknown option "body_regx"'."""


class EngineClosedError(EngineError):
    """The Engine was closed; open a new one."""


@dataclass(frozen=True)
class Result:
    """What one check found."""

    status: Status
    latency_ms: float
    reason: ReasonCode = Reason.UNKNOWN
    reason_text: str = ""  #: "HTTP 503", "certificate has expired", ...

    @property
    def up(self) -> bool:
        return self.status == Status.UP


@dataclass(frozen=True)
class Monitor:
    """One entry of the monitors view."""

    id: str
    name: str
    type: TypeCode
    type_name: str  #: "HTTP", "TCP_PORT", "DNS", "PING" or "UNKNOWN"
    target: str
    interval_sec: int
    status: StatusCode
    latency_ms: float  #: latency of the last result
    last_check: int  #: Unix seconds of the last result, 0 before the first
    uptime_90d: float  #: share of up results over 90 days, 0.0 to 100.0
    reason: Reason = Reason.UNKNOWN  #: of the last result (Engine.monitor only)
    reason_text: str = ""

    @property
    def up(self) -> bool:
        return self.status == Status.UP


@dataclass(frozen=True)
class Heartbeat:
    """One recorded result."""

    time: int  #: Unix seconds
    status: StatusCode
    latency_ms: float
    reason: Reason = Reason.UNKNOWN
    reason_text: str = ""

    @property
    def up(self) -> bool:
        return self.status == Status.UP


def _parse_array(view: str, text: bytes) -> list[dict[str, Any]]:
    # The engine cuts a text that reaches its 512 KiB buffer, which leaves
    # JSON that does not parse: say so rather than hand out a partial list.
    try:
        items = json.loads(text)
    except ValueError:
        raise EngineError(f"the {view} view is not valid JSON ({len(text)} bytes; cut at the buffer size?)") from None
    if not isinstance(items, list):
        raise EngineError(f"the {view} view is not a JSON array")
    return items


def _monitor(item: dict[str, Any]) -> Monitor:
    return Monitor(
        id=item["id"],
        name=item["name"],
        type=type_code(item["type"]),
        type_name=item["type_name"],
        target=item["target"],
        interval_sec=item["interval_sec"],
        status=status_code(item["status"]),
        latency_ms=item["latency_ms"],
        last_check=item["last_check"],
        uptime_90d=item["uptime_90d"],
        reason=reason_named(item.get("reason", "unknown")),
        reason_text=item.get("reason_text", ""),
    )


def parse_monitors(text: bytes) -> list[Monitor]:
    return [_monitor(item) for item in _parse_array("monitors", text)]


def parse_monitor(text: bytes) -> Monitor | None:
    """One monitor's view; None for "{}" (no such monitor)."""
    try:
        item = json.loads(text)
    except ValueError:
        raise EngineError(f"the monitor view is not valid JSON ({len(text)} bytes)") from None
    if not isinstance(item, dict):
        raise EngineError("the monitor view is not a JSON object")
    return _monitor(item) if item else None


def parse_heartbeats(text: bytes) -> list[Heartbeat]:
    return [
        Heartbeat(
            time=item["time"],
            status=status_code(item["status"]),
            latency_ms=item["latency_ms"],
            reason=reason_named(item.get("reason", "unknown")),
            reason_text=item.get("reason_text", ""),
        )
        for item in _parse_array("heartbeats", text)
    ]
