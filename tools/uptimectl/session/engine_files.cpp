// monitors.json read with yyjson, as the engine writes it; directory scans
// with std::filesystem in its non-throwing form.
#include "session/engine_files.h"

#include <sys/statvfs.h>
#include <unistd.h>
#include <yyjson.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>

namespace uptimectl {
namespace {

namespace fs = std::filesystem;

std::string string_member(yyjson_val *obj, const char *key) {
    yyjson_val *v = yyjson_obj_get(obj, key);
    return yyjson_is_str(v) ? std::string(yyjson_get_str(v), yyjson_get_len(v)) : std::string();
}

bool is_set_aside(const std::string &file_name) {
    return file_name.find(".unreadable.") != std::string::npos;
}

// Appends the set-aside files directly inside `dir`.
void scan(const fs::path &dir, std::vector<std::string> &out) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (is_set_aside(it->path().filename().string())) out.push_back(it->path().string());
}

}  // namespace

StoredTable read_stored_table(const std::string &dir) {
    const std::string path = dir + "/monitors.json";
    StoredTable out;
    std::error_code ec;
    out.present = fs::exists(path, ec);
    const std::unique_ptr<yyjson_doc, void (*)(yyjson_doc *)> doc(
        yyjson_read_file(path.c_str(), YYJSON_READ_NOFLAG, nullptr, nullptr), yyjson_doc_free);
    yyjson_val *root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
    if (!yyjson_is_arr(root)) return out;
    out.readable = true;
    size_t idx, max;
    yyjson_val *item;
    yyjson_arr_foreach(root, idx, max, item) {
        if (yyjson_is_obj(item))
            out.monitors.push_back({string_member(item, "id"), string_member(item, "name")});
    }
    return out;
}

std::vector<std::string> set_aside_files(const std::string &dir) {
    std::vector<std::string> out;
    scan(dir, out);
    std::error_code ec;
    const fs::path data = fs::path(dir) / "data";
    for (fs::directory_iterator it(data, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        if (it->is_directory(kind)) scan(it->path(), out);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string unwritten_reason(const std::string &dir, const std::string &path) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return "it is a directory";
    struct statvfs fs_info {};
    if (statvfs(dir.c_str(), &fs_info) == 0) {
        // Blocks kept for root count as free to root.
        const auto free_blocks = geteuid() == 0 ? fs_info.f_bfree : fs_info.f_bavail;
        const auto free_inodes = geteuid() == 0 ? fs_info.f_ffree : fs_info.f_favail;
        if (free_blocks == 0 || free_inodes == 0) return "no space is left on the device";
    }
    return "it could not be written";
}

}  // namespace uptimectl
