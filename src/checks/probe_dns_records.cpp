// The DNS record check through the resolver library: a channel of its own
// per check, driven by poll on the check's thread until the answer comes or
// the time limit runs out.
#include "checks/probe_dns_records.h"

#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "base/owners.h"
#include "base/robust.h"
#include "checks/probes.h"
#include "core/text.h"

namespace ue {

namespace {

struct TypeInfo {
    DnsRecordType type;
    const char *name;
    ns_type code;
};

// There is no row for DnsRecordType::none, so type_info gives null for it and the probe refuses to
// ask. A new type needs a row here and its own case in both read_answers and normalize_dns_expect.
constexpr TypeInfo TYPES[] = {
    {DnsRecordType::a, "A", ns_t_a},
    {DnsRecordType::aaaa, "AAAA", ns_t_aaaa},
    {DnsRecordType::cname, "CNAME", ns_t_cname},
    {DnsRecordType::mx, "MX", ns_t_mx},
    {DnsRecordType::txt, "TXT", ns_t_txt},
    {DnsRecordType::ns, "NS", ns_t_ns},
};

const TypeInfo *type_info(DnsRecordType type) noexcept {
    for (const TypeInfo &info : TYPES)
        if (info.type == type) return &info;
    return nullptr;
}

struct ChannelTraits {
    using Handle = ares_channel;
    static constexpr Handle none = nullptr;
    static void free(Handle channel) noexcept { ares_destroy(channel); }
};
using Channel = Owner<ChannelTraits>;

// The library keeps process-wide state that must be set up before the first
// channel; it is set up once and kept for the life of the process, since
// letting it go while another thread's check runs would pull it from under
// that check.
int library_status() noexcept {
    // A static local is set up once even when several checks arrive together; the others wait for
    // it. A failed status is kept as well, so later checks report the same error without another
    // try.
    static const int status = ares_library_init(ARES_LIB_INIT_ALL);
    return status;
}

// A name as answers are compared: lower case, without its final dot; the
// root stays ".".
std::string normalize_name(std::string_view name) {
    if (name.size() > 1 && name.back() == '.') name.remove_suffix(1);
    if (name.empty()) return ".";
    std::string out(name);
    // Only ASCII letters are folded, by hand, so the host's locale has no say in it:
    // "Mail.Example.ORG." becomes "mail.example.org".
    for (char &c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The address must be 4 bytes for AF_INET and 16 for AF_INET6. Writing both answers and expected
// values through inet_ntop gives each address one spelling, which is what lets them be compared as
// text.
std::string address_text(int family, const void *address) {
    char text[INET6_ADDRSTRLEN];
    return inet_ntop(family, address, text, sizeof text) != nullptr ? text : "";
}

struct HostentTraits {
    using Handle = hostent *;
    static constexpr Handle none = nullptr;
    static void free(Handle host) noexcept { ares_free_hostent(host); }
};
using Hostent = Owner<HostentTraits>;

// For the reply lists the library allocates itself. Freeing the head releases the whole list, so
// the loops below may walk it but must not free its parts.
template <typename T>
struct DataTraits {
    using Handle = T *;
    static constexpr Handle none = nullptr;
    static void free(Handle data) noexcept { ares_free_data(data); }
};

// The answers of one reply in the written forms above; the library's status
// when the reply cannot be read or holds none of the type.
int read_answers(DnsRecordType type, const unsigned char *reply, int length, std::vector<std::string> &out) {
    switch (type) {
        case DnsRecordType::a:
        case DnsRecordType::aaaa: {
            const int family = type == DnsRecordType::a ? AF_INET : AF_INET6;
            hostent *found = nullptr;
            const int rc = family == AF_INET ? ares_parse_a_reply(reply, length, &found, nullptr, nullptr)
                                             : ares_parse_aaaa_reply(reply, length, &found, nullptr, nullptr);
            // Owned before the status is looked at, so the reply is released on the error return
            // and also when adding to out throws. The other cases follow the same order.
            Hostent host(found);
            if (rc != ARES_SUCCESS) return rc;
            for (char **address = host->h_addr_list; *address != nullptr; address++)
                out.push_back(address_text(family, *address));
            break;
        }
        case DnsRecordType::cname: {
            // The reply read as for addresses gives the chain: the aliases
            // in order, the first being the name asked, and the name the
            // chain ends at.
            hostent *found = nullptr;
            const int rc = ares_parse_a_reply(reply, length, &found, nullptr, nullptr);
            Hostent host(found);
            if (rc != ARES_SUCCESS) return rc;
            // Without an alias the name asked has no CNAME, even if it has addresses. For www
            // leading to a and a leading to b, the aliases are www and a and the final name is b,
            // so out becomes a, b: the name asked is skipped and each later step of the chain can
            // be expected.
            if (host->h_aliases == nullptr || host->h_aliases[0] == nullptr) return ARES_ENODATA;
            for (char **alias = host->h_aliases + 1; *alias != nullptr; alias++)
                out.push_back(normalize_name(*alias));
            out.push_back(normalize_name(host->h_name));
            break;
        }
        case DnsRecordType::ns: {
            hostent *found = nullptr;
            const int rc = ares_parse_ns_reply(reply, length, &found);
            Hostent host(found);
            if (rc != ARES_SUCCESS) return rc;
            // The library puts the name servers in the alias list; h_name is not one of them and
            // is left out.
            for (char **server = host->h_aliases; *server != nullptr; server++)
                out.push_back(normalize_name(*server));
            break;
        }
        case DnsRecordType::mx: {
            ares_mx_reply *found = nullptr;
            const int rc = ares_parse_mx_reply(reply, length, &found);
            Owner<DataTraits<ares_mx_reply>> list(found);
            if (rc != ARES_SUCCESS) return rc;
            // Written as preference, one space, host, such as "10 mail.example.org".
            // normalize_dns_expect builds the same form, and mx_host_among looks for that space.
            for (const ares_mx_reply *mx = list.get(); mx != nullptr; mx = mx->next)
                out.push_back(std::to_string(mx->priority) + " " + normalize_name(mx->host));
            break;
        }
        case DnsRecordType::txt: {
            ares_txt_ext *found = nullptr;
            const int rc = ares_parse_txt_reply_ext(reply, length, &found);
            Owner<DataTraits<ares_txt_ext>> list(found);
            if (rc != ARES_SUCCESS) return rc;
            for (const ares_txt_ext *part = list.get(); part != nullptr; part = part->next) {
                // One TXT record may arrive as several strings of at most 255 bytes. A part that
                // starts a record opens a new answer and the following parts are joined to it with
                // nothing between: "v=spf1 " and "-all" give "v=spf1 -all". The empty test makes
                // sure out.back() exists.
                if (part->record_start != 0 || out.empty()) out.emplace_back();
                out.back().append(reinterpret_cast<const char *>(part->txt), part->length);
            }
            break;
        }
        case DnsRecordType::none:
            return ARES_ENOTIMP;
    }
    // A reply that parses but holds nothing of the type counts as no data, so a success status
    // always comes with at least one answer.
    return out.empty() ? ARES_ENODATA : ARES_SUCCESS;
}

// What the query's callback leaves for the check.
struct Outcome {
    DnsRecordType type = DnsRecordType::none;
    bool done = false;
    // Stays in place when the deadline passes without a callback, so a silent server is reported
    // as a timeout with no further bookkeeping.
    int status = ARES_ETIMEOUT;
    double end = 0.0;
    std::vector<std::string> answers;
};

// The library calls this on the check's own thread: from within the call that starts the query,
// from ares_process_fd, or from the channel's teardown. The reply buffer is the library's and is
// only good during the call, so the answers are copied out here.
void on_reply(void *arg, int status, int, unsigned char *reply, int length) {
    auto &outcome = *static_cast<Outcome *>(arg);
    if (outcome.done) return;  // the channel's teardown after the answer
    // Read before the reply is parsed, so the latency covers the wait for the answer and not the
    // work on it.
    outcome.end = monotonic_ms();
    outcome.done = true;
    outcome.status = status;
    if (status != ARES_SUCCESS) return;
    // An exception must not pass through the library's C code that called us, so running out of
    // memory is turned into a status.
    try {
        outcome.status = read_answers(outcome.type, reply, length, outcome.answers);
    } catch (const std::bad_alloc &) {
        outcome.status = ARES_ENOMEM;
    }
}

// Runs the channel until its query is answered or `deadline` passes: 0,
// or the error of a wait that failed.
int drive(ares_channel channel, const Outcome &outcome, double deadline) noexcept {
    // The query may have ended already inside the call that started it; then there is nothing to
    // wait for.
    while (!outcome.done) {
        const double left = deadline - monotonic_ms();
        // Also 0, not an error: the caller tells a timeout from an answer by the outcome, whose
        // status is still ARES_ETIMEOUT.
        if (left <= 0.0) return 0;
        // Asked for anew in each round, since the library may close and open sockets while it
        // works, for example when it moves to TCP or to another server.
        ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
        const int bits = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
        pollfd fds[ARES_GETSOCK_MAXNUM];
        nfds_t count = 0;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; i++) {
            const bool readable = ARES_GETSOCK_READABLE(bits, i);
            const bool writable = ARES_GETSOCK_WRITABLE(bits, i);
            // The library fills the slots from the front, so the first one with no interest marks
            // the end of the list.
            if (!readable && !writable) break;
            fds[count++] =
                pollfd{sockets[i], static_cast<short>((readable ? POLLIN : 0) | (writable ? POLLOUT : 0)), 0};
        }
        const auto left_us = static_cast<long>(left * 1000.0);
        timeval most{left_us / 1000000, left_us % 1000000};
        timeval wait{};
        ares_timeout(channel, &most, &wait);
        const auto wait_ms = static_cast<int>(wait.tv_sec * 1000 + (wait.tv_usec + 999) / 1000);
        const int ready = robust_poll(fds, count, wait_ms);
        // A failed wait says nothing about the DNS server, so errno goes back apart from the
        // outcome.
        if (ready < 0) return errno;
        if (ready == 0) {
            ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // the library's own retries
            continue;
        }
        for (nfds_t i = 0; i < count && !outcome.done; i++) {
            const short events = fds[i].revents;
            if (events == 0) continue;
            // An error or hang-up is read to let the library see it.
            const bool read = (events & (POLLIN | POLLERR | POLLHUP)) != 0;
            const bool write = (events & POLLOUT) != 0;
            // Each ready socket is handed over by itself, in the reading place, the writing place
            // or both; ARES_SOCKET_BAD marks the direction that is not ready.
            ares_process_fd(channel, read ? fds[i].fd : ARES_SOCKET_BAD, write ? fds[i].fd : ARES_SOCKET_BAD);
        }
    }
    return 0;
}

// "no MX answer mail.example.org", with how many more are missing; a long
// value is cut (between characters) so that the count still shows.
void set_mismatch(Reason &reason, DnsRecordType type, const std::vector<std::string> &missing) noexcept {
    // missing must not be empty, as its first value is the one named. The longest head, "no CNAME
    // answer ", takes 16 characters and fits.
    char head[24];
    std::snprintf(head, sizeof head, "no %s answer ", dns_record_type_name(type));
    char tail[32] = "";
    if (missing.size() > 1) std::snprintf(tail, sizeof tail, " (and %zu more)", missing.size() - 1);
    char value[REASON_TEXT_SIZE];
    // Head and tail are made first because their lengths decide the room left for the value. With
    // a CNAME and 64 values missing, the 16 characters of the head and the 14 of " (and 63 more)"
    // are taken off the buffer size.
    copy_text(value, REASON_TEXT_SIZE - std::strlen(head) - std::strlen(tail), missing[0].data(),
              missing[0].size());
    char text[REASON_TEXT_SIZE];
    std::snprintf(text, sizeof text, "%s%s%s", head, value, tail);
    set_reason(reason, REASON_DNS_MISMATCH, text);
}

// An exact match is enough because both sides are in the same written form. Answers beyond the
// expected ones do not matter.
bool answers_include(const std::vector<std::string> &answers, const std::string &expected) {
    return std::find(answers.begin(), answers.end(), expected) != answers.end();
}

// An MX value without a preference names only the host.
bool mx_host_among(const std::vector<std::string> &answers, const std::string &host) {
    return std::any_of(answers.begin(), answers.end(), [&](const std::string &answer) {
        // Everything after the space must equal the host, so "10 mail.example.org" matches
        // "mail.example.org" but not "example.org".
        const std::size_t space = answer.find(' ');
        return space != std::string::npos && answer.compare(space + 1, std::string::npos, host) == 0;
    });
}

// Words the library's status for both a channel that could not be opened and a query that failed.
// A name that does not exist and a name without this record type share one reason code; only the
// second carries a text.
void set_failure(Reason &reason, const DnsRecordQuery &query, int status) noexcept {
    char text[REASON_TEXT_SIZE];
    switch (status) {
        case ARES_ENOTFOUND:
            set_reason(reason, REASON_NAME_NOT_FOUND);
            break;
        case ARES_ENODATA:
            std::snprintf(text, sizeof text, "no %s record for the name", dns_record_type_name(query.type));
            set_reason(reason, REASON_NAME_NOT_FOUND, text);
            break;
        case ARES_ETIMEOUT: {
            char limit[32];
            format_seconds(query.timeout_ms / 1000.0, limit);
            std::snprintf(text, sizeof text, "no DNS answer within %s s", limit);
            set_reason(reason, REASON_TIMEOUT, text);
            break;
        }
        case ARES_ECONNREFUSED:
            // From the system's servers, refusals and unreachable servers
            // are told apart no further (each is tried in turn).
            if (query.server != nullptr)
                set_reason(reason, REASON_CONNECTION_REFUSED);
            else
                set_reason(reason, REASON_OTHER, "no DNS server would answer");
            break;
        case ARES_EREFUSED:
            set_reason(reason, REASON_OTHER, "DNS server refused the query");
            break;
        case ARES_ESERVFAIL:
            set_reason(reason, REASON_OTHER, "DNS server failure");
            break;
        // Also the way out for ARES_ENOMEM from on_reply and for a reply that could not be parsed.
        default:
            set_reason(reason, REASON_OTHER, ares_strerror(status));
            break;
    }
}

// A new channel for one check, asking `server` when one is given.
int open_channel(const DnsRecordQuery &query, Channel &channel) noexcept {
    ares_options options{};
    // The library doubles the wait for each retry: a first wait of a third
    // leaves room for one retry within the limit.
    options.timeout = std::max(query.timeout_ms / 3, 1);
    // With one server and a limit of 5000 ms the waits are 1666 and 3332 ms, 4998 together, so a
    // third try has hardly begun when drive reaches the deadline. The floor of 1 above matters for
    // limits under 3 ms, which would divide to 0.
    options.tries = 3;
    // The one server given is the one to judge: its refusal or failure is
    // the answer, where the system's servers are each tried in turn.
    options.flags = query.server != nullptr ? ARES_FLAG_NOCHECKRESP : 0;
    ares_channel made = nullptr;
    // The mask names the fields of options the library is to read; a field set above without its
    // bit here would be ignored.
    int rc = ares_init_options(&made, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_FLAGS);
    channel.reset(made);
    if (rc != ARES_SUCCESS) return rc;
    if (query.server == nullptr) return ARES_SUCCESS;
    // A list of a single server, its next pointer null from the braces. It replaces the servers of
    // the system's configuration, and the library copies it, so a local is enough.
    ares_addr_port_node node{};
    node.family = query.server->family;
    std::memcpy(&node.addr, query.server->address, query.server->family == AF_INET ? 4 : 16);
    // The same port serves both ways of asking, as an answer too long for UDP is asked for again
    // over TCP.
    node.udp_port = query.server->port;
    node.tcp_port = query.server->port;
    return ares_set_servers_ports(channel.get(), &node);
}

// A name as answers hold one: labels without spaces, none of them empty
// but for the root's (a final dot, or "." alone).
bool is_host_name(std::string_view name) noexcept {
    if (name == ".") return true;
    if (name.size() > 1 && name.back() == '.') name.remove_suffix(1);
    // One final dot is already off, so "org.." still ends in a dot and is refused, as are "",
    // ".org" and "a..b". Which characters a label holds is not checked, so "_dmarc.example.org"
    // passes.
    return !name.empty() && name.front() != '.' && name.back() != '.' &&
           name.find("..") == std::string_view::npos && name.find(' ') == std::string_view::npos;
}

bool all_digits(std::string_view text) noexcept {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal number up to `most`; false for anything else.
bool parse_number(std::string_view text, unsigned long most, unsigned long &value) noexcept {
    // At most six digits keeps the sum far from overflow, whatever the text; leading zeros count,
    // so "000053" is 53 but "0000053" is refused. value may be overwritten even when the result is
    // false.
    if (!all_digits(text) || text.size() > 6) return false;
    value = 0;
    for (char c : text) value = value * 10 + static_cast<unsigned long>(c - '0');
    return value <= most;
}

}  // namespace

bool parse_dns_record_type(std::string_view text, DnsRecordType &type) noexcept {
    for (const TypeInfo &info : TYPES) {
        const std::string_view name = info.name;
        // The sizes must be compared first, because std::equal reads as many characters of name as
        // text has. Only text is folded to upper case, as the table's names are upper case
        // already: "Mx" finds "MX".
        const bool same = text.size() == name.size() &&
                          std::equal(text.begin(), text.end(), name.begin(), [](char a, char b) {
                              return (a >= 'a' && a <= 'z' ? a - 'a' + 'A' : a) == b;
                          });
        if (same) {
            type = info.type;
            return true;
        }
    }
    return false;
}

const char *dns_record_type_name(DnsRecordType type) noexcept {
    const TypeInfo *info = type_info(type);
    return info != nullptr ? info->name : "";
}

bool parse_dns_server(std::string_view text, DnsServer &server, std::string &error) {
    std::string_view address = text;
    std::string_view port;
    bool port_given = false;
    const bool bracketed = !text.empty() && text.front() == '[';
    if (bracketed) {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) {
            error = "has no closing ] after its IPv6 address";
            return false;
        }
        address = text.substr(1, close - 1);
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                error = "has text after its ] that is no :port";
                return false;
            }
            port = rest.substr(1);
            port_given = true;
        }
    } else if (std::count(text.begin(), text.end(), ':') == 1) {
        // Exactly one colon can only be a port's, since even the shortest IPv6 address, "::", has
        // two. With more colons and no brackets the whole text is taken as an IPv6 address on the
        // default port.
        const std::size_t colon = text.find(':');
        address = text.substr(0, colon);
        port = text.substr(colon + 1);
        port_given = true;
    }
    DnsServer parsed;
    // inet_pton needs a terminated string, and the view may end in the middle of the text.
    const std::string address_text(address);
    if (inet_pton(AF_INET, address_text.c_str(), parsed.address) == 1)
        parsed.family = AF_INET;
    else if (inet_pton(AF_INET6, address_text.c_str(), parsed.address) == 1)
        parsed.family = AF_INET6;
    if (parsed.family == 0) {
        error = "is not an IPv4 or IPv6 address (with an optional :port)";
        return false;
    }
    if (bracketed && parsed.family != AF_INET6) {
        error = "has brackets around an address that is not IPv6";
        return false;
    }
    unsigned long number = 53;
    if (port_given && (!parse_number(port, 65535, number) || number == 0)) {
        error = "has a port that is not a number from 1 to 65535";
        return false;
    }
    parsed.port = static_cast<uint16_t>(number);
    server = parsed;
    return true;
}

