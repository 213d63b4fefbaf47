// Shared by the fuzz targets: one scratch storage directory per process
// (on a memory file system where there is one, so the engine's writes cost
// little), emptied before each input, and the round of calls every file
// target ends with.
#ifndef UPTIME_TESTS_FUZZ_FUZZ_SUPPORT_H
#define UPTIME_TESTS_FUZZ_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace ue_fuzz {

// Stops the process with a message: the fuzzer records the input as a crash.
[[noreturn]] void fail(const char *what, const std::string &detail = "");

// The directory, made on first use and removed at exit.
const std::string &storage_dir();
// Removes everything under the directory and webhook URL a previous input
// left in memory, so each input starts from the same state.
void reset_storage();
// Writes a file under the directory, making the directories along its path.
void write_storage_file(const std::string &relative, const uint8_t *data, std::size_t size);

// Holds the tables the engine reports: the list view and each monitor's
// heartbeats view, in table order.
struct EngineViews {
    std::string list;
    std::string heartbeats;
    bool operator==(const EngineViews &) const = default;
};
// Reads both views for every monitor of the started engine (ids from the table).
EngineViews read_views();
// Fails unless the started engine's table keeps the bounds every reader relies on.
void check_table_bounds();

// Starts the engine on the directory, reads both views, saves, stops, starts
// again and checks that the second start reports what the first did and
// holds the same webhook URL.
void start_save_restart_round();

}  // namespace ue_fuzz

#endif  // UPTIME_TESTS_FUZZ_FUZZ_SUPPORT_H
