// The address serve listens on, written ADDR:PORT: a numeric IPv4 address,
// a bracketed IPv6 address ("[::1]:8080") or "localhost", and a port from 0
// (any free one) to 65535; ":PORT" alone is every address of the host,
// IPv6 and IPv4.
#ifndef UPTIMECTL_SERVE_LISTEN_ADDRESS_H
#define UPTIMECTL_SERVE_LISTEN_ADDRESS_H

#include <optional>
#include <string>

namespace uptimectl {

struct ListenAddress {
    std::string host;  // numeric, without brackets
    int port = 0;
    // ":PORT": host is "::" taking IPv4 too, or "0.0.0.0" where the host
    // has no IPv6.
    bool all_addresses = false;
};

// Nothing when the text is not of that form. Host names other than
// "localhost" are refused rather than resolved, so the choice of interface
// never depends on a name server.
std::optional<ListenAddress> parse_listen_address(const std::string &text);

// "127.0.0.1:8080", "[::1]:8080": the form a browser takes in a URL.
std::string url_authority(const ListenAddress &address);

}  // namespace uptimectl

#endif  // UPTIMECTL_SERVE_LISTEN_ADDRESS_H
