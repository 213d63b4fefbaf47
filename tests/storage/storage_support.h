// Helpers for the storage tests: building heartbeat file images byte by
// byte, reading their header fields, and finding stray temporary files.
#ifndef UPTIME_TESTS_STORAGE_STORAGE_SUPPORT_H
#define UPTIME_TESTS_STORAGE_STORAGE_SUPPORT_H

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.h"
#include "uptime_engine.h"

namespace ue_test {

inline constexpr std::size_t kDatSize = 54712;
inline constexpr std::size_t kRingOffset = 24;
inline constexpr std::size_t kBucketOffset = 53272;

template <typename T>
void put_le(std::string &bytes, std::size_t offset, T value) {
    std::memcpy(&bytes[offset], &value, sizeof value);  // the test machine is little-endian, as the engine
}

template <typename T>
T get_le(const std::string &bytes, std::size_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// A whole heartbeat file with the given header and a zero ring and buckets.
inline std::string dat_image(int32_t count, int32_t head, int32_t version = 1, int32_t capacity = 4096) {
    std::string bytes(kDatSize, '\0');
    std::memcpy(&bytes[0], "VLUPTIME", 8);
    put_le(bytes, 8, version);
    put_le(bytes, 12, count);
    put_le(bytes, 16, head);
    put_le(bytes, 20, capacity);
    return bytes;
}

inline void put_heartbeat(std::string &bytes, int slot, int64_t time, uint8_t status, float latency) {
    std::size_t at = kRingOffset + 13 * static_cast<std::size_t>(slot);
    put_le(bytes, at, time);
    put_le(bytes, at + 8, status);
    put_le(bytes, at + 9, latency);
}

inline void put_bucket(std::string &bytes, int index, int64_t day, uint32_t up, uint32_t total) {
    std::size_t at = kBucketOffset + 16 * static_cast<std::size_t>(index);
    put_le(bytes, at, day);
    put_le(bytes, at + 8, up);
    put_le(bytes, at + 12, total);
}

inline std::string dat_path(const TempDir &dir, const std::string &id) {
    return dir.file("data/" + id + "/heartbeats.dat");
}

// Paths under root whose names mark a write still in flight.
inline std::vector<std::string> temp_files_under(const std::string &root) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->path().filename().string().find(".tmp.") != std::string::npos) found.push_back(it->path());
    return found;
}

// The paths in `dir` under which the file `name` there was set aside at a
// start ("<name>.unreadable.<unix time>", perhaps with ".<n>").
inline std::vector<std::string> set_aside(const std::string &dir, const std::string &name) {
    static const std::regex suffix(R"(\.unreadable\.[0-9]+(\.[0-9]+)?)");
    std::vector<std::string> found;
    for (const std::string &entry : list_dir(dir))
        if (entry.rfind(name, 0) == 0 && std::regex_match(entry.substr(name.size()), suffix))
            found.push_back(dir + "/" + entry);
    return found;
}

// The golden file of this name, kept beside the tests.
inline std::string golden(const std::string &name) {
    return read_file(std::string(UPTIME_TEST_SOURCE_DIR) + "/storage/golden/" + name);
}

// A fresh directory in which each test lays out files before it starts the
// engine; the engine is stopped afterwards if a test started it.
// Ends the test program, failed, when the scope it guards lasts past
// `limit`: a start that blocks on a FIFO or reads a file without end then
// fails in seconds, not at CTest's limit, and says where it stuck.
class Deadline {
public:
    Deadline(std::chrono::seconds limit, std::string what)
        : what_(std::move(what)), watch_([this, limit] {
              std::unique_lock lock(mutex_);
              if (ended_.wait_for(lock, limit, [this] { return done_; })) return;
              std::fprintf(stderr, "%s: still running after %lld s; stopping the test program\n",
                           what_.c_str(), static_cast<long long>(limit.count()));
              std::fflush(stderr);
              std::_Exit(EXIT_FAILURE);
          }) {}
    ~Deadline() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        ended_.notify_all();
        watch_.join();
    }
    Deadline(const Deadline &) = delete;
    Deadline &operator=(const Deadline &) = delete;

private:
    std::string what_;
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    std::thread watch_;  // last: starts once the rest is made
};

class StorageTest : public ::testing::Test {
protected:
    void start() { ASSERT_EQ(uptime_engine_init(dir_.path().c_str()), 0); }
    void TearDown() override { uptime_engine_cleanup(); }
    void put(const std::string &relative, const std::string &contents) {
        std::filesystem::create_directories(std::filesystem::path(dir_.file(relative)).parent_path());
        write_file(dir_.file(relative), contents);
    }
    TempDir dir_;
};

}  // namespace ue_test

#endif  // UPTIME_TESTS_STORAGE_STORAGE_SUPPORT_H
