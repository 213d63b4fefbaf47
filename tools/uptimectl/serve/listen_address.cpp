// Parsing ADDR:PORT for serve with inet_pton, so no name is ever resolved.
#include "serve/listen_address.h"

#include <arpa/inet.h>

#include <charconv>

namespace uptimectl {
namespace {

bool is_ipv4(const std::string &host) {
    in_addr a;
    return inet_pton(AF_INET, host.c_str(), &a) == 1;
}

bool is_ipv6(const std::string &host) {
    in6_addr a;
    return inet_pton(AF_INET6, host.c_str(), &a) == 1;
}

std::optional<int> parse_port(const std::string &text) {
    int port = -1;
    const char *end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, port);
    // from_chars stops at the first character it can't use, so ptr has to reach the end: "80x"
    // leaves the x over and is refused. A leading '+' is not accepted either, and "70000" fits an
    // int but fails the range.
    if (text.empty() || ec != std::errc() || ptr != end || port < 0 || port > 65535) return std::nullopt;
    return port;
}

}  // namespace

std::optional<ListenAddress> parse_listen_address(const std::string &text) {
    // The last colon splits host from port, since an IPv6 host has colons of its own: "[::1]:8080"
    // splits at index 5 into "[::1]" and "8080".
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string host = text.substr(0, colon);
    const std::optional<int> port = parse_port(text.substr(colon + 1));
    if (!port) return std::nullopt;
    if (host.empty()) return ListenAddress{"::", *port, true};
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        if (!is_ipv6(host)) return std::nullopt;
    } else if (host == "localhost") {
        host = "127.0.0.1";
    } else if (!is_ipv4(host)) {
        // An IPv6 address without brackets ends here too: "::1:8080" gives the host "::1", which
        // is not IPv4.
        return std::nullopt;
    }
    return ListenAddress{host, *port, false};
}

std::string url_authority(const ListenAddress &address) {
    const bool v6 = address.host.find(':') != std::string::npos;
    return (v6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port);
}

}  // namespace uptimectl
