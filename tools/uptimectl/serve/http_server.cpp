// The server's parts on Boost.Beast over Asio, all on one io_context run by
// one thread: the acceptor, which admits a client within the caps; one
// Connection per client, which reads a request under a deadline for the
// whole of it, answers, and reads the next; and the lists the caps and the
// stop work from. Only the server's thread touches them, so they need no lock.
#include "serve/http_server.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <list>
#include <optional>
#include <thread>
#include <unordered_map>

#include "failure.h"

namespace uptimectl {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Descriptors kept free of clients for the engine's files (it keeps the two
// history files of each of its 128 monitors open between checks), the
// checks' sockets and the webhook.
constexpr rlim_t RESERVED_DESCRIPTORS = 384;
// After an answer that ends the connection, what the client still sends is
// read and dropped for this long, so that closing with unread data (which
// resets the connection) does not destroy the answer on its way.
constexpr std::chrono::seconds LINGER{1};
// How long accepting pauses when the process is out of descriptors.
constexpr std::chrono::milliseconds ACCEPT_PAUSE{100};
// The kernel's send buffer of a connection (it doubles what it is given).
// It bounds what answers a client has not taken can hold: the next request
// is read only once the answer before it is all in this buffer.
constexpr int SEND_BUFFER_BYTES = 64 * 1024;
// How many of the longest-stalled answers eviction weighs by their bytes
// not taken; a bound, so that admitting a client stays cheap.
constexpr std::size_t STALLED_CANDIDATES = 32;
constexpr const char *TEXT_TYPE = "text/plain; charset=utf-8";

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX decoded (and '+' as a space in a query); nothing when a '%' is not
// followed by two hex digits.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size()) return std::nullopt;
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += plus_is_space && c == '+' ? ' ' : c;
        }
    }
    return out;
}

// The method and the target split into the path and its parameters;
// nothing when the target is not a path or does not decode.
std::optional<HttpRequest> parse_target(std::string_view method, std::string_view target) {
    if (target.empty() || target.front() != '/') return std::nullopt;
    HttpRequest req;
    req.method = std::string(method);
    const std::size_t question = target.find('?');
    std::optional<std::string> path = percent_decode(target.substr(0, question), false);
    if (!path) return std::nullopt;
    req.path = std::move(*path);
    if (question == std::string_view::npos) return req;
    std::string_view rest = target.substr(question + 1);
    while (!rest.empty()) {
        const std::size_t amp = rest.find('&');
        const std::string_view piece = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (piece.empty()) continue;
        const std::size_t eq = piece.find('=');
        std::optional<std::string> name = percent_decode(piece.substr(0, eq), true);
        std::optional<std::string> value =
            percent_decode(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1), true);
        if (!name || !value) return std::nullopt;
        req.query.emplace_back(std::move(*name), std::move(*value));
    }
    return req;
}

