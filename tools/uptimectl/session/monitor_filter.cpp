/*
 * Narrows the monitors view to the entries a filter selects: it parses the JSON text, copies the
 * chosen members into a new array and writes that out. A member must pass the down test first,
 * then match the text by name or by target. Text without a glob character is searched for as a
 * substring, and the rest goes to fnmatch.
 */
#include "session/monitor_filter.h"

#include <fnmatch.h>
#include <yyjson.h>

#include <algorithm>
#include <cctype>

#include "base/json_doc.h"
#include "session/view_parser.h"

namespace uptimectl {
namespace {

bool contains_folded(std::string_view haystack, std::string_view needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           }) != haystack.end();
}

bool text_matches(const std::string &text, std::string_view value) {
    if (text.find_first_of("*?[") == std::string::npos) return contains_folded(value, text);
    return ::fnmatch(text.c_str(), std::string(value).c_str(), FNM_CASEFOLD) == 0;
}

}  // namespace

bool monitor_selected(const MonitorFilter &filter, std::string_view name, std::string_view target,
                      int64_t status) {
    if (filter.down_only && status != 0) return false;
    return filter.text.empty() || text_matches(filter.text, name) || text_matches(filter.text, target);
}

std::string filter_monitors_view(const std::string &view, const MonitorFilter &filter) {
    if (filter.selects_all()) return view;
    ue::YyjsonDoc doc(yyjson_read(view.data(), view.size(), 0));
    yyjson_val *list = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
    if (!yyjson_is_arr(list)) return view;
    ue::YyjsonMutDoc out = ue::new_json_mut_doc();
    yyjson_mut_val *kept = yyjson_mut_arr(out.get());
    yyjson_mut_doc_set_root(out.get(), kept);
    std::size_t i = 0, count = 0;
    yyjson_val *m = nullptr;
    yyjson_arr_foreach(list, i, count, m) {
        // A member without a status reads as -1, which is not 0, so down_only leaves it out.
        if (monitor_selected(filter, json_string(m, "name"), json_string(m, "target"),
                             json_int(m, "status", -1)))
            yyjson_mut_arr_append(kept, yyjson_val_mut_copy(out.get(), m));
    }
    std::optional<std::string> text = ue::json_text(out.get(), YYJSON_WRITE_NOFLAG);
    // A null text here is reported as lack of memory, never as an empty view.
    if (!text) throw std::bad_alloc();
    return std::move(*text);
}

}  // namespace uptimectl
