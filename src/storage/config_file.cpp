// config.json: an object whose one member "webhook_url" holds the webhook
// URL, the empty string when none is set. Written and read as strict JSON, so
// a URL that is not UTF-8 is not written and the previous file stays.
#include <yyjson.h>

#include "base/owners.h"
#include "core/text.h"
#include "storage/json_file.h"
#include "storage/paths.h"
#include "storage/storage.h"

namespace ue {

namespace {
constexpr char WEBHOOK_URL_KEY[] = "webhook_url";
}

// Runs with s_mutex held.
void save_config_file() noexcept {
    PathBuffer path;
    format_config_path(path);
    YyjsonMutDoc doc(yyjson_mut_doc_new(nullptr));
    if (!doc) return;
    yyjson_mut_val *root = yyjson_mut_obj(doc.get());
    if (root == nullptr || !yyjson_mut_obj_add_str(doc.get(), root, WEBHOOK_URL_KEY, s_webhook_url)) return;
    yyjson_mut_doc_set_root(doc.get(), root);
    write_json_file(path, doc.get(), YYJSON_WRITE_NOFLAG);
}

// Runs with s_mutex held, inside start. Only the first "webhook_url" member
// is looked at; unless it is a string, the URL in memory stays as it is. A
// file that is not a JSON object is set aside.
void load_config_file() noexcept {
    PathBuffer path;
    format_config_path(path);
    YyjsonDoc doc = load_json_file(path, YYJSON_READ_NOFLAG, YYJSON_TYPE_OBJ);
    if (!doc) return;
    yyjson_val *root = yyjson_doc_get_root(doc.get());
    yyjson_val *url = yyjson_obj_getn(root, WEBHOOK_URL_KEY, sizeof WEBHOOK_URL_KEY - 1);
    if (yyjson_is_str(url))
        copy_text(s_webhook_url, sizeof s_webhook_url, yyjson_get_str(url), yyjson_get_len(url));
}

}  // namespace ue
