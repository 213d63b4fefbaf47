/* A minimal host: starts the engine in a storage directory, adds a monitor,
 * feeds it a few results of its own, runs one real check, and prints the
 * monitors list and the monitor's 90-day uptime.
 *
 *   example_host [storage-dir]     (default: ./example-data)
 */
#include <stdio.h>
#include <time.h>

#include "uptime_engine.h"

int main(int argc, char **argv) {
    const char *dir = argc > 1 ? argv[1] : "example-data";
    char id[UPTIME_ID_BUFFER_SIZE];
    int32_t status;
    double latency;
    time_t now = time(NULL);

    uptime_engine_init(dir);
    if (uptime_monitor_add("local resolver", DNS, "localhost", 30, id) != 0) {
        fprintf(stderr, "add failed: %s\n", uptime_last_error());
        uptime_engine_cleanup();
        return 1;
    }
    /* Results measured by the host itself: two up, one down. */
    uptime_heartbeat_record(id, STATUS_UP, (int64_t)now - 120, 12.5);
    uptime_heartbeat_record(id, STATUS_DOWN, (int64_t)now - 60, 0.0);
    uptime_heartbeat_record(id, STATUS_UP, (int64_t)now - 30, 11.0);
    /* And one check run by the engine. */
    if (uptime_check_now(id, &status, &latency) == 0)
        printf("check: %s in %.2f ms\n", status == STATUS_UP ? "UP" : "DOWN", latency);

    printf("monitors: %s\n", uptime_monitors_list_json());
    printf("heartbeats: %s\n", uptime_get_heartbeats_json(id, 0));
    printf("uptime (90 days): %.2f%%\n", uptime_get_percent_90d(id));
    uptime_engine_cleanup(); /* writes the state under the storage directory */
    return 0;
}
