// The exported calls that open, commit and abort a batch of table changes
// (storage/batch.h holds the batch itself).
#include "storage/batch.h"
#include "core/state.h"

using namespace ue;

extern "C" UPTIME_API int uptime_batch_begin(void) UPTIME_NOEXCEPT {
    if (!started_or_fail()) return -1;
    EngineLock lock;
    return batch_begin();
}

extern "C" UPTIME_API int uptime_batch_commit(void) UPTIME_NOEXCEPT {
    if (!started_or_fail()) return -1;
    EngineLock lock;
    return batch_commit();
}

extern "C" UPTIME_API int uptime_batch_abort(void) UPTIME_NOEXCEPT {
    if (!started_or_fail()) return -1;
    EngineLock lock;
    return batch_abort();
}
