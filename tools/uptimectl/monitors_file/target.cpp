// The target rules of the four probes. Each rule reads the target the way
// its probe does: the HTTP probe hands a URL to libcurl, the TCP probe
// splits at the last colon, DNS and PING resolve the whole text.
#include "monitors_file/target.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "monitors_file/monitor_file.h"

namespace uptimectl {
namespace {

// Indexed by the monitor's type code, so the order must stay HTTP, TCP_PORT, DNS, PING. Its size
// is also the bound target_problem uses for a known type.
constexpr std::array<std::string_view, 4> SHAPES{
    "an HTTP target is a URL such as https://example.com/health or a host such as example.com:8080",
    "a TCP_PORT target is HOST:PORT with a port from 1 to 65535, such as example.com:443 or ::1:5432, "
    "or a host alone for port 80",
    "a DNS target is a host name or address alone, such as example.com or 192.0.2.1",
    "a PING target is a host name or address alone, such as example.com or 192.0.2.1",
};

// The lambda takes unsigned char because tolower is undefined for negative values, which a byte
// above 0x7F could be as a plain char.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// The scheme of "SCHEME://...", when the target begins with one.
std::optional<std::string_view> scheme_of(std::string_view target) {
    const std::size_t end = target.find("://");
    // Refusing end == 0 covers a target that starts with "://" and also guarantees that target[0]
    // exists.
    if (end == std::string_view::npos || end == 0 || !std::isalpha(static_cast<unsigned char>(target[0])))
        return std::nullopt;
    const std::string_view scheme = target.substr(0, end);
    const bool plain = std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '-' || c == '.';
    });
    return plain ? std::optional(scheme) : std::nullopt;
}

// An IPv6 address, with or without a "%zone" after it.
bool is_ipv6(std::string_view text) {
    // inet_pton does not accept a zone, so "fe80::1%eth0" is tested as "fe80::1". The copy also
    // supplies the terminating null that a string_view lacks.
    const std::string address(text.substr(0, text.find('%')));
    in6_addr parsed{};
    return !address.empty() && inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

// A port text the probes can connect to: digits only, 1 to 65535.
std::optional<std::string> port_problem(std::string_view port) {
    if (port.empty()) return "the port after the colon is missing";
    // The cap of five digits keeps stoi below from overflowing and throwing. Leading zeros count
    // towards it: "00080" passes as 80, "000080" is refused.
    if (port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }))
        return fmt::format("port '{}' is not a number from 1 to 65535", port);
    const int value = std::stoi(std::string(port));
    // Five digits can still be too large, such as 70000, and "0" also gets this far.
    if (value < 1 || value > 65535) return fmt::format("port {} is outside 1-65535", value);
    return std::nullopt;
}

// A host the resolver can take: not empty, not over-long, and with colons
// only when it is an IPv6 address (a colon otherwise means a port that the
// target's type does not take).
std::optional<std::string> host_problem(std::string_view host) {
    // This must come first, since front() and back() below need at least one character.
    if (host.empty()) return "the host is empty";
    if (host.size() > MAX_HOST_BYTES)
        return fmt::format("the host has {} bytes; a host name has at most {}", host.size(), MAX_HOST_BYTES);
    if (host.front() == '[' || host.back() == ']') return "an IPv6 address is written without brackets here";
    if (host.find('/') != std::string_view::npos) return fmt::format("host '{}' contains '/'", host);
    if (host.find(':') != std::string_view::npos && !is_ipv6(host))
        return fmt::format("'{}' is neither a host alone nor an IPv6 address", host);
    return std::nullopt;
}

