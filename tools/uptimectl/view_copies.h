// Copies of the engine's JSON views for threads that share them. The engine
// keeps each view's text in one buffer that the next call of that view
// overwrites, so every call and its copy run under one mutex of the host's
// own; no caller holds anything of the engine once it has its copy.
#ifndef UPTIMECTL_VIEW_COPIES_H
#define UPTIMECTL_VIEW_COPIES_H

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace uptimectl {

class ViewCopies {
public:
    // The monitors view, unchanged.
    std::string monitors_json();
    // The heartbeats view of one monitor, unchanged; nothing when no monitor
    // has that id (the engine answers "[]" for an unknown id as for a
    // monitor without heartbeats, so the monitors view tells them apart).
    std::optional<std::string> heartbeats_json(const std::string &id, int32_t limit);

private:
    std::mutex mutex_;
};

}  // namespace uptimectl

#endif  // UPTIMECTL_VIEW_COPIES_H
