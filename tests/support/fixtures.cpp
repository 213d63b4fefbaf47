/*
 * Gives each test a private directory and runs the engine in it through the engine's C interface.
 * The directory is a member of the fixture, so it exists before SetUp starts the engine and goes
 * only after TearDown has stopped it. The read helpers turn a missing path into an empty or false
 * result.
 */
#include "support/fixtures.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "uptime_engine.h"

namespace ue_test {

TempDir::TempDir() {
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/uptime-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable, null-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    // The error_code overloads keep filesystem errors from throwing out of the destructor, which
    // would end the process.
    std::error_code ec;
    // Tests may leave read-only directories behind; make them removable first.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::string &path, const std::string &contents) {
    // A failed open goes unreported, and the parent directory must already exist.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

bool path_exists(const std::string &path) {
    struct stat st {};
    // lstat does not follow links, so a dangling symlink counts as existing; is_directory follows
    // them.
    return lstat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> list_dir(const std::string &path) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(path, ec))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

void EngineTest::SetUp() {
    ASSERT_EQ(uptime_engine_init(dir_.path().c_str()), 0);
}

void EngineTest::TearDown() {
    uptime_engine_cleanup();
}

std::string EngineTest::add_monitor(const std::string &name, int32_t type, const std::string &target,
                                    int32_t interval) {
    char id[UPTIME_ID_BUFFER_SIZE] = {};
    EXPECT_EQ(uptime_monitor_add(name.c_str(), type, target.c_str(), interval, id), 0) << uptime_last_error();
    return id;
}

void EngineTest::restart() {
    uptime_engine_cleanup();
    // A failed ASSERT returns only from this helper; the calling test goes on.
    ASSERT_EQ(uptime_engine_init(dir_.path().c_str()), 0);
}

}  // namespace ue_test
