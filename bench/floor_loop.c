/* The floor of the deployment row: the least a loop can do to check TCP
 * targets on a fixed schedule. One thread, no engine, no storage: target k
 * of N is connected to at start + k x interval / N + m x interval, each
 * connect non-blocking, waited for with poll (1 s at most) and closed.
 * scripts/bench_deploy.py compiles it and runs it beside uptimectl.
 *
 * Usage: floor_loop INTERVAL_MS HOST:PORT...; runs until SIGTERM or SIGINT. */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t stopping;

static void on_signal(int sig) {
    (void)sig;
    stopping = 1;
}

static void check(const struct sockaddr_in *target) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        perror("socket");
        exit(1);
    }
    if (connect(fd, (const struct sockaddr *)target, sizeof *target) != 0 && errno == EINPROGRESS) {
        struct pollfd p = {.fd = fd, .events = POLLOUT};
        while (poll(&p, 1, 1000) < 0 && errno == EINTR) {
        }
    }
    close(fd);
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: floor_loop INTERVAL_MS HOST:PORT...\n");
        return 2;
    }
    const long long interval_ns = atoll(argv[1]) * 1000000LL;
    const int count = argc - 2;
    struct sockaddr_in *targets = calloc((size_t)count, sizeof *targets);
    if (interval_ns <= 0 || targets == NULL) return 2;
    for (int k = 0; k < count; ++k) {
        char host[64];
        int port = 0;
        if (sscanf(argv[k + 2], "%63[^:]:%d", host, &port) != 2 ||
            inet_pton(AF_INET, host, &targets[k].sin_addr) != 1) {
            fprintf(stderr, "bad target %s\n", argv[k + 2]);
            return 2;
        }
        targets[k].sin_family = AF_INET;
        targets[k].sin_port = htons((unsigned short)port);
    }
    struct sigaction sa = {.sa_handler = on_signal};
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    const long long origin = start.tv_sec * 1000000000LL + start.tv_nsec;
    for (long long tick = 0; !stopping; ++tick) {
        const long long due = origin + tick / count * interval_ns + tick % count * interval_ns / count;
        const struct timespec at = {.tv_sec = due / 1000000000LL, .tv_nsec = due % 1000000000LL};
        int rc;
        while ((rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, NULL)) == EINTR && !stopping) {
        }
        if (stopping) break;
        if (rc != 0) {
            fprintf(stderr, "clock_nanosleep: %s\n", strerror(rc));
            return 1;
        }
        check(&targets[tick % count]);
    }
    free(targets);
    return 0;
}
