// Saving only what changed: a host whose command only reads leaves every
// file as it found it. The stop that does the same lives with the other
// stop in engine.cpp.
#include "core/state.h"
#include "storage/batch.h"
#include "storage/storage.h"

using namespace ue;

extern "C" UPTIME_API int uptime_save_changed(void) UPTIME_NOEXCEPT {
    if (!started_or_fail()) return -1;
    EngineLock lock;
    save_changed_files();
    return 0;
}
