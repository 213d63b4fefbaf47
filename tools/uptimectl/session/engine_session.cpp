// Starts and stops the engine for one command, and turns its failures into
// Failure exceptions carrying the engine's own message.
#include "session/engine_session.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "failure.h"
#include "session/engine_files.h"
#include "session/view_parser.h"
#include "uptime_engine.h"

namespace uptimectl {

EngineSession::EngineSession(const std::string &dir) : dir_(dir) {
    // The engine ignores a directory it cannot create, so a host that wants
    // to say why has to make it first: its parents as the umask makes them,
    // the directory itself private.
    std::error_code ec;
    std::filesystem::path own = std::filesystem::path(dir_).lexically_normal();
    if (own.filename().empty()) own = own.parent_path();  // "a/b/" names "a/b"
    if (own.has_parent_path()) std::filesystem::create_directories(own.parent_path(), ec);
    if (!ec && mkdir(dir_.c_str(), PRIVATE_DIR_MODE) != 0 && errno != EEXIST)
        ec = std::error_code(errno, std::generic_category());
    if (ec || !std::filesystem::is_directory(dir_, ec))
        throw Failure("cannot create storage directory '" + dir_ +
                      "': " + (ec ? ec.message() : std::string("not a directory")));
    refuse_open_directory(dir_);
    // An advisory lock on a file of its own: released by the kernel however
    // the process ends, so a killed run never leaves the directory locked.
    const std::string lock_path = dir_ + "/uptimectl.lock";
    lock_fd_ = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, PRIVATE_FILE_MODE);
    if (lock_fd_ < 0) throw Failure("cannot open '" + lock_path + "': " + std::strerror(errno));
    if (flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        close(lock_fd_);
        if (err == EWOULDBLOCK)
            throw DirectoryInUse("storage directory '" + dir_ +
                                 "' is in use by another uptimectl (run or serve?); stop it first");
        throw Failure("cannot lock '" + lock_path + "': " + std::strerror(err));
    }
    uptime_engine_init(dir_.c_str());
    table_hidden_ = read_monitors().empty() && read_stored_table(dir_).holds_monitors();
}

void EngineSession::reload() {
    uptime_engine_cleanup_changed();
    uptime_engine_init(dir_.c_str());
}

EngineSession::~EngineSession() {
    // Stopping saves what changed, which would put the hidden table's
    // empty view in place of the stored table; the process ends soon after
    // and the kernel takes back the rest. A command that only read writes
    // nothing.
    if (!table_hidden_) uptime_engine_cleanup_changed();
    close(lock_fd_);  // releases the lock only once the state is on disk
}

void refuse_open_directory(const std::string &dir) {
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) return;  // not there yet: whoever makes it makes it private
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return;
    throw Failure(
        fmt::format("the storage directory '{}' can be written by other users (mode {:04o}); make it private "
                    "first: chmod go-w '{}'",
                    dir, st.st_mode & 07777, dir));
}

void check_engine(int result) {
    if (result != 0) throw Failure(uptime_last_error());
}

}  // namespace uptimectl
