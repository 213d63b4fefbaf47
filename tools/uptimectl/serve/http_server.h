// An event-driven HTTP/1.1 server on one thread of its own. A connection is
// a socket with one pending read or write, never a thread, so clients that
// send slowly or not at all cost a descriptor and a few kilobytes each and
// hold up nobody else. Each request must arrive whole (headers and body)
// within a deadline counted from the moment the connection starts waiting
// for it, however the bytes trickle in. Requests on one connection,
// pipelined or not, are answered in order, and connections are kept alive.
// Connections are capped in total and per client address. The next request
// of a connection is read only once its answer is all with the kernel, whose
// send buffer per connection is bounded, so a client that pipelines and
// never reads holds one answer and a buffer, no more. When a cap is full, a
// connection is closed to make room for the new one: among the answers
// longest not taken, the one with the most bytes not taken; else the
// connection that has waited longest for its request; else the new one.
// When the total is full, the room comes from the address holding the most
// connections, and a newcomer from an address holding as many as any other
// is the one closed.
#ifndef UPTIMECTL_SERVE_HTTP_SERVER_H
#define UPTIMECTL_SERVE_HTTP_SERVER_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "serve/listen_address.h"

namespace uptimectl {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;                                        // as sent: "GET", "HEAD", "POST", ...
    std::string path;                                          // percent-decoded, without the query
    std::vector<std::pair<std::string, std::string>> query;    // decoded, in order
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order

    // The first value of a query parameter; nullptr when it is absent.
    const std::string *param(std::string_view name) const noexcept;
    // Every value of a header (name in lower case) joined by ", ", as one
    // list-valued field; empty when it is absent.
    std::string header(std::string_view name) const;
};

struct HttpReply {
    int status = 200;
    std::string content_type;  // none is sent when empty
    std::string body;          // sent without it for HEAD, with its length kept; none for a 304
    HttpHeaders headers;       // besides the type, the length and the server's own
};

// Runs on the server's thread, one request at a time. An exception it
// throws becomes a 500 answer.
using HttpHandler = std::function<HttpReply(const HttpRequest &)>;

struct HttpLimits {
    // A whole request, from the moment the connection waits for it (so an
    // idle keep-alive connection is closed after it too).
    std::chrono::milliseconds request_deadline{5000};
    // A whole answer, for a client that does not read it.
    std::chrono::milliseconds write_deadline{10000};
    // Lowered at start so that it fits the open-file limit.
    std::size_t max_connections = 4096;
    // IPv6 clients count by their /48 network.
    std::size_t max_per_address = 64;
    std::size_t max_header_bytes = 8 * 1024;
    std::size_t max_body_bytes = 8 * 1024;
};

class HttpServer {
public:
    // Binds the address without SO_REUSEPORT, so a port another socket
    // listens on is refused, and starts serving. Throws Failure naming the
    // address ("address in use" when that is the reason). default_headers go
    // on every answer, the server's own error answers included.
    HttpServer(const ListenAddress &address, const HttpLimits &limits, HttpHeaders default_headers,
               HttpHandler handler);
    // stop().
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // Stops accepting, closes every client connection at once, whatever it
    // is doing, and joins the thread: no handler runs once it returns.
    // Safe to call again.
    void stop() noexcept;

    // The bound address; its port is the one chosen when 0 was asked for.
    const ListenAddress &address() const noexcept;

    // The loop and its connections, which only the source knows.
    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Raises the soft limit on open files to the hard limit, so the connection
// cap rather than the usual soft limit of 1024 bounds how many clients are
// held. When the limit cannot be raised it stays as it is and the cap
// follows it.
void raise_open_file_limit() noexcept;

}  // namespace uptimectl

#endif  // UPTIMECTL_SERVE_HTTP_SERVER_H
