// What a supervisor and its shard workers say to each other over the
// stream socket between them: one JSON object per line, names and targets
// carried as their raw bytes.
//
//   to the worker:   {"names": [...]}   the monitors of the file it keeps;
//                    "reload": true     and apply the file again with them
//   to the supervisor:
//                    {"alive": true}    sent every WORKER_TICK, so that a
//                                       worker that stops answering is seen
//                    {"table": [...]}   its monitors, after each change
//                    {"result": {...}}  a check that returned
#ifndef UPTIMECTL_CONTROL_WORKER_CHANNEL_H
#define UPTIMECTL_CONTROL_WORKER_CHANNEL_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/view_parser.h"

namespace uptimectl {

// How often a worker says it is alive, and how long its silence may last
// before the supervisor takes it for stuck.
inline constexpr std::chrono::milliseconds WORKER_TICK{250};
inline constexpr std::chrono::milliseconds WORKER_DEADLINE{2000};
// The silence allowed from a worker's start to its first word: loading its
// engine comes first, and a loaded machine may take its time with that.
inline constexpr std::chrono::milliseconds WORKER_START_DEADLINE{10'000};

// A returned check as the worker saw it.
struct WorkerResult {
    std::string id;
    std::string name;
    int32_t status = 0;
    double latency_ms = 0.0;
    int64_t time = 0;  // Unix seconds
    std::string reason;
    std::string reason_text;
};

std::string alive_message();
std::string result_message(const WorkerResult &result);
std::string table_message(const std::vector<MonitorInfo> &table);
std::string names_message(const std::vector<std::string> &names, bool reload);

struct WorkerMessage {
    enum class Kind { alive, result, table, names };
    Kind kind = Kind::alive;
    WorkerResult result;
    std::vector<MonitorInfo> table;
    std::vector<std::string> names;
    bool reload = false;
};

// One line's message; nothing for a line that is none of them.
std::optional<WorkerMessage> parse_worker_message(std::string_view line);

// Cuts a byte stream into lines.
class LineBuffer {
public:
    // The longest line taken; a longer one is dropped whole.
    static constexpr std::size_t MAX_LINE = 16u << 20;
    void feed(const char *data, std::size_t size);
    // The next whole line, without its newline.
    std::optional<std::string> next();

private:
    std::string pending_;
    std::size_t start_ = 0;
    bool dropping_ = false;
};

}  // namespace uptimectl

#endif  // UPTIMECTL_CONTROL_WORKER_CHANNEL_H
