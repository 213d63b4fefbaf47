// Each monitor's check options beside the table: a slot per record of
// s_monitors, kept in step with it (moved on a delete, set by a batch's
// commit, cleared at start and for a slot beyond the count). The options
// themselves are parsed and written by checks/check_options; here they are
// only held, so that the table, a batch, the files and the views can carry
// them without knowing their keys.
#ifndef UPTIME_CORE_MONITOR_OPTIONS_H
#define UPTIME_CORE_MONITOR_OPTIONS_H

#include <memory>
#include <string>

#include "core/state.h"

namespace ue {

struct CheckOptions;  // checks/check_options.h

// One monitor's options as set or loaded. Never changed once made: a check
// copies the pointer under s_mutex and reads the options without it, while
// a new set replaces the pointer.
struct MonitorOptions {
    // What the probes use; null when the stored options do not validate.
    std::shared_ptr<const CheckOptions> parsed;
    // Compact JSON objects: with header values in clear (what monitors.json
    // keeps and the engine sends), and with them as "<secret>" (what views
    // show). For options that do not validate, the stored member as it was.
    std::string clear_json;
    std::string masked_json;
    // Empty when the options are valid; else why the stored member is not.
    std::string error;
};
using OptionsRef = std::shared_ptr<const MonitorOptions>;

// Null for a monitor without options. Touched only with s_mutex held.
extern OptionsRef s_options[MAX_MONITORS];

// Drops the options of every slot (at start and stop).
void clear_monitor_options() noexcept;
// Moves the options of the slots after index one down and clears the last,
// as a delete moves the records.
void remove_monitor_options(int index, int count) noexcept;

}  // namespace ue

#endif  // UPTIME_CORE_MONITOR_OPTIONS_H
