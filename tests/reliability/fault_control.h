// The controls of the fault-injection preload (faultinject.c), found at run
// time: a test program runs with the preload or without it, and skips what
// needs it when it is absent.
#ifndef UPTIME_TESTS_RELIABILITY_FAULT_CONTROL_H
#define UPTIME_TESTS_RELIABILITY_FAULT_CONTROL_H

#include <dlfcn.h>

#include <sstream>
#include <string>
#include <vector>

namespace ue_test {

struct FaultControl {
    void (*arm)(const char *dir, const char *ops, long nth, int err) = nullptr;
    long (*count)() = nullptr;
    const char *(*fired)() = nullptr;
    const char *(*log)() = nullptr;
    void (*hold)(const char *path) = nullptr;
    int (*wait_held)(int seconds) = nullptr;
    void (*release)() = nullptr;
    void (*random_source)(const char *path) = nullptr;

    bool loaded() const { return arm != nullptr; }
};

template <typename Function>
void find_control(Function &function, const char *name) {
    function = reinterpret_cast<Function>(dlsym(RTLD_DEFAULT, name));
}

inline FaultControl find_fault_control() {
    FaultControl c;
    find_control(c.arm, "ue_fault_arm");
    find_control(c.count, "ue_fault_count");
    find_control(c.fired, "ue_fault_fired");
    find_control(c.log, "ue_fault_log");
    find_control(c.hold, "ue_fault_hold");
    find_control(c.wait_held, "ue_fault_wait_held");
    find_control(c.release, "ue_fault_release");
    find_control(c.random_source, "ue_fault_random_source");
    return c;
}

// One line of the log: "op path", or "rename from to" (path the source,
// other the target).
struct Operation {
    std::string op, path, other;
};

inline std::vector<Operation> parse_log(const std::string &log) {
    std::vector<Operation> ops;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        Operation o;
        words >> o.op >> o.path >> o.other;
        ops.push_back(o);
    }
    return ops;
}

}  // namespace ue_test

#endif  // UPTIME_TESTS_RELIABILITY_FAULT_CONTROL_H