std::string lower_case(beast::string_view text) {
    std::string out(text.data(), text.size());
    for (char &c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

HttpReply text_reply(int status, std::string reason) {
    return HttpReply{status, TEXT_TYPE, std::move(reason) + "\n", {}};
}

// Clients are counted by address; an IPv6 client by its /48 network, the
// block one site is commonly given whole, so that a client cannot multiply
// its share by spreading over the /64s it holds.
std::string address_key(const asio::ip::address &address) {
    if (address.is_v6()) {
        const asio::ip::address_v6 v6 = address.to_v6();
        if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
        asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
        std::fill(bytes.begin() + 6, bytes.end(), 0);
        return asio::ip::address_v6(bytes).to_string() + "/48";
    }
    return address.to_string();
}

bool out_of_descriptors(const beast::error_code &ec) noexcept {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec == boost::system::errc::too_many_files_open_in_system;
}

class Connection;

}  // namespace

const std::string *HttpRequest::param(std::string_view name) const noexcept {
    for (const auto &[key, value] : query)
        if (key == name) return &value;
    return nullptr;
}

std::string HttpRequest::header(std::string_view name) const {
    std::string joined;
    for (const auto &[key, value] : headers) {
        if (key != name) continue;
        if (!joined.empty()) joined += ", ";
        joined += value;
    }
    return joined;
}

struct HttpServer::Impl {
    Impl(const ListenAddress &address, const HttpLimits &limits, HttpHeaders default_headers,
         HttpHandler handler);

    void accept();
    void admit(tcp::socket socket);
    // Closes one connection among those from `key`, or among all when key
    // is null, to make room: of the answers longest not taken, the one with
    // the most bytes not taken; when no answer waits to be taken, the
    // connection that has waited longest for its request. False when there
    // is neither.
    bool evict(const std::string *key);
    // Makes room in the full server for a newcomer from `key`: the address
    // holding the most connections gives one up (evict), when it holds more
    // than the newcomer's would; false when none is closed.
    bool make_room(const std::string &key);
    void close_all() noexcept;
    void run() noexcept;

    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    asio::steady_timer accept_pause{io};
    ListenAddress address;
    HttpLimits limits;
    const HttpHeaders default_headers;
    const HttpHandler handler;
    std::list<Connection *> open;     // every open connection, oldest first
    std::list<Connection *> waiting;  // those waiting for a request, longest first
    std::list<Connection *> stalled;  // those whose answer is not all taken yet, longest first
    std::unordered_map<std::string, std::size_t> per_address;
    bool stopping = false;
    std::thread thread;
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(HttpServer::Impl &server, tcp::socket socket, std::string key)
        : server_(server),
          stream_(std::move(socket)),
          buffer_(server.limits.max_header_bytes + server.limits.max_body_bytes + 1024),
          key_(std::move(key)) {
        open_at_ = server_.open.insert(server_.open.end(), this);
        ++server_.per_address[key_];
    }
    ~Connection() { close(); }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    void start() { read_request(); }
    const std::string &key() const noexcept { return key_; }

    // What the kernel holds of the answers, not yet taken by the client.
    std::size_t bytes_not_taken() noexcept {
        int queued = 0;
        if (ioctl(stream_.socket().native_handle(), SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
        return static_cast<std::size_t>(queued);
    }

    // Closes the socket, so the pending operation ends with an error and
    // drops the last reference; takes the connection off the server's lists
    // at once, so its slot is free for the next client. Safe to call again.
    void close() noexcept {
        if (closed_) return;
        closed_ = true;
        stop_waiting();
        stop_stalling();
        server_.open.erase(open_at_);
        const auto count = server_.per_address.find(key_);
        if (--count->second == 0) server_.per_address.erase(count);
        stream_.close();
    }

private:
    void read_request() {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(server_.limits.max_header_bytes));
        parser_->body_limit(server_.limits.max_body_bytes);
        // One deadline for every read of this request, not one per read.
        stream_.expires_after(server_.limits.request_deadline);
        waiting_at_ = server_.waiting.insert(server_.waiting.end(), this);
        is_waiting_ = true;
        http::async_read(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
    }

    void on_read(beast::error_code ec) {
        stop_waiting();
        if (closed_) return;
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
            send(text_reply(431, "request header fields too large"), false, false);
            return;
        }
        if (ec == http::error::body_limit) {
            send(text_reply(413, "request too large"), false, false);
            return;
        }
        if (ec && ec.category() == http::make_error_code(http::error::bad_target).category() &&
            ec != http::error::end_of_stream && ec != http::error::partial_message) {
            send(text_reply(400, "bad request"), false, false);
            return;
        }
        if (ec) {  // closed by the client, timed out, or the server stopping
            close();
            return;
        }
        const http::request<http::string_body> &req = parser_->get();
        version_ = req.version();
        const bool head = req.method() == http::verb::head;
        std::optional<HttpRequest> request =
            parse_target(std::string_view(req.method_string().data(), req.method_string().size()),
                         std::string_view(req.target().data(), req.target().size()));
        if (!request) {
            send(text_reply(400, "bad request: the target is not a path"), head, false);
            return;
        }
        for (const auto &field : req)
            request->headers.emplace_back(lower_case(field.name_string()),
                                          std::string(field.value().data(), field.value().size()));
        HttpReply reply;
        try {
            reply = server_.handler(*request);
        } catch (...) {
            reply = text_reply(500, "server error");
        }
        send(std::move(reply), head, req.keep_alive());
    }

    void send(HttpReply reply, bool head, bool keep_alive) {
        response_ = {};
        response_.version(version_);
        response_.result(static_cast<unsigned>(reply.status));
        for (const auto &[name, value] : server_.default_headers) response_.set(name, value);
        for (const auto &[name, value] : reply.headers) response_.set(name, value);
        if (!reply.content_type.empty()) response_.set(http::field::content_type, reply.content_type);
        // A 304 stands for the answer the client holds: a length here would claim to be its length.
        if (reply.status != 304) response_.content_length(reply.body.size());
        if (!head) response_.body() = std::move(reply.body);
        response_.keep_alive(keep_alive);
        stream_.expires_after(server_.limits.write_deadline);
        stalled_at_ = server_.stalled.insert(server_.stalled.end(), this);
        is_stalled_ = true;
        http::async_write(stream_, response_,
                          [self = shared_from_this(), keep_alive](beast::error_code ec, std::size_t) {
                              self->stop_stalling();
                              if (ec || self->closed_) {
                                  self->close();
                              } else if (keep_alive) {
                                  self->read_request();
                              } else {
                                  self->linger();
                              }
                          });
    }

    void linger() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        if (ec) {
            close();
            return;
        }
        stream_.expires_after(LINGER);
        drain();
    }

    void drain() {
        stream_.async_read_some(asio::buffer(discard_),
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    if (ec || self->closed_) {
                                        self->close();
                                    } else {
                                        self->drain();
                                    }
                                });
    }

    void stop_waiting() noexcept {
        if (!is_waiting_) return;
        is_waiting_ = false;
        server_.waiting.erase(waiting_at_);
    }

    void stop_stalling() noexcept {
        if (!is_stalled_) return;
        is_stalled_ = false;
        server_.stalled.erase(stalled_at_);
    }

    HttpServer::Impl &server_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    http::response<http::string_body> response_;
    unsigned version_ = 11;
    std::array<char, 512> discard_{};
    const std::string key_;
    std::list<Connection *>::iterator open_at_;
    std::list<Connection *>::iterator waiting_at_;
    std::list<Connection *>::iterator stalled_at_;
    bool is_waiting_ = false;
    bool is_stalled_ = false;
    bool closed_ = false;
};

}  // namespace