std::string dns_server_text(const DnsServer &server) {
    if (server.family == 0) return "";
    const std::string address = ue::address_text(server.family, server.address);
    // Port 53 is left out, as parse_dns_server fills it in again. With another port an IPv6
    // address needs its brackets, or the port would read as part of the address.
    if (server.port == 53) return address;
    const std::string port = std::to_string(server.port);
    return server.family == AF_INET6 ? "[" + address + "]:" + port : address + ":" + port;
}

bool normalize_dns_expect(DnsRecordType type, std::string_view value, std::string &normalized,
                          std::string &error) {
    switch (type) {
        case DnsRecordType::a:
        case DnsRecordType::aaaa: {
            const int family = type == DnsRecordType::a ? AF_INET : AF_INET6;
            unsigned char address[16];
            if (inet_pton(family, std::string(value).c_str(), address) != 1) {
                error = family == AF_INET ? "is not an IPv4 address" : "is not an IPv6 address";
                return false;
            }
            // Written back from the bytes, so "2001:DB8:0:0:0:0:0:1" becomes "2001:db8::1", just
            // as read_answers writes it.
            normalized = address_text(family, address);
            return true;
        }
        case DnsRecordType::mx: {
            const std::size_t space = value.find(' ');
            if (space != std::string_view::npos) {
                unsigned long preference = 0;
                // Further spaces are skipped and the number is written afresh, so "010
                // Mail.example.org." becomes "10 mail.example.org". "10 " leaves an empty host and
                // is refused. A value without a space is a host alone and goes on to the next
                // case.
                const std::size_t start = value.find_first_not_of(' ', space);
                const std::string_view host = start != std::string_view::npos ? value.substr(start) : "";
                if (!parse_number(value.substr(0, space), 65535, preference) || !is_host_name(host)) {
                    error = "is neither a host nor a preference from 0 to 65535 and a host";
                    return false;
                }
                normalized = std::to_string(preference) + " " + normalize_name(host);
                return true;
            }
            [[fallthrough]];
        }
        case DnsRecordType::cname:
        case DnsRecordType::ns:
            if (!is_host_name(value)) {
                error = "is not a host name";
                return false;
            }
            normalized = normalize_name(value);
            return true;
        case DnsRecordType::txt:
            // TXT values are compared byte for byte, upper and lower case included.
            normalized = value;
            return true;
        case DnsRecordType::none:
            break;
    }
    error = "needs a record_type";
    return false;
}

