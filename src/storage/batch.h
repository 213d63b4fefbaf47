// A batch of table changes: while one is open, add, update and delete go
// into it instead of the table and write nothing; its commit writes each
// file once and only then changes the table. Every function runs with
// s_mutex held by the caller.
#ifndef UPTIME_STORAGE_BATCH_H
#define UPTIME_STORAGE_BATCH_H

#include <cstdint>

#include "core/monitor_options.h"

namespace ue {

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
// The type and check options the batch gives the monitor with this id; -1
// with MSG_MONITOR_NOT_FOUND when the batch has no such monitor, type and
// options untouched.
int batch_find(const char *id, int32_t &type, OptionsRef &options) noexcept;
// Replaces the check options the batch gives the monitor with this id (one
// batch_find found); they reach the table and monitors.json at the commit.
void batch_set_options(const char *id, OptionsRef options) noexcept;

// Opens a batch of the table as it is; fails with MSG_BATCH_OPEN when one is
// open already.
int batch_begin() noexcept;
// Writes the open batch's changes and only then makes the table what they
// say; fails with MSG_NO_BATCH when none is open, or MSG_BATCH_NOT_WRITTEN
// (table untouched) when a write failed. The batch is closed either way.
int batch_commit() noexcept;
// Forgets the open batch; fails with MSG_NO_BATCH when none is open.
int batch_abort() noexcept;

}  // namespace ue

#endif  // UPTIME_STORAGE_BATCH_H