HttpServer::Impl::Impl(const ListenAddress &address_in, const HttpLimits &limits_in, HttpHeaders headers,
                       HttpHandler handler_in)
    : address(address_in),
      limits(limits_in),
      default_headers(std::move(headers)),
      handler(std::move(handler_in)) {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        const rlim_t room = files.rlim_cur > RESERVED_DESCRIPTORS * 2 ? files.rlim_cur - RESERVED_DESCRIPTORS
                                                                      : files.rlim_cur / 2;
        if (room < limits.max_connections) limits.max_connections = static_cast<std::size_t>(room);
    }

    const std::string where = "cannot listen on " + url_authority(address);
    beast::error_code ec;
    const asio::ip::address ip = asio::ip::make_address(address.host, ec);
    if (ec) throw Failure(where + ": " + ec.message());
    tcp::endpoint endpoint(ip, static_cast<unsigned short>(address.port));
    acceptor.open(endpoint.protocol(), ec);
    if (address.all_addresses && ec == asio::error::address_family_not_supported) {
        // A host without IPv6 still has all its IPv4 addresses.
        address.host = "0.0.0.0";
        endpoint = tcp::endpoint(asio::ip::address_v4::any(), endpoint.port());
        ec = {};
        acceptor.open(endpoint.protocol(), ec);
    } else if (address.all_addresses && !ec) {
        // IPv4 clients arrive as mapped addresses, whatever the system's default.
        acceptor.set_option(asio::ip::v6_only(false), ec);
    }
    // SO_REUSEADDR only lets a restart bind over connections in TIME_WAIT; on
    // Linux it never lets two sockets listen on one port.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (ec == asio::error::address_in_use) throw Failure(where + ": address in use");
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec == asio::error::address_in_use) throw Failure(where + ": address in use");
    if (ec) throw Failure(where + ": " + ec.message());
    address.port = acceptor.local_endpoint(ec).port();
    if (ec) throw Failure(where + ": " + ec.message());
}

