"""Pieces every Python test and script of this tree shares: polling for a
condition with a deadline, a free loopback port, and an environment that keeps
the programs they start on loopback."""

import os
import socket
import time


def wait_for(predicate, timeout=10.0, step=0.05):
    """Calls `predicate` every `step` seconds until it gives a true value or
    `timeout` seconds have passed; returns its last value, so a caller can
    both test and use it. The predicate runs at least once, and once more at
    the deadline, so a slow poll never misses a condition met just in time."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(min(step, max(0.0, deadline - time.monotonic())))


def free_port():
    """A loopback TCP port nothing listens on right now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def clean_env(**extra):
    """The environment for a program under test: no proxies (loopback only),
    no colour setting or storage directory inherited from the caller, plus
    `extra`."""
    env = {k: v for k, v in os.environ.items()
           if not k.lower().endswith("_proxy") and k not in ("NO_COLOR", "UPTIME_DIR")}
    env["no_proxy"] = "*"
    env.update(extra)
    return env
