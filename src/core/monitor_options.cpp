// The side table of check options (see monitor_options.h).
#include "core/monitor_options.h"

#include <utility>

namespace ue {

OptionsRef s_options[MAX_MONITORS];

void clear_monitor_options() noexcept {
    for (OptionsRef &slot : s_options) slot.reset();
}

void remove_monitor_options(int index, int count) noexcept {
    for (int i = index; i + 1 < count; i++) s_options[i] = std::move(s_options[i + 1]);
    if (count > 0) s_options[count - 1].reset();
}

}  // namespace ue
