// The DNS record check's keys of a monitor's check options ("record_type",
// "expect", "server"): their rows' parsers and writers for the key table in
// check_options.cpp, the check of the three together, and the check that
// runs a DNS monitor with a record type.
#ifndef UPTIME_CHECKS_DNS_OPTIONS_H
#define UPTIME_CHECKS_DNS_OPTIONS_H

#include <yyjson.h>

#include <cstdint>
#include <string>

#include "checks/check_options.h"
#include "core/state.h"

namespace ue {

bool parse_record_type_key(yyjson_val *value, CheckOptions &options, std::string &why);
bool write_record_type_key(const CheckOptions &options, yyjson_mut_doc *doc, yyjson_mut_val *obj,
                           const char *key, bool secrets);
// A list of at most 64 non-empty texts, each at most 4096 bytes; written in
// the answers' form once the record type is known (finish_dns_options).
bool parse_expect_key(yyjson_val *value, CheckOptions &options, std::string &why);
bool write_expect_key(const CheckOptions &options, yyjson_mut_doc *doc, yyjson_mut_val *obj, const char *key,
                      bool secrets);
bool parse_server_key(yyjson_val *value, CheckOptions &options, std::string &why);
bool write_server_key(const CheckOptions &options, yyjson_mut_doc *doc, yyjson_mut_val *obj, const char *key,
                      bool secrets);

// Once every key is read: "expect" and "server" need a "record_type", and
// each expected value is written as answers of that type are (an A value
// must be an IPv4 address, ...). False with the message naming the key.
bool finish_dns_options(CheckOptions &options, std::string &message);

// The DNS monitor's check with a record type: the record query of the
// target, within "timeout" (default 5 s). See probe_dns_records.h.
void check_dns_records(const char *target, const CheckOptions &options, int32_t &status, double &latency_ms,
                       Reason &reason) noexcept;

}  // namespace ue

#endif  // UPTIME_CHECKS_DNS_OPTIONS_H
