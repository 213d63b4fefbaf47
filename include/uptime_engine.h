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
 */
#ifndef UPTIME_ENGINE_H
#define UPTIME_ENGINE_H

#include <stdint.h>

/* The version of this header; uptime_engine_version() gives the library's. */
#define UPTIME_ENGINE_VERSION_MAJOR 1
#define UPTIME_ENGINE_VERSION_MINOR 2
#define UPTIME_ENGINE_VERSION_PATCH 0
#define UPTIME_ENGINE_VERSION "1.2.0"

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
    REASON_TLS_ERROR = 8,          /* its text, the TLS library's ("self-signed certificate") */
    REASON_PING_NO_REPLY = 9,      /* "no reply to ping": ping ran and had no answer */
    REASON_PROBE_FAILED = 10,      /* "ping could not run; name resolution decided": the
                                      status is the fallback's */
    REASON_REDIRECT_LIMIT = 11,    /* "more than 5 redirects" */
    REASON_UNREACHABLE = 12,       /* "network unreachable" or "host unreachable": no route */
    REASON_OTHER = 13,             /* its text: any other failure, as the system or the
                                      transfer library names it; also a type with no probe
                                      ("no probe for this type") */
    /* Added in version 1.2, given only with check options. */
    REASON_SLOW = 14,              /* its text, "answered in 2.31 s, limit 1 s": slower
                                      than "max_latency" */
    REASON_STATUS_UNEXPECTED = 15, /* its text, "HTTP 200, expected 401": a code outside
                                      "expect_status" */
    REASON_BODY_MISMATCH = 16,     /* its text, which body check failed: 'body lacks
                                      "Welcome"', 'body holds "error"', 'body does not
                                      match /.../' */
    /* Added in version 1.2, given by every TLS connection of a check. */
    REASON_CERT_EXPIRING = 17, /* its text, "certificate expires in 2 days" or
                                  "certificate expired 3 days ago": the leaf
                                  certificate expires within "cert_expiry_down" (by
                                  default: it has expired; an expired leaf is this,
                                  not REASON_TLS_ERROR, when nothing else is wrong) */
    /* Added in version 1.2, given only by a DNS record check. */
    REASON_DNS_MISMATCH = 18 /* its text: a DNS record check's answers lack an
                                expected value ("no MX answer mail.example.org") */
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
 *   "Invalid options"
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

