/*
 * Test-only preload library: makes the Nth file operation under one
 * directory fail with a chosen errno, so a test can prove that every write
 * of the engine either lands whole or leaves the previous file as it was.
 *
 * Counted operations: open/openat/creat (of a path under the directory, an
 * openat's relative path taken from its directory's descriptor),
 * write/writev/pwrite, fsync/fdatasync and close (of a descriptor opened so),
 * rename/renameat (either path under the directory) and mkdir/mkdirat (a path
 * under the directory, or the directory itself). Nothing else is touched.
 * A failed close still closes the descriptor, as close does on Linux.
 *
 * Armed from the environment at load time:
 *   UE_FAULT_DIR    directory whose operations count (required to arm)
 *   UE_FAULT_OP     any | open | write | fsync | close | rename | mkdir, or a comma list
 *   UE_FAULT_NTH    1-based number of the counted operation that fails; 0 counts only
 *   UE_FAULT_ERRNO  ENOSPC (default) | EIO
 * or at run time by a test that finds ue_fault_arm with dlsym.
 *
 * For tests that watch rather than break, the same counted operations are
 * logged in order (ue_fault_log), an open of one chosen path can be held
 * with the file open until the test lets it go (ue_fault_hold; a path ending
 * in '*' holds the first open of any path it begins), and opens of
 * "/dev/urandom" can read a file of the test's making instead, the k-th open
 * starting at its k-th block of 16 bytes (ue_fault_random_source).
 */
#undef _FORTIFY_SOURCE
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

enum {
    OP_OPEN = 1 << 0,
    OP_WRITE = 1 << 1,
    OP_FSYNC = 1 << 2,
    OP_CLOSE = 1 << 3,
    OP_RENAME = 1 << 4,
    OP_MKDIR = 1 << 5,
    OP_ANY = (1 << 6) - 1
};

#define TRACKED_FDS 4096
#define DIR_SIZE 1024
#define PATH_NOTE 512
#define LOG_SIZE (256 * 1024)
#define HOLD_LIMIT_SECONDS 10
#define RANDOM_BLOCK 16

static pthread_mutex_t s_lock = PTHREAD_MUTEX_INITIALIZER;
static char s_dir[DIR_SIZE];
static size_t s_dir_len;
static int s_ops;
static long s_nth;
static int s_errno = ENOSPC;
static long s_count;
static int s_fired;
static char s_fired_note[PATH_NOTE + 16];
static char s_fd_paths[TRACKED_FDS][PATH_NOTE]; /* "" when the fd is not tracked */
static char s_log[LOG_SIZE];
static size_t s_log_len;

enum { HOLD_OFF, HOLD_ARMED, HOLD_HELD };
static pthread_cond_t s_hold_changed = PTHREAD_COND_INITIALIZER;
static int s_hold_state = HOLD_OFF;
static char s_hold_path[PATH_NOTE];

static char s_random_source[PATH_NOTE]; /* "" when /dev/urandom is the real one */
static long s_random_opens;

static void *next_symbol(const char *name) {
    return dlsym(RTLD_NEXT, name);
}

