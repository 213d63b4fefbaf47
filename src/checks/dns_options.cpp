/*
 * Turns the three DNS record keys of a monitor's options into fields of options.dns, writes them
 * back, and runs the record check from them. Each parser fills its own field without looking at
 * the others, because keys may come in any order; what depends on the record type waits for
 * finish_dns_options, which has to run after the last parser and before a check. check_dns_records
 * hands the probe pointers into the same options, so they must stay alive and unchanged until it
 * returns.
 */
#include "checks/dns_options.h"

#include "checks/probe_dns_records.h"
#include "checks/probes.h"

namespace ue {

namespace {

constexpr std::size_t MAX_EXPECT_VALUES = 64;
constexpr std::size_t MAX_EXPECT_LENGTH = 4096;
constexpr long DEFAULT_TIMEOUT_MS = 5000;

// A text over 40 bytes is cut to its first 37 and three dots, so a message never quotes more than
// 40 bytes of it.
std::string quoted(const std::string &text) {
    return "\"" + (text.size() > 40 ? text.substr(0, 37) + "..." : text) + "\"";
}

}  // namespace

bool parse_record_type_key(yyjson_val *value, CheckOptions &options, std::string &why) {
    std::string text;
    if (!read_string(value, true, text, why)) return false;
    if (!parse_dns_record_type(text, options.dns.record_type)) {
        why = quoted(text) + " is not one of A, AAAA, CNAME, MX, TXT and NS";
        return false;
    }
    return true;
}

bool write_record_type_key(const CheckOptions &options, yyjson_mut_doc *doc, yyjson_mut_val *obj,
                           const char *key, bool) {
    // With no type set this is true without adding anything, as false means that memory ran out.
    // The name is added without a copy, which holds because it is a literal that outlives the
    // document.
    return options.dns.record_type == DnsRecordType::none ||
           yyjson_mut_obj_add_str(doc, obj, key, dns_record_type_name(options.dns.record_type));
}

bool parse_expect_key(yyjson_val *value, CheckOptions &options, std::string &why) {
    if (!yyjson_is_arr(value)) {
        why = "is not a list of texts";
        return false;
    }
    if (yyjson_arr_size(value) > MAX_EXPECT_VALUES) {
        why = "has more than " + std::to_string(MAX_EXPECT_VALUES) + " values";
        return false;
    }
    // Gathered apart from options, so that a bad item leaves the expect already there as it was.
    std::vector<std::string> values;
    std::size_t index, count;
    yyjson_val *item;
    yyjson_arr_foreach(value, index, count, item) {
        std::string text;
        if (!read_string(item, true, text, why)) return false;
        if (text.size() > MAX_EXPECT_LENGTH) {
            why = "has a value longer than " + std::to_string(MAX_EXPECT_LENGTH) + " bytes";
            return false;
        }
        values.push_back(std::move(text));
    }
    options.dns.expect = std::move(values);
    return true;
}

bool write_expect_key(const CheckOptions &options, yyjson_mut_doc *doc, yyjson_mut_val *obj, const char *key,
                      bool) {
    if (options.dns.expect.empty()) return true;
    yyjson_mut_val *list = yyjson_mut_arr(doc);
    if (list == nullptr) return false;
    for (const std::string &value : options.dns.expect)
        if (!yyjson_mut_arr_add_strncpy(doc, list, value.data(), value.size())) return false;
    return yyjson_mut_obj_add_val(doc, obj, key, list);
}

bool parse_server_key(yyjson_val *value, CheckOptions &options, std::string &why) {
    std::string text;
    if (!read_string(value, true, text, why)) return false;
    DnsServer server;
    std::string reason;
    if (!parse_dns_server(text, server, reason)) {
        why = quoted(text) + " " + reason;
        return false;
    }
    options.dns.server = server;
    return true;
}

bool write_server_key(const CheckOptions &options, yyjson_mut_doc *doc, yyjson_mut_val *obj, const char *key,
                      bool) {
    if (!options.dns.server) return true;
    // This text ends with the function, so the document has to take a copy of it.
    const std::string text = dns_server_text(*options.dns.server);
    return yyjson_mut_obj_add_strncpy(doc, obj, key, text.data(), text.size());
}

bool finish_dns_options(CheckOptions &options, std::string &message) {
    DnsOptions &dns = options.dns;
    if (dns.record_type == DnsRecordType::none) {
        if (dns.expect.empty() && !dns.server) return true;
        message =
            std::string("\"") + (dns.expect.empty() ? "server" : "expect") + "\" needs a \"record_type\"";
        return false;
    }
    // Values are rewritten in place, so after a false some may be changed already. For type A,
    // "1.2.3" gives the message: "expect": "1.2.3" is not an IPv4 address, as A answers are.
    for (std::string &value : dns.expect) {
        std::string normalized;
        std::string why;
        if (!normalize_dns_expect(dns.record_type, value, normalized, why)) {
            message = "\"expect\": " + quoted(value) + " " + why + ", as " +
                      dns_record_type_name(dns.record_type) + " answers are";
            return false;
        }
        value = std::move(normalized);
    }
    return true;
}

void check_dns_records(const char *target, const CheckOptions &options, int32_t &status, double &latency_ms,
                       Reason &reason) noexcept {
    DnsRecordQuery query;
    query.type = options.dns.record_type;
    query.expect = &options.dns.expect;
    query.server = options.dns.server ? &*options.dns.server : nullptr;
    query.timeout_ms = static_cast<int>(limit_ms(options.timeout, DEFAULT_TIMEOUT_MS));
    probe_dns_records(target, query, status, latency_ms, reason);
}

}  // namespace ue