/* The library's version, "1.2.0": a constant text, never NULL. Callable at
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
 * result, its newest heartbeat ("unknown" and "no result yet" with none),
 * then (from version 1.2) "tls_cert_expiry" once a check has seen a TLS
 * certificate: the leaf's notAfter in Unix seconds, from the latest check
 * that saw one (the soonest, when redirects made several connections). A
 * check that reaches no certificate keeps it; one of a monitor that makes
 * no TLS connection (an http:// target, TCP_PORT without "tls") drops it.
 * It is kept in the monitor's object in monitors.json, so it survives a
 * restart; a monitor that never showed a certificate has no such member
 * there or here. Last, for a monitor with check options (version 1.2),
 * "options", header values masked (see uptime_get_monitor_options_json).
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

/* Calls added in version 1.2: a monitor's check options. They follow the
 * rules above; a monitor without options is checked, shown and stored
 * exactly as by version 1.1.
 *
 * Options are one JSON object; every key is optional and an absent key
 * keeps the behaviour described at uptime_check_now. Durations are numbers
 * of seconds above 0 and at most 3600, fractions allowed (the certificate's
 * spans aside).
 *   "timeout"          all types: the whole check. HTTP: the transfer,
 *                      redirects and body included (default 5); TCP_PORT: resolution and connect
 *                      together (default: the connect wait alone); PING:
 *                      the wait for the reply (default 2); DNS: a lookup
 *                      that answers later is down with REASON_TIMEOUT (the
 *                      system resolver is not interrupted: the call returns
 *                      when it does).
 *   "connect_timeout"  HTTP and TCP_PORT: the connect alone (default 3).
 *   HTTP only:
 *   "method"           "GET" (default) or "HEAD" (no body is read).
 *   "expect_status"    the codes that are up: a list of codes 100-599 and
 *                      ranges "200-299", e.g. ["200-299", 401]; another
 *                      code is REASON_STATUS_UNEXPECTED. Default: 200-399,
 *                      another code REASON_HTTP_STATUS.
 *   "follow_redirects" true (default) or false: a redirect is then the
 *                      answer, judged by its code.
 *   "max_redirects"    0 to 50 (default 5); one more is REASON_REDIRECT_LIMIT.
 *   "body_contains", "body_lacks"  a non-empty text that the body must,
 *                      or must not, hold.
 *   "body_regex"       a pattern (RE2 syntax, matched anywhere in the body,
 *                      in time linear in the body's length).
 *                      A body that fails any of the three is
 *                      REASON_BODY_MISMATCH. None is allowed with "HEAD".
 *   "max_body"         1 to 67108864: the bytes of the body read at most
 *                      (default 1048576 with a body key, else the body is
 *                      discarded as it arrives); the transfer ends there and
 *                      the body keys judge what was read.
 *   "headers"          an object of header names (HTTP tokens, each once,
 *                      whatever its case) and text values (at most 8192
 *                      bytes, no line break or NUL; "" sends the header
 *                      empty) added to the request or replacing the
 *                      engine's own. Values are secrets: shown as "<secret>"
 *                      and never in a message or reason.
 *   "max_latency"      an answer (the whole transfer) that took longer is
 *                      REASON_SLOW.
 *   "tls_verify"       true (default) or false: the peer's certificate and
 *                      name are not checked (also for TCP_PORT with "tls").
 *   "ca_file"          an absolute path: the certificates trusted instead
 *                      of the system's (also for TCP_PORT with "tls").
 * The order of judgement: the transfer, the status code, the body, the
 * latency, then the certificate.
 *   TLS, for HTTP (an https:// target) and TCP_PORT:
 *   "tls"              TCP_PORT only: true makes a TLS handshake after the
 *                      connect (SNI and the name checked: the target's
 *                      host), within "timeout" (default 5) with the connect;
 *                      "tls_verify" and "ca_file" apply to it as to HTTP. A
 *                      failed handshake is REASON_TLS_ERROR with the TLS
 *                      library's text, one not done in time REASON_TIMEOUT.
 *                      The latency then covers the connect and the handshake.
 *   "cert_expiry_warn" seconds, 0 to 315360000 (default 1209600, 14 days):
 *                      kept for the host's warning; the result stays up.
 *   "cert_expiry_down" seconds, 0 (default) to 315360000: a leaf certificate
 *                      that expires within it is down with
 *                      REASON_CERT_EXPIRING; by default only an expired one.
 *   Every check of either kind reads the leaf's expiry from the connection
 *   it makes, verified or not (see "tls_cert_expiry" at
 *   uptime_get_monitor_json). */

