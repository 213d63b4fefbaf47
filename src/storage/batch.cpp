// Batches of table changes written once (see batch.h).
//
// The changes wait in a list of rows beside the table, which stays as it
// was, so every other call sees the old table whole until the commit. The
// commit writes the heartbeat and reasons files of the added monitors, then
// monitors.json, and changes the table only when all of that reached the
// disk: a process killed at any moment leaves the old table or the new one
// on disk, and a commit that fails leaves the old one in memory too.
#include "storage/batch.h"

#include <cstring>
#include <ctime>
#include <utility>

#include "core/monitor_id.h"
#include "core/monitor_options.h"
#include "core/monitor_table.h"
#include "core/state.h"
#include "core/text.h"
#include "storage/storage.h"

namespace ue {

namespace {

// A monitor of the table as the batch will leave it: one of the table's
// (live_index) with its settings as the batch set them, or a new one (-1).
struct Row {
    char id[ID_SIZE];
    char name[NAME_SIZE];
    int32_t type;
    char target[TARGET_SIZE];
    int32_t interval_sec;
    int64_t created_at;
    int32_t live_index;
    DatStamp dat_stamp, reason_stamp;  // a new monitor's files, once the commit wrote them
};

bool s_open = false;
bool s_changed = false;
Row s_rows[MAX_MONITORS];
int32_t s_row_count = 0;
// Each row's check options as the batch leaves them, slot for slot with
// s_rows (apart from it, as rows are moved as bytes).
OptionsRef s_row_options[MAX_MONITORS];
// A new monitor's record while the commit writes its files: a record fresh
// from an add, as the table will hold it.
Monitor s_new_record;

int find_row(const char *id) noexcept {
    for (int i = 0; i < s_row_count; i++)
        if (std::strcmp(s_rows[i].id, id) == 0) return i;
    return -1;
}

int find_row_or_fail(const char *id) noexcept {
    const int index = find_row(id);
    if (index < 0) set_last_error(MSG_MONITOR_NOT_FOUND);
    return index;
}

// Copies the settings of the record, which set_monitor_settings filled, into the row.
void take_settings(Row &row, const Monitor &from) noexcept {
    std::memcpy(row.name, from.name, sizeof row.name);
    row.type = from.type;
    std::memcpy(row.target, from.target, sizeof row.target);
    row.interval_sec = from.interval_sec;
}

void give_settings(Monitor &to, const Row &row) noexcept {
    std::memcpy(to.name, row.name, sizeof to.name);
    to.type = row.type;
    std::memcpy(to.target, row.target, sizeof to.target);
    to.interval_sec = row.interval_sec;
}

// s_new_record as the add of the row made it: pending, no history.
void fill_new_record(const Row &row) noexcept {
    std::memset(&s_new_record, 0, sizeof s_new_record);
    std::memcpy(s_new_record.id, row.id, sizeof row.id);
    give_settings(s_new_record, row);
    s_new_record.status = STATUS_PENDING;
    s_new_record.created_at = row.created_at;
}

MonitorRow file_row(int index) noexcept {
    const Row &row = s_rows[index];
    MonitorRow out{};
    if (row.live_index >= 0)
        out = monitor_row(row.live_index);
    else
        out = MonitorRow{row.id, nullptr, 0, nullptr, 0, STATUS_PENDING, 0.0, 0, row.created_at, nullptr, 0};
    out.name = row.name;
    out.type = row.type;
    out.target = row.target;
    out.interval_sec = row.interval_sec;
    out.options = s_row_options[index].get();
    return out;
}

// Writes what the batch changes: each new monitor's two files, then
// monitors.json. False at the first write that fails; the table is untouched
// either way, and files already written for monitors that the old table does
// not name are only spare directories under data/.
bool write_batch() noexcept {
    for (int i = 0; i < s_row_count; i++) {
        Row &row = s_rows[i];
        if (row.live_index >= 0) continue;
        fill_new_record(row);
        if (!save_monitor_dat(s_new_record)) return false;
        row.dat_stamp = s_new_record.dat_stamp;
        row.reason_stamp = s_new_record.reason_stamp;
    }
    MonitorRow rows[MAX_MONITORS];
    for (int i = 0; i < s_row_count; i++) rows[i] = file_row(i);
    return save_monitor_rows(rows, s_row_count);
}

// Makes the table what the rows say. The table's own rows keep their order,
// so each record moves only toward the front, and the new ones follow.
void apply_batch() noexcept {
    for (int i = 0; i < s_row_count; i++) {
        const Row &row = s_rows[i];
        Monitor &slot = s_monitors[i];
        if (row.live_index >= 0) {
            if (row.live_index != i) std::memmove(&slot, &s_monitors[row.live_index], sizeof slot);
        } else {
            fill_new_record(row);
            std::memcpy(&slot, &s_new_record, sizeof slot);
            slot.dat_stamp = row.dat_stamp;
            slot.reason_stamp = row.reason_stamp;
        }
        give_settings(slot, row);
    }
    for (int i = 0; i < s_row_count; i++) s_options[i] = s_row_options[i];
    for (int i = s_row_count; i < s_monitor_count; i++) s_options[i].reset();
    s_monitor_count = s_row_count;
}

// With s_mutex held: true when a batch is open, else false with MSG_NO_BATCH.
bool batch_still_open() noexcept {
    if (s_open) return true;
    set_last_error(MSG_NO_BATCH);
    return false;
}

}  // namespace

bool started_or_fail() noexcept {
    if (engine_started()) return true;
    set_last_error(MSG_NOT_INITIALIZED);
    return false;
}

bool batch_open() noexcept {
    return s_open;
}

void batch_discard() noexcept {
    s_open = false;
    s_changed = false;
    for (int i = 0; i < s_row_count; i++) s_row_options[i].reset();
    s_row_count = 0;
}

int batch_add(const char *name, int32_t type, const char *target, int32_t interval_sec,
              char *out_id) noexcept {
    if (s_row_count >= MAX_MONITORS) {
        set_last_error(MSG_CAPACITY_REACHED);
        return -1;
    }
    // Fresh against the table and against the batch's own new monitors.
    do generate_monitor_id(s_new_record);
    while (find_row(s_new_record.id) >= 0);
    set_monitor_settings(s_new_record, name, type, target, interval_sec);
    Row &row = s_rows[s_row_count];
    std::memset(&row, 0, sizeof row);
    std::memcpy(row.id, s_new_record.id, sizeof row.id);
    take_settings(row, s_new_record);
    row.created_at = static_cast<int64_t>(std::time(nullptr));
    row.live_index = -1;
    s_row_options[s_row_count].reset();
    if (out_id != nullptr) std::memcpy(out_id, row.id, ID_SIZE);
    s_row_count++;
    s_changed = true;
    return 0;
}

int batch_update(const char *id, const char *name, int32_t type, const char *target,
                 int32_t interval_sec) noexcept {
    const int index = find_row_or_fail(id);
    if (index < 0) return -1;
    set_monitor_settings(s_new_record, name, type, target, interval_sec);
    take_settings(s_rows[index], s_new_record);
    s_changed = true;
    return 0;
}

int batch_find(const char *id, int32_t &type, OptionsRef &options) noexcept {
    const int index = find_row_or_fail(id);
    if (index < 0) return -1;
    type = s_rows[index].type;
    options = s_row_options[index];
    return 0;
}

void batch_set_options(const char *id, OptionsRef options) noexcept {
    const int index = find_row(id);
    if (index < 0) return;
    s_row_options[index] = std::move(options);
    s_changed = true;
}

int batch_delete(const char *id) noexcept {
    const int index = find_row_or_fail(id);
    if (index < 0) return -1;
    std::memmove(&s_rows[index], &s_rows[index + 1],
                 sizeof(Row) * static_cast<std::size_t>(s_row_count - index - 1));
    for (int i = index; i + 1 < s_row_count; i++) s_row_options[i] = std::move(s_row_options[i + 1]);
    s_row_options[s_row_count - 1].reset();
    s_row_count--;
    s_changed = true;
    return 0;
}

int batch_begin() noexcept {
    if (s_open) {
        set_last_error(MSG_BATCH_OPEN);
        return -1;
    }
    for (int i = 0; i < s_monitor_count; i++) {
        Row &row = s_rows[i];
        std::memset(&row, 0, sizeof row);
        std::memcpy(row.id, s_monitors[i].id, sizeof row.id);
        take_settings(row, s_monitors[i]);
        row.created_at = s_monitors[i].created_at;
        row.live_index = i;
        s_row_options[i] = s_options[i];
    }
    s_row_count = s_monitor_count;
    s_changed = false;
    s_open = true;
    return 0;
}

int batch_commit() noexcept {
    if (!batch_still_open()) return -1;
    const bool written = !s_changed || write_batch();
    if (written) {
        apply_batch();
        if (s_changed) note_table_written(true);
    }
    batch_discard();
    if (!written) {
        set_last_error(MSG_BATCH_NOT_WRITTEN);
        return -1;
    }
    return 0;
}

int batch_abort() noexcept {
    if (!batch_still_open()) return -1;
    batch_discard();
    return 0;
}

}  // namespace ue
