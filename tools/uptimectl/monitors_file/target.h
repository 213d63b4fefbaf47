// What a monitor's target must look like for its type's probe to use it.
// The probes take any text and turn what they cannot use into a monitor
// that is down forever, so the host refuses such a target when it is
// added or applied. Targets already in the table are never checked again.
#ifndef UPTIMECTL_MONITORS_FILE_TARGET_H
#define UPTIMECTL_MONITORS_FILE_TARGET_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace uptimectl {

// The longest host name a resolver takes (253 bytes, without a final dot).
constexpr std::size_t MAX_HOST_BYTES = 253;

// Nothing when the probe of `type` (0 HTTP, 1 TCP_PORT, 2 DNS, 3 PING) can
// use `target`; else what is wrong with it, followed by what a valid target
// of that type looks like. An unknown type code has no rule.
//
// HTTP: an http:// or https:// URL (the scheme in lower case, as the probe
// compares it), or a bare HOST[:PORT][/PATH] that the probe puts "http://"
// in front of; an IPv6 host is bracketed, as in URLs.
// TCP_PORT: HOST:PORT split at the last colon, the port from 1 to 65535, or
// a HOST alone for port 80; an IPv6 address is written without brackets
// (::1:80), since the probe passes the host to the resolver unchanged.
// DNS and PING: a host name or address alone.
// Every type: not empty, at most 511 bytes, no spaces or control bytes.
std::optional<std::string> target_problem(int32_t type, std::string_view target);

}  // namespace uptimectl

#endif  // UPTIMECTL_MONITORS_FILE_TARGET_H
