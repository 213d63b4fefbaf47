// The DNS record check: one query of a chosen record type for a name, asked
// of the system's name servers or of one given server, whose answers must
// include every expected value. Like the other probes it works only on what
// it is given and on a resolver channel of its own, so any number run at
// once on different threads.
//
// How answers are written, and so how expected values must be written:
//   A      the address in dotted form, "192.0.2.10"
//   AAAA   the address in its shortest text form, "2001:db8::10" (an
//          expected value in any valid form is written this way first)
//   CNAME  the name the alias points to, "www.example.org"; when the server
//          sends a chain, every name along it
//   NS     the name server's name, "ns1.example.org"
//   MX     "10 mail.example.org", preference and host; an expected value
//          without a preference, "mail.example.org", matches the host at any
//          preference
//   TXT    a record's strings joined without a separator, compared byte for
//          byte ("v=spf1 -all")
// Names are compared without regard to case and without a final dot.
#ifndef UPTIME_CHECKS_PROBE_DNS_RECORDS_H
#define UPTIME_CHECKS_PROBE_DNS_RECORDS_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/state.h"

namespace ue {

enum class DnsRecordType : uint8_t { none, a, aaaa, cname, mx, txt, ns };

// "A", "AAAA", "CNAME", "MX", "TXT" or "NS", in any case; false for any
// other text.
bool parse_dns_record_type(std::string_view text, DnsRecordType &type) noexcept;
// The type's name in upper case; "" for none.
const char *dns_record_type_name(DnsRecordType type) noexcept;

// A name server to ask instead of the system's: an IPv4 or IPv6 address and
// a port (53 unless given).
struct DnsServer {
    int family = 0;  // AF_INET or AF_INET6; 0 when none is set
    unsigned char address[16] = {};
    uint16_t port = 53;
};

// Reads "address[:port]": "192.0.2.1", "192.0.2.1:5353", "2001:db8::1",
// "[2001:db8::1]" or "[2001:db8::1]:5353". Host names are refused, since the
// server is what would resolve them. False with the reason in `error`.
bool parse_dns_server(std::string_view text, DnsServer &server, std::string &error);
// The server as parse_dns_server reads it, the port left out when it is 53.
std::string dns_server_text(const DnsServer &server);

// Writes an expected value in the form answers of the type take (see
// above), so that comparing is plain equality. False with the reason in
// `error` when no answer of the type could ever be written so: an A value
// that is no IPv4 address, an MX preference above 65535, an empty name.
bool normalize_dns_expect(DnsRecordType type, std::string_view value, std::string &normalized,
                          std::string &error);

// One record check. `expect` holds normalized values; `server` null asks
// the system's name servers, through its search list like any lookup, and a
// given server is asked the name exactly as written. The whole check ends
// within timeout_ms.
struct DnsRecordQuery {
    DnsRecordType type = DnsRecordType::a;
    const std::vector<std::string> *expect = nullptr;  // null: any answer will do
    const DnsServer *server = nullptr;
    int timeout_ms = 5000;
};

// Up (REASON_OK) when the name has answers of the type and they include
// every expected value. Down otherwise:
//   REASON_NAME_NOT_FOUND  the name does not exist, or has no record of the type
//   REASON_DNS_MISMATCH    answers came, an expected value is not among them
//                          ("no MX answer mail.example.org")
//   REASON_TIMEOUT         no server answered within the time limit
//   REASON_CONNECTION_REFUSED  the given server's host refused the query's
//                          packets (of the system's servers: REASON_OTHER,
//                          "no DNS server would answer")
//   REASON_OTHER           the server refused or failed the query, or the
//                          name cannot be asked; the resolver's words
// The latency is the query's time whenever a query was sent, a failed one
// included; 0.0 when none could be.
void probe_dns_records(const char *name, const DnsRecordQuery &query, int32_t &status, double &latency_ms,
                       Reason &reason) noexcept;

}  // namespace ue

#endif  // UPTIME_CHECKS_PROBE_DNS_RECORDS_H
