// Directory creation along a path, and the storage directory's own path.
#include <sys/stat.h>

#include <string>

#include "core/state.h"
#include "storage/storage.h"
#include "storage_support.h"

using namespace ue_test;

namespace {

// n components of 99 bytes, each followed by a slash.
std::string components(int n, char c) {
    std::string path;
    // Names of 99 bytes stay below the usual 255-byte limit for one name, so long paths can really
    // be created; six components give 600 bytes.
    for (int i = 0; i < n; i++) path += std::string(99, c) + "/";
    return path;
}

TEST(EnsureDirTest, CreatesEachMissingDirectoryAlongThePath) {
    TempDir dir;
    ue::ensure_dir(dir.file("a/b/c").c_str());
    EXPECT_TRUE(is_directory(dir.file("a/b/c")));
    ue::ensure_dir(dir.file("a/b/c").c_str());  // all there already: nothing changes
    EXPECT_EQ(list_dir(dir.file("a/b")), std::vector<std::string>{"c"});

    // Neither the doubled slash nor the trailing one adds a directory of its own.
    ue::ensure_dir(dir.file("x//y/").c_str());
    EXPECT_TRUE(is_directory(dir.file("x/y")));

    ue::ensure_dir(dir.file("p\\q").c_str());  // a backslash separates too
    EXPECT_TRUE(is_directory(dir.file("p")));
    // To the file system the backslash is an ordinary character, so this is a second directory
    // beside p, not a q inside it.
    EXPECT_TRUE(is_directory(dir.file("p\\q")));

    write_file(dir.file("f"), "file");
    ue::ensure_dir(dir.file("f/g").c_str());  // a prefix that is a file stops nothing but itself
    EXPECT_EQ(read_file(dir.file("f")), "file");
}

TEST(EnsureDirTest, OnlyTheFirst1023BytesAreCreated) {
    TempDir dir;
    // A first component sized so that the cut falls 50 bytes into a later one.
    std::string prefix = dir.path() + "/";
    // The later components must start at a position ending in 73, so that one starts at 973 and
    // the cut at 1023 keeps 50 of its bytes. With a 20-byte prefix, 953 % 100 + 99 gives 152;
    // adding the slash, the components start at 173 and the ninth at 973. A prefix over 973 bytes
    // gives an empty name, which the next line reports, and avoids an unsigned subtraction that
    // would wrap.
    std::string first(prefix.size() <= 973 ? (973 - prefix.size()) % 100 + 99 : 0, 'p');
    ASSERT_FALSE(first.empty());
    std::string path = prefix + first + "/" + components(11, 'd');
    std::string kept = path.substr(0, 1023);
    ASSERT_NE(kept.back(), '/');
    ue::ensure_dir(path.c_str());
    EXPECT_TRUE(is_directory(kept));
    EXPECT_FALSE(path_exists(kept + "d")) << "the component is cut at byte 1023";
    // A single entry in the parent rules out a longer name made beside the cut one.
    EXPECT_EQ(list_dir(kept.substr(0, kept.rfind('/'))).size(), 1u);
}

TEST(StorageDirTest, LongDirectoryIsCutTo511Bytes) {
    TempDir dir;
    std::string path = dir.path() + "/" + components(6, 's');
    ASSERT_GT(path.size(), 511u);
    const std::string kept = path.substr(0, 511);
    ASSERT_EQ(uptime_engine_init(path.c_str()), 0);
    EXPECT_EQ(ue::s_storage_dir, kept);
    EXPECT_TRUE(is_directory(kept + "/data"));
    char id[UPTIME_ID_BUFFER_SIZE];
    ASSERT_EQ(uptime_monitor_add("m", 0, "t", 60, id), 0);
    uptime_engine_cleanup();
    // Finding the files here shows that later paths are built from the cut directory, not from the
    // path given to init.
    EXPECT_TRUE(path_exists(kept + "/monitors.json"));
    EXPECT_TRUE(path_exists(kept + "/data/" + id + "/heartbeats.dat"));
}

mode_t mode_of(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray one
    // would fail the comparison.
    return st.st_mode & 07777;
}

// Sets the process's umask for a scope.
class ScopedUmask {
public:
    // umask returns the mask it replaces, so one call both sets the new mask and yields the one to
    // restore. The mask belongs to the whole process; the destructor puts it back even when a
    // failed ASSERT leaves the test early.
    explicit ScopedUmask(mode_t mask) : saved_(umask(mask)) {}
    ~ScopedUmask() { umask(saved_); }

private:
    mode_t saved_;
};

TEST(StorageModeTest, UnderAnOpenUmaskTheDirectoriesAre0750AndTheFiles0640) {
    TempDir dir;
    const std::string storage = dir.file("parent/storage");
    {
        // With a mask of 0 no requested bit is taken away. Under 022, a directory requested as
        // 0777 would also show 0755 and hide the difference.
        ScopedUmask open_umask(0);
        ASSERT_EQ(uptime_engine_init(storage.c_str()), 0);
        char id[UPTIME_ID_BUFFER_SIZE];
        ASSERT_EQ(uptime_monitor_add("m", 0, "t", 60, id), 0);
        ASSERT_EQ(uptime_heartbeat_record(id, 1, 1700000000, 5.0), 0);
        ASSERT_EQ(uptime_set_webhook_url("http://127.0.0.1:9/hook"), 0);
        ASSERT_EQ(uptime_save_state(), 0);
        uptime_engine_cleanup();
        EXPECT_EQ(mode_of(dir.file("parent")), 0755u) << "a parent is made as before";
        EXPECT_EQ(mode_of(storage), 0750u);
        EXPECT_EQ(mode_of(storage + "/data"), 0750u);
        EXPECT_EQ(mode_of(storage + "/data/" + id), 0750u);
        for (const std::string &file : {storage + "/monitors.json", storage + "/config.json",
                                        storage + "/data/" + id + "/heartbeats.dat"})
            EXPECT_EQ(mode_of(file), 0640u) << file;
    }
}

}  // namespace
