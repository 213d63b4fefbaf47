/*
 * Carries monitors from one storage directory to another by copying their data files and rewriting
 * both monitors.json tables. Each table is read into a mutable JSON document, changed in memory
 * and written back whole, so fields this code does not know survive. The order of the disk steps
 * is what keeps a monitor from being lost: data, then the destination's table, then the source's
 * table, then the source's data. A failing step throws before the next begins. Callers must hold a
 * DirectoryLock on both directories, as nothing here takes one.
 */
#include "session/shard_move.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yyjson.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "base/atomic_file.h"
#include "base/fd_io.h"
#include "base/owners.h"
#include "base/robust.h"
#include "failure.h"
#include "session/engine_files.h"
#include "session/engine_session.h"

namespace uptimectl {
namespace {

// Names and targets are raw bytes and a latency may be NaN, as the engine
// writes them.
constexpr yyjson_read_flag READ_FLAGS = YYJSON_READ_ALLOW_INVALID_UNICODE | YYJSON_READ_ALLOW_INF_AND_NAN;
// Writing has to allow whatever READ_FLAGS lets in; otherwise a table holding a NaN or a raw byte
// would load but could not be written back.
constexpr yyjson_write_flag WRITE_FLAGS =
    YYJSON_WRITE_PRETTY | YYJSON_WRITE_ALLOW_INVALID_UNICODE | YYJSON_WRITE_ALLOW_INF_AND_NAN;

std::string read_whole(const std::string &path, bool missing_is_empty) {
    // With O_NOFOLLOW a symbolic link in the file's place makes the open fail instead of being
    // followed.
    const ue::OwnedFd fd(ue::robust_open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    // This test comes before any other call, while errno is still the one the open left.
    if (fd.get() < 0 && errno == ENOENT && missing_is_empty) return {};
    struct stat st {};
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        throw Failure(fmt::format("cannot read '{}': {}", path, std::strerror(errno)));
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    iovec part{text.data(), text.size()};
    const ssize_t got = ue::read_all(fd.get(), &part, 1);
    if (got < 0) throw Failure(fmt::format("cannot read '{}': {}", path, std::strerror(errno)));
    // If the file gave fewer bytes than fstat promised, this cuts off the NUL padding, which would
    // otherwise end up in the copy or the parser.
    text.resize(static_cast<std::size_t>(got));
    return text;
}

void write_whole(const std::string &path, const std::string &text) {
    if (!ue::write_file_atomic(path.c_str(), text.data(), text.size(), ue::FileSync::full, PRIVATE_FILE_MODE))
        throw Failure(fmt::format("cannot write '{}': {}", path, unwritten_reason(path, path)));
}

// A directory's monitors.json as a mutable array (empty when missing).
struct Table {
    // The list lives in the document's memory, so it is valid only as long as the document is.
    ue::YyjsonMutDoc doc;
    yyjson_mut_val *list = nullptr;
};

Table read_table(const std::string &dir) {
    const std::string path = dir + "/monitors.json";
    const std::string text = read_whole(path, true);
    Table t{ue::YyjsonMutDoc(yyjson_mut_doc_new(nullptr))};
    if (!t.doc) throw std::bad_alloc();
    // A missing file and one of zero length both start an empty table.
    if (text.empty()) {
        t.list = yyjson_mut_arr(t.doc.get());
    } else {
        const ue::YyjsonDoc doc(yyjson_read(text.data(), text.size(), READ_FLAGS));
        yyjson_val *root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
        // Unreadable content must not pass for an empty table, because the table is written back
        // later and would replace the file's entries.
        if (!yyjson_is_arr(root)) throw Failure(fmt::format("cannot read '{}' as a monitor table", path));
        // This is a deep copy: the parsed document is freed at the end of the block.
        t.list = yyjson_val_mut_copy(t.doc.get(), root);
    }
    // The writer starts from the root, so entries later appended to or removed from the list show
    // in the output.
    yyjson_mut_doc_set_root(t.doc.get(), t.list);
    return t;
}

void write_table(const std::string &dir, const Table &t) {
    std::size_t length = 0;
    const ue::YyjsonText text(yyjson_mut_write(t.doc.get(), WRITE_FLAGS, &length));
    if (!text) throw std::bad_alloc();
    write_whole(dir + "/monitors.json", std::string(text.get(), length) + "\n");
}

// The length is taken from yyjson, so an id with a NUL inside is kept whole. An entry with no text
// id gives an empty string.
std::string id_of(yyjson_mut_val *entry) {
    yyjson_mut_val *id = yyjson_mut_obj_get(entry, "id");
    return yyjson_mut_is_str(id) ? std::string(yyjson_mut_get_str(id), yyjson_mut_get_len(id))
                                 : std::string();
}

// A directory that is already there is accepted, so a move that was cut short can be run again.
void make_dir(const std::string &path) {
    if (mkdir(path.c_str(), PRIVATE_DIR_MODE) != 0 && errno != EEXIST)
        throw Failure(fmt::format("cannot create '{}': {}", path, std::strerror(errno)));
}

void sync_dir(const std::string &path) {
    const ue::OwnedFd fd(ue::robust_open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ue::robust_fsync(fd.get()) != 0)
        throw Failure(fmt::format("cannot sync '{}': {}", path, std::strerror(errno)));
}

// Every regular file of from/data/<id>/ into to/data/<id>/, synced.
void copy_data(const std::string &from, const std::string &to, const std::string &id) {
    const std::string source = from + "/data/" + id;
    const std::string target = to + "/data/" + id;
    // mkdir makes one level only, so the parent comes first; the destination directory itself must
    // exist.
    make_dir(to + "/data");
    make_dir(target);
    DIR *listing = opendir(source.c_str());
    if (listing == nullptr) {
        if (errno == ENOENT) return;  // never checked: nothing to carry
        throw Failure(fmt::format("cannot read '{}': {}", source, std::strerror(errno)));
    }
    std::vector<std::string> names;
    while (const dirent *entry = readdir(listing))
        if (entry->d_type == DT_REG) names.emplace_back(entry->d_name);
    closedir(listing);
    for (const std::string &name : names)
        write_whole(target + "/" + name, read_whole(source + "/" + name, false));
    // Syncing the files does not secure their names. The monitor's directory is synced for the
    // files in it, and data for the entry of that directory, before any table lists the monitor.
    sync_dir(target);
    sync_dir(to + "/data");
}

}  // namespace

DirectoryLock::DirectoryLock(const std::string &dir) {
    const std::string path = dir + "/uptimectl.lock";
    // The lock file is never deleted. O_CLOEXEC keeps a program started later from inheriting the
    // descriptor, and with it the lock.
    fd_ = ue::robust_open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, PRIVATE_FILE_MODE);
    if (fd_ < 0) throw Failure(fmt::format("cannot open '{}': {}", path, std::strerror(errno)));
    // LOCK_NB makes a held lock fail at once instead of waiting for the other process.
    if (ue::robust_flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        // errno is saved because the close may change it. The close is needed here since the
        // destructor does not run when the constructor throws.
        const int err = errno;
        ue::robust_close(fd_);
        throw Failure(err == EWOULDBLOCK ? fmt::format("'{}' is in use by another uptimectl", dir)
                                         : fmt::format("cannot lock '{}': {}", path, std::strerror(err)));
    }
}

// Closing the descriptor releases the lock.
DirectoryLock::~DirectoryLock() {
    ue::robust_close(fd_);
}

void move_monitors(const std::string &from, const std::string &to, const std::vector<std::string> &ids) {
    const std::set<std::string> moving(ids.begin(), ids.end());
    Table source = read_table(from);
    Table target = read_table(to);
    std::set<std::string> present;
    for (std::size_t i = 0, n = yyjson_mut_arr_size(target.list); i < n; ++i)
        present.insert(id_of(yyjson_mut_arr_get(target.list, i)));
    for (std::size_t i = 0, n = yyjson_mut_arr_size(source.list); i < n; ++i) {
        yyjson_mut_val *entry = yyjson_mut_arr_get(source.list, i);
        const std::string id = id_of(entry);
        // A monitor the destination already lists is not copied again: the copy there stands, and
        // only the source's is dropped below.
        if (moving.count(id) == 0 || present.count(id) != 0) continue;
        copy_data(from, to, id);
        // The entry belongs to the source's document and is linked into its list, so the
        // destination needs a copy of its own.
        yyjson_mut_arr_append(target.list, yyjson_mut_val_mut_copy(target.doc.get(), entry));
    }
    write_table(to, target);  // first: from here on the monitor is whole in `to`
    // All the ids are passed, including those skipped above, and the source's table is read afresh
    // from disk.
    drop_monitors(from, ids);
}

void drop_monitors(const std::string &dir, const std::vector<std::string> &ids) {
    const std::set<std::string> dropping(ids.begin(), ids.end());
    Table table = read_table(dir);
    // Going from the end keeps the remaining indexes right. Dropping b and c from a, b, c removes
    // index 2, then 1; going upwards, c would slide into b's place and be skipped.
    for (std::size_t i = yyjson_mut_arr_size(table.list); i-- > 0;)
        if (dropping.count(id_of(yyjson_mut_arr_get(table.list, i))) != 0)
            yyjson_mut_arr_remove(table.list, i);
    // A process killed between these two steps leaves data that no table lists, not a listed
    // monitor without its history.
    write_table(dir, table);
    remove_monitor_data(dir, ids);
}

}  // namespace uptimectl
