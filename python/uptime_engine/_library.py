"""Finding libuptime-engine and declaring its calls for ctypes.

Nothing here holds engine state: this module only turns a path (or the
system's library search) into a loaded library whose functions carry their
C prototypes, so that ctypes converts and checks every argument.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import threading
from typing import Union

#: The library's SONAME: the runtime package ships only this name, so it is
#: what the dynamic linker's search is asked for first.
SONAME = "libuptime-engine.so.1"

#: Overrides the search with an explicit path when set and not empty.
LIBRARY_ENV = "UPTIME_ENGINE_LIBRARY"

#: Size of the buffer that receives a monitor id: 36 characters and a NUL.
ID_BUFFER_SIZE = 37

#: Size of the buffer that receives a reason's text: 63 bytes and a NUL.
REASON_TEXT_BUFFER_SIZE = 64

#: Size of the buffer that receives why a set of check options is refused.
OPTIONS_MESSAGE_SIZE = 256

PathLike = Union[str, "os.PathLike[str]"]

_c_int32_p = ctypes.POINTER(ctypes.c_int32)
_c_double_p = ctypes.POINTER(ctypes.c_double)

# name: (result type, argument types)
_PROTOTYPES: dict[str, tuple[object, list[object]]] = {
    "uptime_engine_init": (ctypes.c_int, [ctypes.c_char_p]),
    "uptime_engine_cleanup": (None, []),
    "uptime_save_state": (ctypes.c_int, []),
    "uptime_set_webhook_url": (ctypes.c_int, [ctypes.c_char_p]),
    "uptime_last_error": (ctypes.c_char_p, []),
    "uptime_monitor_add": (
        ctypes.c_int,
        [ctypes.c_char_p, ctypes.c_int32, ctypes.c_char_p, ctypes.c_int32, ctypes.c_char_p],
    ),
    "uptime_monitor_delete": (ctypes.c_int, [ctypes.c_char_p]),
    "uptime_heartbeat_record": (
        ctypes.c_int,
        [ctypes.c_char_p, ctypes.c_int32, ctypes.c_int64, ctypes.c_double],
    ),
    "uptime_get_percent_90d": (ctypes.c_double, [ctypes.c_char_p]),
    "uptime_check_now": (ctypes.c_int, [ctypes.c_char_p, _c_int32_p, _c_double_p]),
    "uptime_monitors_list_json": (ctypes.c_char_p, []),
    "uptime_get_heartbeats_json": (ctypes.c_char_p, [ctypes.c_char_p, ctypes.c_int32]),
    # Added in version 1.1.
    "uptime_engine_version": (ctypes.c_char_p, []),
    "uptime_monitor_update": (
        ctypes.c_int,
        [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int32, ctypes.c_char_p, ctypes.c_int32],
    ),
    "uptime_check_now_reason": (
        ctypes.c_int,
        [ctypes.c_char_p, _c_int32_p, _c_double_p, _c_int32_p, ctypes.c_char_p],
    ),
    "uptime_heartbeat_record_reason": (
        ctypes.c_int,
        [ctypes.c_char_p, ctypes.c_int32, ctypes.c_int64, ctypes.c_double, ctypes.c_int32, ctypes.c_char_p],
    ),
    "uptime_get_monitor_json": (ctypes.c_char_p, [ctypes.c_char_p]),
    "uptime_get_heartbeats_detail_json": (ctypes.c_char_p, [ctypes.c_char_p, ctypes.c_int32]),
    # A batch of table changes.
    "uptime_batch_begin": (ctypes.c_int, []),
    "uptime_batch_commit": (ctypes.c_int, []),
    "uptime_batch_abort": (ctypes.c_int, []),
    # Added in version 1.2: a monitor's check options.
    "uptime_monitor_set_options": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p]),
    "uptime_get_monitor_options_json": (ctypes.c_char_p, [ctypes.c_char_p, ctypes.c_int32]),
}

_loaded: dict[str, ctypes.CDLL] = {}
_loaded_lock = threading.Lock()


def _declare(library: ctypes.CDLL) -> ctypes.CDLL:
    for name, (restype, argtypes) in _PROTOTYPES.items():
        function = getattr(library, name)  # AttributeError: not this library
        function.restype = restype
        function.argtypes = argtypes
    return library


def _open(name: str) -> ctypes.CDLL:
    try:
        return _declare(ctypes.CDLL(name))
    except AttributeError as error:
        raise OSError(f"{name} is not libuptime-engine: {error}") from None


def load_library(path: PathLike | None = None) -> ctypes.CDLL:
    """Loads the engine library, once per path, and returns it.

    With `path`, exactly that file is loaded. Otherwise the environment
    variable UPTIME_ENGINE_LIBRARY names it, else the dynamic linker looks for
    the SONAME libuptime-engine.so.1 (LD_LIBRARY_PATH, the ld.so cache, the
    system's library directories), and last ctypes.util.find_library is asked.
    Raises OSError when nothing loads, naming what was tried.
    """
    if path is not None:
        candidates = [os.fspath(path)]
    elif os.environ.get(LIBRARY_ENV):
        candidates = [os.environ[LIBRARY_ENV]]
    else:
        candidates = [SONAME]
    with _loaded_lock:
        for name in candidates:
            if name in _loaded:
                return _loaded[name]
        errors = []
        for name in candidates:
            try:
                _loaded[name] = _open(name)
                return _loaded[name]
            except OSError as error:
                errors.append(str(error))
        if path is None and not os.environ.get(LIBRARY_ENV):
            found = ctypes.util.find_library("uptime-engine")
            if found is not None:
                _loaded[SONAME] = _open(found)
                return _loaded[SONAME]
        raise OSError(
            "cannot load libuptime-engine ("
            + "; ".join(errors)
            + "): install the libuptime-engine1 package, set "
            + f"{LIBRARY_ENV}, or pass the library's path"
        )