void probe_dns_records(const char *name, const DnsRecordQuery &query, int32_t &status, double &latency_ms,
                       Reason &reason) noexcept {
    // Down with no latency is the starting result, so the early returns below only have to give a
    // reason.
    status = STATUS_DOWN;
    latency_ms = 0.0;
    const TypeInfo *info = type_info(query.type);
    if (info == nullptr) {
        set_reason(reason, REASON_OTHER, "no DNS record type to ask for");
        return;
    }
    if (const int rc = library_status(); rc != ARES_SUCCESS) {
        set_reason(reason, REASON_OTHER, ares_strerror(rc));
        return;
    }
    try {
        // Declared before the channel: the channel's teardown still calls
        // back into it for a query left unanswered.
        Outcome outcome;
        outcome.type = query.type;
        Channel channel;
        if (const int rc = open_channel(query, channel); rc != ARES_SUCCESS) {
            set_failure(reason, query, rc);
            return;
        }
        const double start = monotonic_ms();
        // A given server is asked for the name exactly as it stands; with the system's servers,
        // the system's search domains may be applied to it too. The callback can run inside either
        // call, which is why start is read before.
        if (query.server != nullptr)
            ares_query(channel.get(), name, ns_c_in, info->code, on_reply, &outcome);
        else
            ares_search(channel.get(), name, ns_c_in, info->code, on_reply, &outcome);
        const int error = drive(channel.get(), outcome, start + query.timeout_ms);
        latency_ms = elapsed_ms(start, outcome.done ? outcome.end : monotonic_ms());
        // Has to come before the outcome is read: after a failed wait its status is still the
        // initial timeout, which would be the wrong reason.
        if (error != 0) {
            set_errno_reason(reason, error);
            return;
        }
        if (outcome.status != ARES_SUCCESS) {
            set_failure(reason, query, outcome.status);
            return;
        }
        std::vector<std::string> missing;
        // Without expected values, having an answer of the type is enough to be up. Otherwise each
        // one must be found, and missing keeps their order, so the message names the first.
        if (query.expect != nullptr) {
            for (const std::string &expected : *query.expect) {
                const bool found = query.type == DnsRecordType::mx && expected.find(' ') == std::string::npos
                                       ? mx_host_among(outcome.answers, expected)
                                       : answers_include(outcome.answers, expected);
                if (!found) missing.push_back(expected);
            }
        }
        if (!missing.empty()) {
            set_mismatch(reason, query.type, missing);
            return;
        }
        status = STATUS_UP;
        set_reason(reason, REASON_OK);
    } catch (const std::bad_alloc &) {
        // The function is noexcept, so this must end here; status is still down from the start.
        set_reason(reason, REASON_OTHER, "out of memory");
    }
}

}  // namespace ue