void HttpServer::Impl::accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (stopping) return;
        if (ec && out_of_descriptors(ec)) {
            // A waiting client gives its descriptor back; the pause keeps a
            // full table from spinning the loop.
            evict(nullptr);
            accept_pause.expires_after(ACCEPT_PAUSE);
            accept_pause.async_wait([this](beast::error_code wait_ec) {
                if (!wait_ec && !stopping) accept();
            });
            return;
        }
        if (!ec) admit(std::move(socket));
        if (ec != asio::error::operation_aborted) accept();
    });
}

void HttpServer::Impl::admit(tcp::socket socket) {
    beast::error_code ec;
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) return;  // gone before it was taken in; the socket closes here
    std::string key = address_key(peer.address());
    const auto count = per_address.find(key);
    if (count != per_address.end() && count->second >= limits.max_per_address && !evict(&key)) return;
    if (open.size() >= limits.max_connections && !make_room(key)) return;
    socket.set_option(asio::socket_base::send_buffer_size(SEND_BUFFER_BYTES), ec);
    if (ec) return;
    std::make_shared<Connection>(*this, std::move(socket), std::move(key))->start();
}

bool HttpServer::Impl::make_room(const std::string &key) {
    const auto own = per_address.find(key);
    const std::size_t own_count = own == per_address.end() ? 0 : own->second;
    const std::string *heaviest = nullptr;
    std::size_t heaviest_count = 0;
    for (const auto &[peer, held] : per_address) {
        if (held > heaviest_count) {
            heaviest = &peer;
            heaviest_count = held;
        }
    }
    // A newcomer from an address that holds as many as any other is turned
    // away, which costs next to nothing however often it comes back.
    if (heaviest == nullptr || heaviest_count <= own_count + 1) return false;
    return evict(heaviest) || evict(nullptr);
}

bool HttpServer::Impl::evict(const std::string *key) {
    Connection *worst = nullptr;
    std::size_t worst_bytes = 0;
    std::size_t weighed = 0;
    for (Connection *c : stalled) {
        if (key != nullptr && c->key() != *key) continue;
        if (const std::size_t bytes = c->bytes_not_taken(); bytes > worst_bytes) {
            worst = c;
            worst_bytes = bytes;
        }
        if (++weighed == STALLED_CANDIDATES) break;
    }
    if (worst != nullptr) {
        worst->close();
        return true;
    }
    for (Connection *c : waiting) {
        if (key == nullptr || c->key() == *key) {
            c->close();
            return true;
        }
    }
    return false;
}

void HttpServer::Impl::close_all() noexcept {
    stopping = true;
    beast::error_code ec;
    acceptor.close(ec);
    accept_pause.cancel();
    while (!open.empty()) open.front()->close();
}

void HttpServer::Impl::run() noexcept {
    // The loop returns once the stop has closed everything and the aborted
    // operations have ended. An exception out of a completion (memory, say)
    // costs that connection only.
    for (;;) {
        try {
            io.run();
            return;
        } catch (...) {
        }
    }
}

HttpServer::HttpServer(const ListenAddress &address, const HttpLimits &limits, HttpHeaders default_headers,
                       HttpHandler handler)
    : impl_(std::make_unique<Impl>(address, limits, std::move(default_headers), std::move(handler))) {
    impl_->accept();
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

HttpServer::~HttpServer() {
    stop();
}

void HttpServer::stop() noexcept {
    if (!impl_->thread.joinable()) return;
    asio::post(impl_->io, [impl = impl_.get()] { impl->close_all(); });
    impl_->thread.join();
}

const ListenAddress &HttpServer::address() const noexcept {
    return impl_->address;
}

void raise_open_file_limit() noexcept {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == files.rlim_max) return;
    files.rlim_cur = files.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &files);
}

}  // namespace uptimectl
