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
 * a failure uptime_last_error() names it. Returned texts are owned by the
 * engine: never free them, and copy a view's text before calling the same
 * view again.
 */
#ifndef UPTIME_ENGINE_H
#define UPTIME_ENGINE_H

#include <stdint.h>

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

/* Starts the engine on storage_dir (NULL or "" means "."). Always 0. */
UPTIME_API int uptime_engine_init(const char *storage_dir) UPTIME_NOEXCEPT;
/* Writes the whole state to disk and stops the engine. */
UPTIME_API void uptime_engine_cleanup(void) UPTIME_NOEXCEPT;
/* Writes config.json, monitors.json and every heartbeat file. */
UPTIME_API int uptime_save_state(void) UPTIME_NOEXCEPT;
/* Sets the status-change webhook URL; NULL or "" means none. */
UPTIME_API int uptime_set_webhook_url(const char *url) UPTIME_NOEXCEPT;
/* Message of the latest failure; "" before any. Never NULL. */
UPTIME_API const char *uptime_last_error(void) UPTIME_NOEXCEPT;

/* Adds a monitor; out_id (NULL or at least 37 bytes) receives its id. */
UPTIME_API int uptime_monitor_add(const char *name, int32_t type, const char *target, int32_t interval_sec,
                                  char *out_id) UPTIME_NOEXCEPT;
UPTIME_API int uptime_monitor_delete(const char *monitor_id) UPTIME_NOEXCEPT;

/* Records a result measured by the host. Writes nothing to disk by itself. */
UPTIME_API int uptime_heartbeat_record(const char *monitor_id, int32_t status, int64_t time,
                                       double latency_ms) UPTIME_NOEXCEPT;
/* Share of up results over the last 90 days, 0.0 to 100.0; 100.0 when unknown. */
UPTIME_API double uptime_get_percent_90d(const char *monitor_id) UPTIME_NOEXCEPT;

/* Probes the monitor once, records the result, and posts the webhook when the
 * status flips between up and down. Either out-pointer may be NULL. */
UPTIME_API int uptime_check_now(const char *monitor_id, int32_t *out_status,
                                double *out_latency_ms) UPTIME_NOEXCEPT;

/* JSON array of all monitors. "[]" when stopped. */
UPTIME_API const char *uptime_monitors_list_json(void) UPTIME_NOEXCEPT;
/* JSON array of the newest `limit` heartbeats (all when limit <= 0), oldest first. */
UPTIME_API const char *uptime_get_heartbeats_json(const char *monitor_id, int32_t limit) UPTIME_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* UPTIME_ENGINE_H */
