// Writing a view's document into its fixed buffer, with the cut for texts
// that do not fit.
#include "views/json_buffer.h"

#include <cstring>

#include "base/owners.h"
#include "views/views.h"

namespace ue {

yyjson_mut_val *set_list_root(yyjson_mut_doc *doc) noexcept {
    if (doc == nullptr) return nullptr;
    yyjson_mut_val *list = yyjson_mut_arr(doc);
    if (list != nullptr) yyjson_mut_doc_set_root(doc, list);
    return list;
}

void write_json_to_buffer(const yyjson_mut_doc *doc, char *buffer, const char *on_failure) noexcept {
    std::size_t len = 0;
    YyjsonText text(doc == nullptr ? nullptr
                                   : yyjson_mut_write_opts(doc, YYJSON_WRITE_NOFLAG, nullptr, &len, nullptr));
    if (!text) {
        std::strcpy(buffer, on_failure);
        return;
    }
    constexpr std::size_t max_len = JSON_BUFFER_SIZE - 1;
    if (len > max_len) {
        std::memcpy(buffer, text.get(), max_len);
        buffer[max_len] = '\0';
    } else {
        std::memcpy(buffer, text.get(), len + 1);
    }
}

}  // namespace ue
