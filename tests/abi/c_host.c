/* A host written in C: the header compiles as C, the shared library links,
 * and the calls behave as documented before, during and after a run. The
 * storage directory is the one given, or else a fresh one of its own that it
 * removes afterwards, so that no earlier run's state can decide this one. */
#define _XOPEN_SOURCE 700
#include <ftw.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "uptime_engine.h"

static int failures = 0;
#define CHECK(cond)                                                            \
    do {                                                                       \
        if (!(cond)) {                                                         \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
            failures++;                                                        \
        }                                                                      \
    } while (0)

static int remove_entry(const char *path, const struct stat *st, int kind, struct FTW *where) {
    (void)st;
    (void)kind;
    (void)where;
    return remove(path);
}

int main(int argc, char **argv) {
    char fresh[4096] = "";
    const char *dir = argc > 1 ? argv[1] : NULL;
    if (dir == NULL) {
        const char *base = getenv("TMPDIR");
        snprintf(fresh, sizeof fresh, "%s/uptime-c-host-XXXXXX",
                 base != NULL && *base != '\0' ? base : "/tmp");
        if (mkdtemp(fresh) == NULL) {
            perror("mkdtemp");
            return 1;
        }
        dir = fresh;
    }
    char id[UPTIME_ID_BUFFER_SIZE];
    int32_t status = 42;
    double latency = 4.2;

    /* Before the first start. */
    CHECK(strcmp(uptime_last_error(), "") == 0);
    CHECK(uptime_check_now("x", &status, &latency) == -1);
    CHECK(strcmp(uptime_last_error(), "Engine not initialized or null monitor_id") == 0);
    CHECK(status == 42 && latency == 4.2);
    CHECK(strcmp(uptime_monitors_list_json(), "[]") == 0);
    CHECK(strcmp(uptime_get_heartbeats_json("x", 0), "[]") == 0);
    CHECK(uptime_get_percent_90d("x") == 100.0);

    CHECK(uptime_engine_init(dir) == 0);
    CHECK(strcmp(uptime_last_error(), "") == 0);
    CHECK(strcmp(uptime_monitors_list_json(), "[]") == 0); /* a new directory: no monitor yet */
    CHECK(uptime_monitor_add("c host", 99, "nowhere", 30, id) == 0);
    CHECK(strlen(id) == 36);
    CHECK(uptime_check_now(id, &status, &latency) == 0); /* type 99 runs no probe */
    CHECK(status == STATUS_DOWN && latency == 0.0);
    CHECK(uptime_heartbeat_record(id, STATUS_UP, 1000, 1.5) == 0);
    CHECK(strstr(uptime_monitors_list_json(), "\"type_name\":\"UNKNOWN\"") != NULL);
    CHECK(strcmp(uptime_get_heartbeats_json(id, 1), "[{\"time\":1000,\"status\":1,\"latency_ms\":1.5}]") ==
          0);
    CHECK(uptime_get_percent_90d(id) == 0.0); /* today: one down check */
    CHECK(uptime_set_webhook_url(NULL) == 0);
    CHECK(uptime_save_state() == 0);
    CHECK(uptime_monitor_delete(id) == 0);
    uptime_engine_cleanup();

    CHECK(uptime_save_state() == -1);
    CHECK(strcmp(uptime_last_error(), "Engine not initialized") == 0);
    if (fresh[0] != '\0') nftw(fresh, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    if (failures == 0) printf("C host: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
