// Test fixtures shared by every subsystem's tests: a fresh temporary
// directory per test, and an engine started in it and stopped afterwards.
#ifndef UPTIME_TESTS_SUPPORT_FIXTURES_H
#define UPTIME_TESTS_SUPPORT_FIXTURES_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ue_test {

// A directory made for one test and removed with everything in it afterwards.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &relative) const { return path_ + "/" + relative; }

private:
    std::string path_;
};

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::string &path);
// Writes a whole file, creating or truncating it.
void write_file(const std::string &path, const std::string &contents);
bool path_exists(const std::string &path);
bool is_directory(const std::string &path);
// Names in a directory, "." and ".." left out, sorted.
std::vector<std::string> list_dir(const std::string &path);

// Each test gets a fresh storage directory with the engine started in it;
// the engine is stopped after the test when it is still running.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Adds a monitor and returns its id; fails the test if the add fails.
    std::string add_monitor(const std::string &name = "m", int32_t type = 0,
                            const std::string &target = "127.0.0.1", int32_t interval = 60);
    // Stops and starts the engine again in the same directory.
    void restart();
    TempDir dir_;
};

}  // namespace ue_test

#endif  // UPTIME_TESTS_SUPPORT_FIXTURES_H
