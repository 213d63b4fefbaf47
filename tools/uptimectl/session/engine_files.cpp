// monitors.json read with yyjson, as the engine writes it; directory scans
// with std::filesystem in its non-throwing form.
#include "session/engine_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>
#include <yyjson.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string_view>
#include <system_error>

#include "base/fd_io.h"
#include "base/owners.h"
#include "base/robust.h"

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

constexpr std::size_t FULL_ID_BYTES = 36;

// A file the engine writes in a monitor's directory: its heartbeat file or
// its reasons file, the temporary file a rewrite goes through, or a copy
// set aside.
bool engine_file(std::string_view name) {
    for (const std::string_view kept :
         {std::string_view("heartbeats.dat"), std::string_view("reasons.dat")}) {
        if (name.substr(0, kept.size()) != kept) continue;
        const std::string_view rest = name.substr(kept.size());
        if (rest.empty() || rest.substr(0, 5) == ".tmp." || rest.substr(0, 12) == ".unreadable.") return true;
    }
    return false;
}

// Removes the engine's files in the directory `id` under `data_fd`, then
// the directory when nothing else is left in it.
void remove_one(int data_fd, const std::string &id) {
    ue::OwnedFd dir_fd(openat(data_fd, id.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir_fd.get() < 0) return;
    std::vector<std::string> names;
    {
        const int list_fd = dup(dir_fd.get());
        if (list_fd < 0) return;
        const std::unique_ptr<DIR, int (*)(DIR *)> listing(fdopendir(list_fd), closedir);
        if (!listing) {
            close(list_fd);
            return;
        }
        while (const dirent *entry = readdir(listing.get()))
            if (engine_file(entry->d_name)) names.emplace_back(entry->d_name);
    }
    for (const std::string &name : names) {
        struct stat st {};
        // Unlinking a link removes the link; a directory of that name stays.
        if (fstatat(dir_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
            unlinkat(dir_fd.get(), name.c_str(), 0);
    }
    unlinkat(data_fd, id.c_str(), AT_REMOVEDIR);  // fails, keeping it, when other files are left
}

}  // namespace

void remove_monitor_data(const std::string &dir, const std::vector<std::string> &ids) {
    const StoredTable stored = read_stored_table(dir);
    if (!stored.readable) return;
    std::set<std::string> listed;
    for (const StoredMonitor &m : stored.monitors) listed.insert(m.id);
    ue::OwnedFd data_fd;
    for (const std::string &id : ids) {
        if (id.size() != FULL_ID_BYTES || listed.count(id) != 0 ||
            id.find_first_of(std::string("/\0", 2)) != std::string::npos)
            continue;
        if (data_fd.get() < 0) {
            const ue::OwnedFd dir_fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (dir_fd.get() < 0) return;
            data_fd =
                ue::OwnedFd(openat(dir_fd.get(), "data", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (data_fd.get() < 0) return;
        }
        remove_one(data_fd.get(), id);
    }
}

ue::YyjsonDoc read_engine_json(const std::string &path) noexcept {
    // The engine's own bound on a JSON file; a directory at the name would
    // otherwise read as a file of an impossible size.
    constexpr off_t LIMIT = off_t{64} << 20;
    const ue::OwnedFd fd(ue::robust_open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > LIMIT)
        return ue::YyjsonDoc(nullptr);
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    iovec part{text.data(), text.size()};
    const ssize_t got = ue::read_all(fd.get(), &part, 1);
    if (got < 0) return ue::YyjsonDoc(nullptr);
    return ue::YyjsonDoc(yyjson_read(text.data(), static_cast<std::size_t>(got), YYJSON_READ_NOFLAG));
}

StoredTable read_stored_table(const std::string &dir) {
    const std::string path = dir + "/monitors.json";
    StoredTable out;
    std::error_code ec;
    out.present = fs::exists(path, ec);
    const ue::YyjsonDoc doc = read_engine_json(path);
    yyjson_val *root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
    if (!yyjson_is_arr(root)) return out;
    out.readable = true;
    size_t idx, max;
    yyjson_val *item;
    yyjson_arr_foreach(root, idx, max, item) {
        if (!yyjson_is_obj(item)) continue;
        StoredMonitor m{string_member(item, "id"), string_member(item, "name"),
                        yyjson_get_sint(yyjson_obj_get(item, "type")), string_member(item, "target"),
                        yyjson_get_sint(yyjson_obj_get(item, "interval_sec"))};
        if (yyjson_val *options = yyjson_obj_get(item, "options"); yyjson_is_obj(options)) {
            std::size_t length = 0;
            const ue::YyjsonText text(yyjson_val_write(options, 0, &length));
            if (text) m.options_json.assign(text.get(), length);
        }
        out.monitors.push_back(std::move(m));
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