#define REAL(name)                        \
    static __typeof__(&name) real_##name; \
    if (real_##name == NULL) real_##name = (__typeof__(&name))next_symbol(#name)

static int parse_ops(const char *text) {
    static const struct {
        const char *name;
        int bit;
    } names[] = {{"any", OP_ANY},     {"open", OP_OPEN},     {"write", OP_WRITE}, {"fsync", OP_FSYNC},
                 {"close", OP_CLOSE}, {"rename", OP_RENAME}, {"mkdir", OP_MKDIR}};
    int ops = 0;
    while (text != NULL && *text != '\0') {
        size_t len = strcspn(text, ",");
        for (size_t i = 0; i < sizeof names / sizeof names[0]; i++)
            if (strlen(names[i].name) == len && strncmp(text, names[i].name, len) == 0) ops |= names[i].bit;
        text += len;
        if (*text == ',') text++;
    }
    return ops;
}

/* Arms the library: ops is a list as in UE_FAULT_OP, nth 0 only counts, a
 * null or empty dir disarms. Resets the count and the fired flag. */
void ue_fault_arm(const char *dir, const char *ops, long nth, int err) {
    pthread_mutex_lock(&s_lock);
    s_dir[0] = '\0';
    if (dir != NULL) snprintf(s_dir, sizeof s_dir, "%s", dir);
    s_dir_len = strlen(s_dir);
    while (s_dir_len > 1 && s_dir[s_dir_len - 1] == '/') s_dir[--s_dir_len] = '\0';
    s_ops = parse_ops(ops);
    s_nth = nth;
    s_errno = err;
    s_count = 0;
    s_fired = 0;
    s_fired_note[0] = '\0';
    s_log_len = 0;
    s_log[0] = '\0';
    pthread_mutex_unlock(&s_lock);
}

/* The counted operations since the last arm, one a line: "op path", and
 * "rename from to" for a rename. Stops growing at 256 KiB. */
const char *ue_fault_log(void) {
    return s_log;
}

/* The next open of exactly this path stops, once the file is open, until
 * ue_fault_release() (or 10 seconds). A null path disarms. */
void ue_fault_hold(const char *path) {
    pthread_mutex_lock(&s_lock);
    s_hold_state = path != NULL ? HOLD_ARMED : HOLD_OFF;
    snprintf(s_hold_path, sizeof s_hold_path, "%s", path != NULL ? path : "");
    pthread_cond_broadcast(&s_hold_changed);
    pthread_mutex_unlock(&s_lock);
}

/* Waits up to `seconds` for the held open to happen; 1 when it is held. */
int ue_fault_wait_held(int seconds) {
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += seconds;
    pthread_mutex_lock(&s_lock);
    while (s_hold_state == HOLD_ARMED)
        if (pthread_cond_timedwait(&s_hold_changed, &s_lock, &until) != 0) break;
    int held = s_hold_state == HOLD_HELD;
    pthread_mutex_unlock(&s_lock);
    return held;
}

void ue_fault_release(void) {
    ue_fault_hold(NULL);
}

/* Opens of "/dev/urandom" read this file instead (null: the device again);
 * the count of such opens starts at 0. */
void ue_fault_random_source(const char *path) {
    pthread_mutex_lock(&s_lock);
    snprintf(s_random_source, sizeof s_random_source, "%s", path != NULL ? path : "");
    s_random_opens = 0;
    pthread_mutex_unlock(&s_lock);
}

/* Operations counted since the last arm. */
long ue_fault_count(void) {
    pthread_mutex_lock(&s_lock);
    long n = s_count;
    pthread_mutex_unlock(&s_lock);
    return n;
}

/* "op path" of the failure injected since the last arm, or "" when none was. */
const char *ue_fault_fired(void) {
    return s_fired ? s_fired_note : "";
}

__attribute__((constructor)) static void arm_from_environment(void) {
    const char *dir = getenv("UE_FAULT_DIR");
    if (dir == NULL || *dir == '\0') return;
    const char *ops = getenv("UE_FAULT_OP");
    const char *nth = getenv("UE_FAULT_NTH");
    const char *err = getenv("UE_FAULT_ERRNO");
    ue_fault_arm(dir, ops != NULL && *ops != '\0' ? ops : "any", nth != NULL ? atol(nth) : 0,
                 err != NULL && strcmp(err, "EIO") == 0 ? EIO : ENOSPC);
}

static int under_dir(const char *path) {
    return s_dir_len > 0 && path != NULL && strncmp(path, s_dir, s_dir_len) == 0 &&
           (path[s_dir_len] == '/' || path[s_dir_len] == '\0');
}

static int tracked(int fd) {
    return fd >= 0 && fd < TRACKED_FDS && s_fd_paths[fd][0] != '\0';
}

/* Appends "name path[ other]" to the log; runs with s_lock held. */
static void log_operation(const char *name, const char *path, const char *other) {
    if (s_log_len >= sizeof s_log) return;
    int n = snprintf(s_log + s_log_len, sizeof s_log - s_log_len, "%s %s%s%s\n", name, path,
                     other != NULL ? " " : "", other != NULL ? other : "");
    if (n < 0 || (size_t)n >= sizeof s_log - s_log_len) {
        s_log[s_log_len] = '\0'; /* no partial line */
        s_log_len = sizeof s_log;
        return;
    }
    s_log_len += (size_t)n;
}

/* Counts one operation of kind op on path (when it qualifies), logs it and
 * says whether it must fail; then errno is already set. A rename names its
 * source as `other`. */
static int should_fail_logged(int op, const char *name, const char *path, const char *other) {
    int fail = 0;
    pthread_mutex_lock(&s_lock);
    if ((s_ops & op) != 0 && s_dir_len > 0) {
        s_count++;
        log_operation(name, other != NULL ? other : path, other != NULL ? path : NULL);
        if (s_nth > 0 && s_count == s_nth) {
            fail = 1;
            s_fired = 1;
            snprintf(s_fired_note, sizeof s_fired_note, "%s %s", name, path);
        }
    }
    int err = s_errno;
    pthread_mutex_unlock(&s_lock);
    if (fail) errno = err;
    return fail;
}

static int should_fail(int op, const char *name, const char *path) {
    return should_fail_logged(op, name, path, NULL);
}

static int path_op_fails(int op, const char *name, const char *path) {
    return under_dir(path) && should_fail(op, name, path);
}

static int fd_op_fails(int op, const char *name, int fd) {
    return tracked(fd) && should_fail(op, name, s_fd_paths[fd]);
}

static void track(int fd, const char *path) {
    if (fd < 0 || fd >= TRACKED_FDS) return;
    if (under_dir(path))
        snprintf(s_fd_paths[fd], PATH_NOTE, "%s", path);
    else
        s_fd_paths[fd][0] = '\0';
}

/* The held path, or any path it begins when it ends in '*'. */
static int is_held_path(const char *path) {
    const size_t len = strlen(s_hold_path);
    if (len > 0 && s_hold_path[len - 1] == '*') return strncmp(path, s_hold_path, len - 1) == 0;
    return strcmp(path, s_hold_path) == 0;
}

/* After a successful open: stops here while the path is the one held. */
static void hold_if_chosen(int fd, const char *path) {
    if (fd < 0 || path == NULL) return;
    pthread_mutex_lock(&s_lock);
    if (s_hold_state == HOLD_ARMED && is_held_path(path)) {
        s_hold_state = HOLD_HELD;
        pthread_cond_broadcast(&s_hold_changed);
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += HOLD_LIMIT_SECONDS;
        while (s_hold_state == HOLD_HELD)
            if (pthread_cond_timedwait(&s_hold_changed, &s_lock, &until) != 0) break;
        s_hold_state = HOLD_OFF;
    }
    pthread_mutex_unlock(&s_lock);
}

/* The file that stands in for "/dev/urandom" at this open, positioned at its
 * next block; -2 when the device is the real one. */
static int open_random_source(const char *path, int flags, int (*real_open)(const char *, int, ...)) {
    if (strcmp(path, "/dev/urandom") != 0) return -2;
    pthread_mutex_lock(&s_lock);
    if (s_random_source[0] == '\0') {
        pthread_mutex_unlock(&s_lock);
        return -2;
    }
    int fd = real_open(s_random_source, flags & ~(O_CREAT | O_TRUNC));
    if (fd >= 0) lseek(fd, (off_t)(s_random_opens * RANDOM_BLOCK), SEEK_SET);
    s_random_opens++;
    pthread_mutex_unlock(&s_lock);
    return fd;
}

static mode_t mode_argument(int flags, va_list args) {
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? (mode_t)va_arg(args, int) : 0;
}

#define DEFINE_OPEN(name)                                        \
    int name(const char *path, int flags, ...) {                 \
        REAL(name);                                              \
        va_list args;                                            \
        va_start(args, flags);                                   \
        mode_t mode = mode_argument(flags, args);                \
        va_end(args);                                            \
        int fake = open_random_source(path, flags, real_##name); \
        if (fake != -2) return fake;                             \
        if (path_op_fails(OP_OPEN, "open", path)) return -1;     \
        int fd = real_##name(path, flags, mode);                 \
        track(fd, path);                                         \
        hold_if_chosen(fd, path);                                \
        return fd;                                               \
    }
DEFINE_OPEN(open)
DEFINE_OPEN(open64)

/* The path an openat names: path itself when it is absolute or relative to
 * the working directory, else the directory's path (from /proc) joined with
 * it in out; NULL when that cannot be had. */
static const char *whole_path(int dirfd, const char *path, char *out, size_t size) {
    if (dirfd == AT_FDCWD || path[0] == '/') return path;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    ssize_t n = readlink(link, out, size - 1);
    if (n <= 0) return NULL;
    out[n] = '\0';
    int added = snprintf(out + n, size - (size_t)n, "/%s", path);
    return added < 0 || (size_t)added >= size - (size_t)n ? NULL : out;
}

#define DEFINE_OPENAT(name)                                                  \
    int name(int dirfd, const char *path, int flags, ...) {                  \
        REAL(name);                                                          \
        va_list args;                                                        \
        va_start(args, flags);                                               \
        mode_t mode = mode_argument(flags, args);                            \
        va_end(args);                                                        \
        char joined[PATH_NOTE];                                              \
        const char *seen = whole_path(dirfd, path, joined, sizeof joined);   \
        if (seen != NULL && path_op_fails(OP_OPEN, "open", seen)) return -1; \
        int fd = real_##name(dirfd, path, flags, mode);                      \
        if (seen != NULL) track(fd, seen);                                   \
        if (seen != NULL) hold_if_chosen(fd, seen);                          \
        return fd;                                                           \
    }
DEFINE_OPENAT(openat)
DEFINE_OPENAT(openat64)

/* The checked forms that fortified builds call. */
int __open_2(const char *path, int flags) {
    return open(path, flags);
}
int __open64_2(const char *path, int flags) {
    return open64(path, flags);
}

int creat(const char *path, mode_t mode) {
    return open(path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

ssize_t write(int fd, const void *data, size_t len) {
    REAL(write);
    if (fd_op_fails(OP_WRITE, "write", fd)) return -1;
    return real_write(fd, data, len);
}

ssize_t writev(int fd, const struct iovec *parts, int count) {
    REAL(writev);
    if (fd_op_fails(OP_WRITE, "write", fd)) return -1;
    return real_writev(fd, parts, count);
}

ssize_t pwrite(int fd, const void *data, size_t len, off_t offset) {
    REAL(pwrite);
    if (fd_op_fails(OP_WRITE, "write", fd)) return -1;
    return real_pwrite(fd, data, len, offset);
}

int fsync(int fd) {
    REAL(fsync);
    if (fd_op_fails(OP_FSYNC, "fsync", fd)) return -1;
    return real_fsync(fd);
}

int fdatasync(int fd) {
    REAL(fdatasync);
    if (fd_op_fails(OP_FSYNC, "fsync", fd)) return -1;
    return real_fdatasync(fd);
}

int close(int fd) {
    REAL(close);
    int fail = fd_op_fails(OP_CLOSE, "close", fd);
    int saved = errno;
    if (fd >= 0 && fd < TRACKED_FDS) s_fd_paths[fd][0] = '\0';
    int rc = real_close(fd);
    if (!fail) return rc;
    errno = saved;
    return -1;
}

int rename(const char *from, const char *to) {
    REAL(rename);
    if ((under_dir(from) || under_dir(to)) && should_fail_logged(OP_RENAME, "rename", to, from)) return -1;
    return real_rename(from, to);
}

int renameat(int from_dir, const char *from, int to_dir, const char *to) {
    REAL(renameat);
    if ((under_dir(from) || under_dir(to)) && should_fail_logged(OP_RENAME, "rename", to, from)) return -1;
    return real_renameat(from_dir, from, to_dir, to);
}

int mkdir(const char *path, mode_t mode) {
    REAL(mkdir);
    if (path_op_fails(OP_MKDIR, "mkdir", path)) return -1;
    return real_mkdir(path, mode);
}

int mkdirat(int dirfd, const char *path, mode_t mode) {
    REAL(mkdirat);
    if ((dirfd == AT_FDCWD || path[0] == '/') && path_op_fails(OP_MKDIR, "mkdir", path)) return -1;
    return real_mkdirat(dirfd, path, mode);
}
