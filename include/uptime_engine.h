/*
 * uptime-engine: an uptime-monitoring engine behind a plain C interface.
 *
 * The host starts the engine on a storage directory, adds monitors, runs a
 * check of one monitor whenever it chooses (the engine owns no thread and no
 * timer), feeds in results it measured itself, and reads JSON views and the
 * 90-day uptime. Every function is safe to call from several threads, except
 * uptime_engine_init and uptime_engine_cleanup, which the host calls from one
 * thread while no other call is under way.
 *
 * Functions with an int result return 0 on success and -1 on failure; after
 * a failure uptime_last_error() names it. No call reports a file it could not
 * write. Returned texts are owned by the engine: never free them, and copy a
 * view's text before calling the same view again.
 *
 * Between checks the engine keeps one descriptor open (close-on-exec) on each
 * of a monitor's two history files: at most two per monitor, none numbered
 * below 3 or at or above half of the process's descriptor limit. Deleting the
 * monitor and stopping the engine close them.
 */
#ifndef UPTIME_ENGINE_H
#define UPTIME_ENGINE_H

#include <stdint.h>

/* The version of this header; uptime_engine_version() gives the library's. */
#define UPTIME_ENGINE_VERSION_MAJOR 1
#define UPTIME_ENGINE_VERSION_MINOR 1
#define UPTIME_ENGINE_VERSION_PATCH 0
#define UPTIME_ENGINE_VERSION "1.1.0"