/* DNS record checks, also check options. Without "record_type" a DNS monitor
 * resolves its name as described at uptime_check_now; with it, the check
 * asks for records of that type and is up when the name has some and they
 * include every "expect" value. "timeout" bounds the whole query (default
 * 5); name servers are asked over UDP, and over TCP for an answer too long
 * for UDP.
 *   "record_type"  "A", "AAAA", "CNAME", "MX", "TXT" or "NS" (any case;
 *                  shown in upper case).
 *   "expect"       a list of texts that must all be among the answers,
 *                  written as the answers are, and shown normalized so:
 *                    A      "192.0.2.10"
 *                    AAAA   "2001:db8::10" (any valid form is accepted)
 *                    CNAME  the name the alias points to, "www.example.org"
 *                    NS     the server's name, "ns1.example.org"
 *                    MX     "10 mail.example.org"; a host without a
 *                           preference, "mail.example.org", matches it at
 *                           any preference
 *                    TXT    the record's strings joined, byte for byte
 *                  Names are compared without regard to case or a final
 *                  dot. At most 64 values of at most 4096 bytes each.
 *   "server"       "address[:port]": the name server asked instead of the
 *                  system's, an IPv4 address ("192.0.2.53", "192.0.2.53:5353")
 *                  or an IPv6 one ("2001:db8::53", "[2001:db8::53]:5353");
 *                  no host names. The name is then asked exactly as
 *                  written; the system's servers are asked through its
 *                  search list, each in turn.
 * "expect" and "server" need a "record_type". The reasons of a record check:
 * REASON_NAME_NOT_FOUND for a name that does not exist or has no record of
 * the type ("no MX record for the name"); REASON_DNS_MISMATCH when an
 * expected value is missing; REASON_TIMEOUT "no DNS answer within 5 s";
 * REASON_CONNECTION_REFUSED when nothing listens at the given server's
 * port; REASON_OTHER for a server that refuses or fails the query ("DNS
 * server refused the query", "DNS server failure"), and when none of the
 * system's servers would answer, whether refusing or unreachable ("no DNS
 * server would answer"). Its latency is the query's time, a failed
 * query's included. */

/* Size of the buffer that receives the message of uptime_monitor_set_options. */
#define UPTIME_OPTIONS_MESSAGE_SIZE 256

/* Sets the monitor's check options to the JSON object options_json (at most
 * 65536 bytes), replacing all it had; NULL, "" or an object without members
 * removes them. Every key is checked before anything changes: an unknown
 * key, a key that is not for the monitor's type, a value out of range or a
 * pattern that does not compile is "Invalid options", and out_message (NULL
 * or at least UPTIME_OPTIONS_MESSAGE_SIZE bytes) receives a text naming the
 * key and why, e.g. `unknown option "body_regx"`, `option "body_regex" is
 * for HTTP monitors`, `"expect_status": 700 is not a status code or range`;
 * on success it receives "", on the other failures it is untouched. Writes
 * monitors.json only, and only when the options differ from the monitor's:
 * its object there gains an "options" member (the normalized options, header
 * values in clear; the file is 0640). Inside a batch the options go into
 * the batch, checked against the type the batch gives the monitor, and
 * reach the table and the file at its commit. A check already probing keeps
 * the options it copied. uptime_monitor_update to another type keeps only
 * the keys for the new type. Fails with "Engine not initialized or null
 * monitor_id", "Monitor not found" or "Invalid options". Thread-safe. */
UPTIME_API int uptime_monitor_set_options(const char *monitor_id, const char *options_json,
                                          char *out_message) UPTIME_NOEXCEPT;

/* The monitor's options as one JSON object: keys in the order listed above,
 * each only when set, durations as numbers (whole ones as integers), single
 * codes of expect_status as numbers and ranges as texts. Header values in
 * clear when with_secrets is not 0, else "<secret>". "{}" for a monitor
 * without options, when stopped, or monitor_id is NULL or unknown. Inside a
 * batch, the table as before it. The text stays valid until the next call
 * of this view from any thread. Never fails. Thread-safe in the sense of
 * the views above.
 *
 * uptime_get_monitor_json ends with "options", this view's text without
 * secrets, for a monitor that has any.
 *
 * Options in monitors.json that do not validate at start (edited by hand,
 * or written by a later version with keys this one lacks) are kept as they
 * are and written back unchanged; the monitor is never probed without them:
 * each check is down with REASON_OTHER "options not valid: ..." until
 * options are set anew, and uptime_get_monitor_json shows them (header
 * values masked) with "options_error", the reason. This view gives them as
 * stored. */
UPTIME_API const char *uptime_get_monitor_options_json(const char *monitor_id,
                                                       int32_t with_secrets) UPTIME_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* UPTIME_ENGINE_H */
