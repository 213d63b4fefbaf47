// Saving and stopping that write only what changed: a host whose command
// only reads leaves every file as it found it.
#include "core/batch.h"
#include "core/state.h"
#include "storage/storage.h"

using namespace ue;

extern "C" UPTIME_API int uptime_save_changed(void) UPTIME_NOEXCEPT {
    if (!started_or_fail()) return -1;
    EngineLock lock;
    save_changed_files();
    return 0;
}

extern "C" UPTIME_API void uptime_engine_cleanup_changed(void) UPTIME_NOEXCEPT {
    stop_engine(true);
}