// Peels the URL from the left: scheme, then authority, then user info, then host and port. The
// path, query and fragment are not checked here.
std::optional<std::string> http_problem(std::string_view target) {
    std::string_view rest = target;
    if (const std::optional<std::string_view> scheme = scheme_of(target)) {
        const std::string folded = lower(*scheme);
        if (folded != "http" && folded != "https")
            return fmt::format("scheme '{}' is neither http nor https", *scheme);
        if (*scheme != folded)
            return fmt::format("the probe takes the scheme in lower case only: write {}://", folded);
        rest.remove_prefix(scheme->size() + 3);
    }
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // User info is dropped before the search for a port, so that "user:pw@host:80" yields
    // "host:80" and the colon in "user:pw" is not counted.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view host = authority;
    // Unset means no colon was written, while an empty value means a colon with nothing after it.
    // Both are accepted at the end.
    std::optional<std::string_view> port;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return "the IPv6 address has no closing ']'";
        // For "[::1]:8080", close is 4, so host becomes "::1" and the text after the bracket
        // ":8080".
        host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (!is_ipv6(host)) return fmt::format("'[{}]' is not an IPv6 address", host);
        if (!after.empty() && after.front() != ':')
            return fmt::format("'{}' follows the IPv6 address", after);
        if (!after.empty()) port = after.substr(1);
    } else {
        const std::size_t colon = authority.find(':');
        if (colon != std::string_view::npos) {
            if (authority.find(':', colon + 1) != std::string_view::npos)
                return "an IPv6 address in a URL is written in brackets, such as http://[::1]:8080/";
            host = authority.substr(0, colon);
            port = authority.substr(colon + 1);
        }
        // Only the unbracketed form needs this, as is_ipv6 has already judged a bracketed host.
        if (auto problem = host_problem(host)) return problem;
    }
    // A URL may leave its port empty ("http://host:/"): the scheme's port.
    if (port && !port->empty()) return port_problem(*port);
    return std::nullopt;
}

// Expects a target that is not empty, because it reads front(); target_problem checks that before
// calling.
std::optional<std::string> tcp_problem(std::string_view target) {
    if (scheme_of(target)) return "a URL is not a TCP target";
    if (target.front() == '[')
        return "an IPv6 address is written without brackets, the port after its last colon";
    // Splitting at the last colon turns "::1:5432" into host "::1" and port "5432".
    const std::size_t colon = target.rfind(':');
    // Without a colon the whole text is the host, and no port needs checking.
    if (colon == std::string_view::npos) return host_problem(target);
    if (auto problem = host_problem(target.substr(0, colon))) return problem;
    return port_problem(target.substr(colon + 1));
}

std::optional<std::string> host_only_problem(std::string_view target) {
    if (scheme_of(target)) return "a URL is not a host";
    return host_problem(target);
}

}  // namespace

// Runs the checks common to every type first, then the rule for the type, and stops at the first
// problem found.
std::optional<std::string> target_problem(int32_t type, std::string_view target) {
    // The negative test also protects the cast to an index at the end.
    if (type < 0 || type >= static_cast<int32_t>(SHAPES.size())) return std::nullopt;
    std::optional<std::string> problem;
    // The order matters: the type rules rely on a target that is not empty and has no spaces or
    // control bytes.
    if (target.empty())
        problem = "the target is empty";
    else if (target.size() > MAX_TARGET_BYTES)
        problem = fmt::format("the target has {} bytes; the engine keeps at most {}", target.size(),
                              MAX_TARGET_BYTES);
    else if (std::any_of(target.begin(), target.end(), [](unsigned char c) { return c <= ' ' || c == 0x7F; }))
        problem = "the target contains a space or a control character";
    else if (type == 0)
        problem = http_problem(target);
    else if (type == 1)
        problem = tcp_problem(target);
    else
        problem = host_only_problem(target);
    if (!problem) return std::nullopt;
    // For type 1 and "example.com:0" this gives "port 0 is outside 1-65535; a TCP_PORT target is
    // HOST:PORT ...".
    return fmt::format("{}; {}", *problem, SHAPES[static_cast<std::size_t>(type)]);
}

}  // namespace uptimectl
