"""Python binding of libuptime-engine, the uptime-monitoring engine.

    from uptime_engine import Engine

    with Engine("/var/lib/my-host/uptime") as engine:
        site = engine.add_monitor("site", "HTTP", "http://127.0.0.1:8080/")
        print(engine.check(site), engine.uptime_90d(site))

The shared library is loaded through ctypes: from the path given to Engine
(``library=``), else the one UPTIME_ENGINE_LIBRARY names, else
libuptime-engine.so.1 from the system's library search.
"""

from ._engine import Engine
from ._library import load_library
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
)

__all__ = [
    "DirectoryInUseError",
    "Engine",
    "EngineClosedError",
    "EngineError",
    "EngineInUseError",
    "Heartbeat",
    "InvalidOptionsError",
    "Monitor",
    "MonitorNotFoundError",
    "MonitorType",
    "Reason",
    "Result",
    "Status",
    "load_library",
]
__version__ = "1.2.0"
