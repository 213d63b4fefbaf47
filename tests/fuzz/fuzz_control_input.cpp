// Fuzz target: the input is what a peer may send the daemon of uptimectl,
// read three ways: as a control request, as the answer a client reads, and
// as the monitors file an apply request carries. None may crash, and a
// monitors file read without errors must hold only what the engine keeps.
// A request given the directory member still reads, and names it; the
// escaped forms of any text for the terminal hold no control character.
#include <cstdint>
#include <string_view>
#include <vector>

#include "control/protocol.h"
#include "fuzz_support.h"
#include "monitors_file/monitor_file.h"
#include "output/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    std::string error;
    if (const std::optional<uptimectl::Request> request = uptimectl::parse_request(text, error)) {
        if (request->command.empty()) ue_fuzz::fail("a request without a command was taken");
        (void)request->string_arg("id");
        (void)request->int_arg("limit", 0);
        (void)request->real_arg("latency", 0.0);
        (void)request->bool_arg("all");
        // The texts the client sends start with their object, as request_text writes them.
        const uptimectl::DirectoryIdentity directory{1, 2, std::string(text.substr(0, 8))};
        std::string again_error;
        const std::optional<uptimectl::Request> again =
            uptimectl::parse_request(uptimectl::with_directory(text, directory), again_error);
        if (text.front() == '{' &&
            (!again || again->directory != directory || again->command != request->command))
            ue_fuzz::fail("a request with the directory member reads otherwise");
    } else if (error.empty()) {
        ue_fuzz::fail("a refused request without a reason");
    }
    const uptimectl::Answer answer = uptimectl::parse_answer(text);
    if (!answer.ok && answer.error.empty() && answer.result == nullptr && answer.doc == nullptr)
        ue_fuzz::fail("an unreadable answer without a reason");

    for (const std::string &shown :
         {uptimectl::escape_for_terminal(text), uptimectl::escape_for_terminal_keeping_backslashes(text)})
        for (const unsigned char c : shown)
            if (c < 0x20 || c == 0x7f) ue_fuzz::fail("a control character left in text for the terminal");

    std::vector<uptimectl::FileError> errors;
    const uptimectl::MonitorFile file = uptimectl::parse_monitor_file(text, errors);
    if (errors.empty()) {
        if (file.monitors.size() > uptimectl::MAX_MONITORS) ue_fuzz::fail("too many monitors accepted");
        for (const uptimectl::FileMonitor &m : file.monitors) {
            if (m.name.empty() || m.name.size() > uptimectl::MAX_NAME_BYTES)
                ue_fuzz::fail("a bad name accepted");
            if (m.target.empty() || m.target.size() > uptimectl::MAX_TARGET_BYTES)
                ue_fuzz::fail("a bad target accepted");
            if (m.interval_sec < uptimectl::MIN_INTERVAL_SEC) ue_fuzz::fail("a short interval accepted");
        }
    }
    return 0;
}
