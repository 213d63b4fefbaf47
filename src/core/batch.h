// A batch of table changes: while one is open, add, update and delete go
// into it instead of the table and write nothing; its commit writes each
// file once and only then changes the table. Every function runs with
// s_mutex held by the caller.
#ifndef UPTIME_CORE_BATCH_H
#define UPTIME_CORE_BATCH_H

#include <cstdint>

namespace ue {

// Stops the engine as uptime_engine_cleanup does, writing every file, or
// with changed_only only those save_changed_files writes. Not thread-safe.
void stop_engine(bool changed_only) noexcept;

// The opening of the calls that fail only while stopped: true when the
// engine is started, else false with MSG_NOT_INITIALIZED as the last error.
// Runs without s_mutex.
bool started_or_fail() noexcept;

// Whether a batch is open.
bool batch_open() noexcept;
// Forgets an open batch (at start and stop). Never fails.
void batch_discard() noexcept;

// The table calls inside a batch, with their checks and failures as the
// calls have them; the engine is started and name, target and id are not null.
int batch_add(const char *name, int32_t type, const char *target, int32_t interval_sec,
              char *out_id) noexcept;
int batch_update(const char *id, const char *name, int32_t type, const char *target,
                 int32_t interval_sec) noexcept;
int batch_delete(const char *id) noexcept;

}  // namespace ue

#endif  // UPTIME_CORE_BATCH_H
