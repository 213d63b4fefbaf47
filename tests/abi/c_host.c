/* A host written in C: the header compiles as C, the shared library links,
 * and the calls behave as documented before, during and after a run. */
#include <math.h>
#include <stdio.h>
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

int main(int argc, char **argv) {
    const char *dir = argc > 1 ? argv[1] : "c-host-data";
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
    if (failures == 0) printf("C host: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
