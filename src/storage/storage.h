// The engine's files under the storage directory: the directory itself,
// config.json (the webhook URL), monitors.json (the monitor table) and one
// data/<id>/heartbeats.dat per monitor (its history).
//
// Every operation runs with s_mutex held by the caller and reports nothing.
// Each file is written whole through a temporary file and a rename, so a
// write that cannot happen, or a process killed while it writes, leaves the
// previous file exactly as it was. The one exception is a check's update of
// a heartbeat file that the engine itself wrote last: its few changed bytes
// go into the file in place, the header last, so a process killed in between
// leaves a file that loads with every earlier result. At start, a file that
// is there but cannot be loaded (not a regular file, unreadable, not the
// format) is renamed to "<name>.unreadable.<unix time>" and then counts as
// absent, so no later write replaces it; a directory at a file's name stays
// where it is.
#ifndef UPTIME_STORAGE_STORAGE_H
#define UPTIME_STORAGE_STORAGE_H

#include "core/monitor_options.h"
#include "core/state.h"

namespace ue {

// Creates each directory along path that does not exist yet, at every '/'
// or '\' after the first byte (mode 0755 as reduced by the umask) and then
// the whole path (mode 0750, which no umask widens); only the first 1023
// bytes of a longer path count. Failures are ignored.
void ensure_dir(const char *path) noexcept;

// Removes the temporary files of writers that are gone (killed while they
// wrote) from the storage directory and from every directory under data/;
// a live writer's, in this process or another, stays. Failures are ignored.
void clear_stale_temp_files() noexcept;

// Writes config.json from s_webhook_url (synced). A URL that is not UTF-8
// is not written: the previous file stays.
void save_config_file() noexcept;
// Sets s_webhook_url from config.json when the file is strict JSON with an
// object root whose first "webhook_url" member is a string. Any other file
// is set aside.
void load_config_file() noexcept;

// Writes every monitor's heartbeat file, then monitors.json (synced).
void save_monitors_file() noexcept;
// Writes monitors.json alone (synced), for a change of the table that leaves
// every history as it is.
void save_monitors_json() noexcept;
// One element of monitors.json: a record's nine members as the file keeps
// them, pointing into the record or a table change not yet applied, and its
// check options (null for none: the object then has only the nine).
struct MonitorRow {
    const char *id, *name;
    int32_t type;
    const char *target;
    int32_t interval_sec, status;
    double last_latency_ms;
    int64_t last_check, created_at;
    const MonitorOptions *options;
    int64_t tls_cert_expiry;  // written only when not 0
};
// The row of the live record in slot index.
MonitorRow monitor_row(int index) noexcept;
// Writes monitors.json (synced) from the rows, in order. True when the whole
// table reached the file; otherwise the file keeps its previous contents.
bool save_monitor_rows(const MonitorRow *rows, int count) noexcept;
// Notes whether monitors.json now holds the live table with every result.
void note_table_written(bool written) noexcept;
// Writes config.json, each heartbeat and reasons file and monitors.json
// only where the memory holds what the file lacks: a change since the file
// was loaded whole or last written, or a write that failed.
void save_changed_files() noexcept;
// Appends the monitors of monitors.json (up to 128) to the cleared table,
// each with its history read from its heartbeat file and its "options"
// member, when it has one, kept as its compact text in s_options with an
// error of "not validated yet": the check options are parsed by the
// caller, which knows them. Elements that are not
// objects, and ids that are not a single path component ("a/b", "a\b", ".",
// ".."), are skipped and not counted. A file that is not a JSON array is
// set aside.
void load_monitors_file() noexcept;

// Rewrites the monitor's heartbeat file and then its reasons file whole from
// its record (not synced: they are written after every check), and notes in
// the record's stamps how the files look afterwards, or drops a stamp when
// its write failed. True when both files were written.
bool save_monitor_dat(Monitor &monitor) noexcept;
// The heartbeat file's part of save_monitor_dat.
bool save_heartbeats_whole(Monitor &monitor) noexcept;
// Brings the heartbeat file up to date after one result was recorded: when
// the stamp shows the file still holds exactly the record as it was before
// that result, only the changed ring slot, day bucket and header are written
// into it; otherwise, or when that update fails, the file is rewritten whole.
// Either way the file's bytes end as save_monitor_dat writes them. The
// reasons file is brought up to date the same way, next, so every heartbeat
// on disk but the one being written has its reason there too.
void save_monitor_dat_after_check(Monitor &monitor) noexcept;
// Fills the history of a record just loaded (history still zero) from its
// file. A missing or short header, a foreign magic, a capacity other than
// 4096, a count outside 0..4096 or a head outside 0..4095 leaves it empty
// and sets the file aside, as does one that is not a regular file.
void load_monitor_dat(Monitor &monitor) noexcept;

// The reasons file: rewritten whole from the record, brought up to date after
// one result (in place when its stamp allows: the one entry and, when the
// result has a text, its text slot), and read at start into a record whose
// reasons are still zero. A file that is missing leaves every reason
// unknown; one that is not a regular file, cannot be read, is short in its
// header or has another layout does too and is set aside. An entry that
// does not belong to the heartbeat in its slot reads as unknown.
bool save_monitor_reasons(Monitor &monitor) noexcept;
void save_monitor_reasons_after_check(Monitor &monitor) noexcept;
void load_monitor_reasons(Monitor &monitor) noexcept;

}  // namespace ue

#endif  // UPTIME_STORAGE_STORAGE_H
