"""What a monitor's target must look like for its type's probe to use it:
the same rules as uptimectl's add and apply, so that a table built through
the binding exports to a file that uptimectl takes.

The probes take any text and turn what they cannot use into a monitor that
is down forever. HTTP takes an http:// or https:// URL (the scheme in lower
case, as the probe compares it) or a bare HOST[:PORT][/PATH], an IPv6 host
in brackets; TCP_PORT takes HOST:PORT split at the last colon (port 1 to
65535) or a HOST alone for port 80, an IPv6 address without brackets
(::1:80); DNS and PING take a host name or address alone."""

from __future__ import annotations

import ipaddress
import re
from typing import Optional

_MAX_TARGET_BYTES = 511
_MAX_HOST_BYTES = 253

_SHAPES = (
    "an HTTP target is a URL such as https://example.com/health or a host such as example.com:8080",
    "a TCP_PORT target is HOST:PORT with a port from 1 to 65535, such as example.com:443 or ::1:5432, "
    "or a host alone for port 80",
    "a DNS target is a host name or address alone, such as example.com or 192.0.2.1",
    "a PING target is a host name or address alone, such as example.com or 192.0.2.1",
)

_SCHEME = re.compile(rb"[A-Za-z][A-Za-z0-9+.-]*")


def _scheme(target: bytes) -> Optional[bytes]:
    """The scheme of "SCHEME://...", when the target begins with one."""
    end = target.find(b"://")
    return target[:end] if end > 0 and _SCHEME.fullmatch(target[:end]) else None


def _is_ipv6(text: bytes) -> bool:
    address = text.split(b"%", 1)[0]
    try:
        ipaddress.IPv6Address(address.decode("ascii"))
    except (UnicodeDecodeError, ValueError):
        return False
    return True


def _port_problem(port: bytes) -> Optional[str]:
    if not port:
        return "the port after the colon is missing"
    if len(port) > 5 or not all(0x30 <= c <= 0x39 for c in port):
        return f"port '{_shown(port)}' is not a number from 1 to 65535"
    value = int(port)
    if not 1 <= value <= 65535:
        return f"port {value} is outside 1-65535"
    return None


def _shown(text: bytes) -> str:
    return text.decode("utf-8", "replace")


def _host_problem(host: bytes) -> Optional[str]:
    if not host:
        return "the host is empty"
    if len(host) > _MAX_HOST_BYTES:
        return f"the host has {len(host)} bytes; a host name has at most {_MAX_HOST_BYTES}"
    if host.startswith(b"[") or host.endswith(b"]"):
        return "an IPv6 address is written without brackets here"
    if b"/" in host:
        return f"host '{_shown(host)}' contains '/'"
    if b":" in host and not _is_ipv6(host):
        return f"'{_shown(host)}' is neither a host alone nor an IPv6 address"
    return None


def _http_problem(target: bytes) -> Optional[str]:
    rest = target
    scheme = _scheme(target)
    if scheme is not None:
        folded = scheme.lower()
        if folded not in (b"http", b"https"):
            return f"scheme '{_shown(scheme)}' is neither http nor https"
        if scheme != folded:
            return f"the probe takes the scheme in lower case only: write {_shown(folded)}://"
        rest = target[len(scheme) + 3 :]
    authority = re.split(rb"[/?#]", rest, maxsplit=1)[0]
    authority = authority.rsplit(b"@", 1)[-1]
    host, port = authority, None
    if authority.startswith(b"["):
        close = authority.find(b"]")
        if close < 0:
            return "the IPv6 address has no closing ']'"
        host, after = authority[1:close], authority[close + 1 :]
        if not _is_ipv6(host):
            return f"'[{_shown(host)}]' is not an IPv6 address"
        if after and not after.startswith(b":"):
            return f"'{_shown(after)}' follows the IPv6 address"
        if after:
            port = after[1:]
    else:
        if authority.count(b":") > 1:
            return "an IPv6 address in a URL is written in brackets, such as http://[::1]:8080/"
        if b":" in authority:
            host, port = authority.split(b":", 1)
        problem = _host_problem(host)
        if problem:
            return problem
    # A URL may leave its port empty ("http://host:/"): the scheme's port.
    return _port_problem(port) if port else None


def _tcp_problem(target: bytes) -> Optional[str]:
    if _scheme(target) is not None:
        return "a URL is not a TCP target"
    if target.startswith(b"["):
        return "an IPv6 address is written without brackets, the port after its last colon"
    host, colon, port = target.rpartition(b":")
    if not colon:
        return _host_problem(target)
    return _host_problem(host) or _port_problem(port)


def _host_only_problem(target: bytes) -> Optional[str]:
    if _scheme(target) is not None:
        return "a URL is not a host"
    return _host_problem(target)


def target_problem(type_code: int, target: bytes) -> Optional[str]:
    """None when the probe of `type_code` (0 HTTP, 1 TCP_PORT, 2 DNS, 3 PING)
    can use the UTF-8 `target`; else what is wrong with it, followed by what
    a valid target of that type looks like. Other type codes have no rule."""
    if not 0 <= type_code < len(_SHAPES):
        return None
    if not target:
        problem: Optional[str] = "the target is empty"
    elif len(target) > _MAX_TARGET_BYTES:
        problem = f"the target has {len(target)} bytes; the engine keeps at most {_MAX_TARGET_BYTES}"
    elif any(c <= 0x20 or c == 0x7F for c in target):
        problem = "the target contains a space or a control character"
    elif type_code == 0:
        problem = _http_problem(target)
    elif type_code == 1:
        problem = _tcp_problem(target)
    else:
        problem = _host_only_problem(target)
    return None if problem is None else f"{problem}; {_SHAPES[type_code]}"
