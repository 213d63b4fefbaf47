// Fuzz target: the input is an options object as a host sets it or
// monitors.json holds it. For each monitor type it is parsed; options that
// parse are written in their normalized form, which must parse again to the
// same form, never show a header value when masked, and keep only the keys
// of a new type when the type changes. Stored text that does not parse must
// be kept as it is with a reason.
#include <string>

#include "base/owners.h"
#include "checks/check_options.h"
#include "fuzz_support.h"

namespace {

// Whether every value of the "headers" member reads "<secret>".
bool headers_masked(const std::string &json) {
    ue::YyjsonDoc doc(yyjson_read(json.data(), json.size(), 0));
    yyjson_val *headers = doc ? yyjson_obj_get(yyjson_doc_get_root(doc.get()), "headers") : nullptr;
    if (!yyjson_is_obj(headers)) return true;
    std::size_t index, count;
    yyjson_val *name, *value;
    yyjson_obj_foreach(headers, index, count, name, value) {
        if (!yyjson_equals_str(value, "<secret>")) return false;
    }
    return true;
}

void check_type(const std::string &text, int32_t type) {
    ue::OptionsRef parsed;
    std::string message;
    if (!ue::parse_check_options(text.c_str(), type, false, parsed, message)) {
        if (message.empty()) ue_fuzz::fail("refused without a message", text);
        const ue::OptionsRef stored = ue::options_from_stored(text, type);
        if (!stored || stored->parsed || stored->clear_json != text || stored->error != message)
            ue_fuzz::fail("stored text that does not parse is not kept with its reason", text);
        return;
    }
    if (!parsed) return;
    if (!parsed->parsed || !parsed->error.empty()) ue_fuzz::fail("parsed options without their form", text);
    ue::OptionsRef again;
    if (!ue::parse_check_options(parsed->clear_json.c_str(), type, false, again, message) || !again ||
        again->clear_json != parsed->clear_json || again->masked_json != parsed->masked_json)
        ue_fuzz::fail("the normalized form does not parse to itself", parsed->clear_json);
    if (!headers_masked(parsed->masked_json))
        ue_fuzz::fail("a header value shows in the masked form", parsed->masked_json);
    for (int32_t other = 0; other < 4; other++) {
        const ue::OptionsRef kept = ue::options_for_type(parsed, other);
        if (kept && !ue::parse_check_options(kept->clear_json.c_str(), other, false, again, message))
            ue_fuzz::fail("a type change kept a key of another type", kept->clear_json);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    if (text.find('\0') != std::string::npos) return 0;  // the calls take NUL-ended texts
    for (int32_t type = -1; type < 4; type++) check_type(text, type);
    return 0;
}