#ifdef __cplusplus
extern "C" {
#endif

/* No exception ever leaves these functions. */
#ifdef __cplusplus
#define UPTIME_NOEXCEPT noexcept
#else
#define UPTIME_NOEXCEPT
#endif

#if defined(UPTIME_ENGINE_BUILDING)
#define UPTIME_API __attribute__((visibility("default")))
#else
#define UPTIME_API
#endif

/* Probe kind of a monitor. Other codes are stored as given; they never come up. */
typedef enum MonitorType {
    HTTP = 0,     /* target: a URL, or a host that gets "http://" in front */
    TCP_PORT = 1, /* target: "host:port", or "host" for port 80 */
    DNS = 2,      /* target: a host name, resolved */
    PING = 3      /* target: a host, one echo request (name resolution as fallback) */
} MonitorType;

/* Status of a monitor or of one result. Only STATUS_UP counts as up. */
typedef enum MonitorStatus {
    STATUS_DOWN = 0,
    STATUS_UP = 1,
    STATUS_PENDING = 2 /* a new monitor before its first result */
} MonitorStatus;

/* Size of the buffer that receives a monitor id: 36 characters and a NUL. */
#define UPTIME_ID_BUFFER_SIZE 37

/* Why a result is what it is. Each code has a short text (given here in
 * quotes) that the calls below return beside it; a code marked "its text"
 * carries a text of its own, at most 63 bytes. Codes are never renumbered;
 * later versions add codes, so a host shows an unknown code as its text.
 * In the views the code appears by its name: "ok", "http_status", ... */
typedef enum UptimeReason {
    REASON_UNKNOWN = 0,            /* "reason not known": a result kept before reasons
                                      were, or whose reason was lost with its file */
    REASON_OK = 1,                 /* "ok": the probe succeeded */
    REASON_RECORDED = 2,           /* "recorded by the host": uptime_heartbeat_record */
    REASON_HTTP_STATUS = 3,        /* "HTTP 503": the final response's code, outside 200-399 */
    REASON_CONNECTION_REFUSED = 4, /* "connection refused": nothing listens at the port */
    REASON_CONNECT_TIMEOUT = 5,    /* "no connection within 3 s": no answer to the connect */
    REASON_TIMEOUT = 6,            /* "no answer within 5 s": connected, the HTTP exchange
                                      did not finish */
    REASON_NAME_NOT_FOUND = 7,     /* "name not found": the resolver knows no address */
    REASON_TLS_ERROR = 8,          /* its text, the TLS library's ("certificate has expired") */
    REASON_PING_NO_REPLY = 9,      /* "no reply to ping": ping ran and had no answer */
    REASON_PROBE_FAILED = 10,      /* "ping could not run; name resolution decided": the
                                      status is the fallback's */
    REASON_REDIRECT_LIMIT = 11,    /* "more than 5 redirects" */
    REASON_UNREACHABLE = 12,       /* "network unreachable" or "host unreachable": no route */
    REASON_OTHER = 13              /* its text: any other failure, as the system or the
                                      transfer library names it; also a type with no probe
                                      ("no probe for this type") */
} UptimeReason;

/* Size of the buffer that receives a reason's text: 63 bytes and a NUL. */
#define UPTIME_REASON_TEXT_SIZE 64

/* The failure messages, as uptime_last_error() returns them:
 *   "Engine not initialized"
 *   "Engine not initialized or null monitor_id"
 *   "Invalid name or target"
 *   "Maximum monitors capacity reached"
 *   "Monitor not found"
 *   "Batch already under way"
 *   "No batch under way"
 *   "Batch not written"
 * A call that fails leaves its out-parameters untouched. A monitor id is
 * compared as a whole text; "" and any unknown id are "Monitor not found". */

/* Starts the engine on storage_dir (NULL or "" means "."; only its first 511
 * bytes count), creating the directory and data/ in it, and loads config.json,
 * monitors.json and each heartbeat file. The directory, data/ and each
 * data/<id>/ are made with mode 0750 and every file with 0640, whatever the
 * umask (which may only narrow them); missing parents with 0755 as reduced
 * by the umask. A file there that cannot be loaded is
 * renamed to "<name>.unreadable.<unix time>" and the engine starts as if it
 * were missing. After an unclean stop a monitor whose newest heartbeat is
 * later than its saved last check takes status, latency and check time from
 * it. Sets the last error to "". Always 0; a second call while started changes
 * nothing. Not thread-safe: call it from one thread while no other call runs. */
UPTIME_API int uptime_engine_init(const char *storage_dir) UPTIME_NOEXCEPT;
/* Writes config.json, monitors.json and every heartbeat file, and stops the
 * engine; nothing when stopped. Not thread-safe, like uptime_engine_init. */
UPTIME_API void uptime_engine_cleanup(void) UPTIME_NOEXCEPT;
/* Writes config.json, monitors.json and every heartbeat file, each whole
 * through a temporary file and a rename. Fails only with "Engine not
 * initialized"; a file that cannot be written keeps its previous content and
 * the call still returns 0. Thread-safe. */
UPTIME_API int uptime_save_state(void) UPTIME_NOEXCEPT;
/* Sets the status-change webhook URL (its first 1023 bytes) and writes
 * config.json; NULL or "" means none. A URL that is not UTF-8 is used but not
 * written (the previous file stays). Fails only with "Engine not
 * initialized". Thread-safe. */
UPTIME_API int uptime_set_webhook_url(const char *url) UPTIME_NOEXCEPT;
/* Message of the latest failure of any call on any thread: process-wide, so
 * after a failure on one thread the text may already be another thread's.
 * "" before any failure since uptime_engine_init; a constant text, never NULL.
 * Thread-safe. */
UPTIME_API const char *uptime_last_error(void) UPTIME_NOEXCEPT;

/* Adds a monitor as pending and writes monitors.json and every heartbeat
 * file. name and target may be "" and are cut to 127 and 511 bytes (never
 * inside a UTF-8 character); type is stored as given; interval_sec <= 0 means
 * 60. out_id (NULL or at least 37 bytes) receives the new id. Fails with
 * "Engine not initialized", "Invalid name or target" (name or target NULL) or
 * "Maximum monitors capacity reached" (128). Thread-safe. */
UPTIME_API int uptime_monitor_add(const char *name, int32_t type, const char *target, int32_t interval_sec,
                                  char *out_id) UPTIME_NOEXCEPT;
/* Removes the monitor and writes monitors.json and every other monitor's
 * heartbeat file; its own data/<id>/ stays on disk. Fails with "Engine not
 * initialized or null monitor_id" or "Monitor not found". Thread-safe. */
UPTIME_API int uptime_monitor_delete(const char *monitor_id) UPTIME_NOEXCEPT;

/* Records a result measured by the host: any status (the heartbeat keeps its
 * low 8 bits, the monitor's status the whole code), any time, latency kept as
 * a float in the heartbeat. Writes nothing to disk and posts no webhook.
 * Fails with "Engine not initialized or null monitor_id" or "Monitor not
 * found". Thread-safe. */
UPTIME_API int uptime_heartbeat_record(const char *monitor_id, int32_t status, int64_t time,
                                       double latency_ms) UPTIME_NOEXCEPT;
/* Share of up results, 0.0 to 100.0, over the days from 90 days before today
 * on; with no result in them, over all heartbeats held. 100.0 when there is
 * no result, the engine is stopped, monitor_id is NULL or unknown. Never
 * fails. Thread-safe. */
UPTIME_API double uptime_get_percent_90d(const char *monitor_id) UPTIME_NOEXCEPT;

/* Probes the monitor once, records the result, updates its heartbeat file
 * (in place when the file is the one the engine wrote last, else whole) and,
 * when a webhook URL is set and the new status differs from the one before the
 * check (unless that was pending), posts the webhook once before returning and
 * discards the receiver's answer. HTTP: a GET, up for 200 to 399; TCP_PORT: a
 * connect; DNS: a resolution; PING: one echo request by the system's ping,
 * exit status 0 up, 1 down, and name resolution decides otherwise; any other
 * type is down with latency 0. The probe runs without the engine's lock, so
 * checks run in parallel; a monitor deleted meanwhile still gets its result in
 * out_status and out_latency_ms (either may be NULL) but no heartbeat. Fails
 * with "Engine not initialized or null monitor_id" or "Monitor not found".
 * Thread-safe. */
UPTIME_API int uptime_check_now(const char *monitor_id, int32_t *out_status,
                                double *out_latency_ms) UPTIME_NOEXCEPT;

/* The two views return a text that stays valid until the next call of the
 * same view from any thread: a host that calls one view from several threads
 * serialises "call and copy" itself. They never fail. "[]" stands for an
 * empty answer and also for a table the view cannot write: a text that is not
 * UTF-8, or a NaN or infinite latency, anywhere in it. A text longer than
 * 524287 bytes is cut there (and is then no complete JSON). */

/* JSON array of all monitors in table order, each with id, name, type,
 * type_name, target, interval_sec, status, latency_ms, last_check and
 * uptime_90d. "[]" when stopped. Thread-safe in the sense above. */
UPTIME_API const char *uptime_monitors_list_json(void) UPTIME_NOEXCEPT;
/* JSON array of the newest `limit` heartbeats (all when limit <= 0), oldest
 * first, each with time, status and latency_ms. "[]" when stopped, monitor_id
 * is NULL or unknown, or there is none. Thread-safe in the sense above. */
UPTIME_API const char *uptime_get_heartbeats_json(const char *monitor_id, int32_t limit) UPTIME_NOEXCEPT;

/* Calls added in version 1.1. They follow the rules above; none changes what
 * the calls above do, write or return. */

/* The library's version, "1.1.0": a constant text, never NULL. Callable at
 * any time, started or not. Thread-safe. */
UPTIME_API const char *uptime_engine_version(void) UPTIME_NOEXCEPT;

/* Changes a monitor's name, type, target and interval as uptime_monitor_add
 * takes them (cut, any type, interval_sec <= 0 means 60), keeping its id,
 * status, last result, creation time, heartbeats, reasons and uptime: a type
 * change included, the history stays the monitor's. Writes monitors.json
 * only; the heartbeat files stay as they are. A check already probing keeps
 * the target it copied and records its result to the changed monitor. Fails
 * with "Engine not initialized or null monitor_id", "Invalid name or target"
 * (name or target NULL) or "Monitor not found". Thread-safe. */
UPTIME_API int uptime_monitor_update(const char *monitor_id, const char *name, int32_t type,
                                     const char *target, int32_t interval_sec) UPTIME_NOEXCEPT;

/* uptime_check_now, also giving the result's reason: out_reason (NULL or an
 * int32_t) receives its UptimeReason code and out_reason_text (NULL or at
 * least UPTIME_REASON_TEXT_SIZE bytes) its text, NUL-ended. The reason is
 * kept with the heartbeat in data/<id>/reasons.dat, beside the heartbeat
 * file and written the same way, right after it. Fails like uptime_check_now,
 * leaving all four out-parameters untouched. Thread-safe. */
UPTIME_API int uptime_check_now_reason(const char *monitor_id, int32_t *out_status, double *out_latency_ms,
                                       int32_t *out_reason, char *out_reason_text) UPTIME_NOEXCEPT;

/* uptime_heartbeat_record with a reason of the host's: any code (stored in
 * 8 bits, so codes 0 to 255) and a text (NULL or "" means the code's own;
 * cut to 63 bytes, never inside a UTF-8 character). uptime_heartbeat_record
 * is this call with REASON_RECORDED and NULL. Writes nothing to disk: the
 * next check or save writes the reason with the heartbeat. Fails like
 * uptime_heartbeat_record. Thread-safe. */
UPTIME_API int uptime_heartbeat_record_reason(const char *monitor_id, int32_t status, int64_t time,
                                              double latency_ms, int32_t reason,
                                              const char *reason_text) UPTIME_NOEXCEPT;

/* The two views below follow the views' rules above, each with its own text.
 * "reason" is the code's name ("unknown" for a code without one), and
 * "reason_text" its text. */

/* JSON object of one monitor: the members of its element in
 * uptime_monitors_list_json, then reason and reason_text of its latest
 * result, its newest heartbeat ("unknown" and "no result yet" with none).
 * "{}" when stopped or monitor_id is NULL or unknown; a monitor the view
 * cannot write (see above) is "{}" too. Thread-safe in the sense above. */
UPTIME_API const char *uptime_get_monitor_json(const char *monitor_id) UPTIME_NOEXCEPT;
/* uptime_get_heartbeats_json with reason and reason_text after latency_ms
 * in each heartbeat. Thread-safe in the sense above. */
UPTIME_API const char *uptime_get_heartbeats_detail_json(const char *monitor_id,
                                                         int32_t limit) UPTIME_NOEXCEPT;

/* A batch of table changes, written once. Between uptime_batch_begin and
 * uptime_batch_commit, uptime_monitor_add, uptime_monitor_update and
 * uptime_monitor_delete check and fail as always (the capacity of 128 counts
 * the table as the batch leaves it; an id added in the batch can be updated
 * and deleted in it) and give out_id at once, but change neither the table
 * nor any file: the batch keeps the changes until its commit. The batch is
 * the engine's, not a thread's: these three calls go into it from every
 * thread. Every other call sees the table as it was before the batch,
 * whole: the views list it, uptime_check_now and uptime_heartbeat_record
 * find only its monitors (one added in the batch is "Monitor not found";
 * one deleted in it is still checked and recorded), and uptime_save_state
 * and uptime_engine_cleanup write it (the stop discards an open batch).
 * Only uptime_batch_commit changes the table, and all at once. */

/* Opens a batch. Fails with "Engine not initialized" or "Batch already under
 * way". Thread-safe. */
UPTIME_API int uptime_batch_begin(void) UPTIME_NOEXCEPT;
/* Writes the batch's changes and applies them: first the heartbeat file and
 * the reasons file of each monitor added in the batch, then monitors.json,
 * and only after that do the other calls see the new table; the heartbeat
 * files of the other monitors are not written, and a monitor deleted in the
 * batch keeps its data/<id>/ on disk. A process killed at any moment of the
 * commit leaves monitors.json naming the old table or the new one, each
 * with the heartbeat files it names (spare directories of added monitors
 * aside). A batch with no change writes nothing. The batch ends either way.
 * Fails with "Engine not initialized", "No batch under way", or "Batch not
 * written": a file could not be written, and then nothing of the batch is
 * applied and monitors.json keeps its previous content, so the table in
 * memory and on disk is the one from before the batch (files already
 * written for added monitors stay as spare directories under data/).
 * Thread-safe. */
UPTIME_API int uptime_batch_commit(void) UPTIME_NOEXCEPT;
/* Ends the batch without applying or writing anything of it. Fails with
 * "Engine not initialized" or "No batch under way". Thread-safe. */
UPTIME_API int uptime_batch_abort(void) UPTIME_NOEXCEPT;

/* Saving only what changed. A file is "current" when the engine loaded it
 * whole at start or wrote it since, and nothing it holds has changed in
 * memory after that: a result recorded without a write (uptime_heartbeat_record)
 * or a check (which writes its heartbeat and reasons files but not the
 * monitor's status in monitors.json) makes files stale, as does a write that
 * failed. A file that was missing, cut short or set aside at start is not
 * current. */

/* uptime_save_state for the files that are not current only: each written
 * whole, as there; the others are neither written nor touched. Fails only
 * with "Engine not initialized"; a file that cannot be written stays not
 * current and the call still returns 0. Thread-safe. */
UPTIME_API int uptime_save_changed(void) UPTIME_NOEXCEPT;
/* uptime_engine_cleanup that writes only the files that are not current, so
 * a host that only read leaves every file's bytes and times as they were.
 * Discards an open batch. Not thread-safe, like uptime_engine_cleanup. */
UPTIME_API void uptime_engine_cleanup_changed(void) UPTIME_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* UPTIME_ENGINE_H */
