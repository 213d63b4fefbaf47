// A monitor's reasons.dat: a 24-byte header (magic "VLREASON", version,
// capacity, entry size, text slots) and then the record's reasons ring and
// text table exactly as they lie in memory, little-endian, 66584 bytes in
// all. The header never changes, so after a check only the result's 16-byte
// entry (and its 64-byte text slot, for a result whose text the slot did
// not hold yet) goes into the file: one page, where a whole rewrite would send the full
// file and a rename to the device.
//
// The file is written after the heartbeat file, and each entry repeats the
// time and status of its heartbeat: a process killed between the two writes
// leaves only the newest heartbeat, whose check never returned, without its
// reason (its slot still holds the entry of the heartbeat it replaced, which
// never passes for its own), and every older heartbeat with its reason. The
// other order would lose the reason of the oldest heartbeat of a full ring.
#include <sys/stat.h>
#include <sys/uio.h>

#include <cstring>

#include "base/atomic_file.h"
#include "base/fd_io.h"
#include "base/robust.h"
#include "storage/file_stamp.h"
#include "storage/load_file.h"
#include "storage/paths.h"
#include "storage/storage.h"

namespace ue {

namespace {

constexpr char MAGIC[8] = {'V', 'L', 'R', 'E', 'A', 'S', 'O', 'N'};
constexpr int32_t LAYOUT[4] = {1, HEARTBEAT_CAPACITY, sizeof(ReasonEntry), REASON_TEXT_SLOTS};
constexpr std::size_t ENTRIES_OFFSET = STAMP_HEADER_SIZE;
constexpr std::size_t TEXTS_OFFSET = ENTRIES_OFFSET + sizeof(Monitor::reasons);
static_assert(sizeof MAGIC + sizeof LAYOUT == STAMP_HEADER_SIZE, "the header is 24 bytes");
static_assert(TEXTS_OFFSET + sizeof(Monitor::reason_texts) == 66584, "the file is 66584 bytes");

void fill_header(unsigned char (&header)[STAMP_HEADER_SIZE]) noexcept {
    std::memcpy(header, MAGIC, sizeof MAGIC);
    std::memcpy(header + sizeof MAGIC, LAYOUT, sizeof LAYOUT);
}

void clear_reasons(Monitor &monitor) noexcept {
    std::memset(monitor.reasons, 0, sizeof monitor.reasons);
    std::memset(monitor.reason_texts, 0, sizeof monitor.reason_texts);
}

// The file's three blocks, the header from `header` and the rest straight
// from the record.
struct FileParts {
    iovec parts[3];
    FileParts(unsigned char (&header)[STAMP_HEADER_SIZE], Monitor &monitor) noexcept
        : parts{{header, sizeof header},
                {monitor.reasons, sizeof monitor.reasons},
                {monitor.reason_texts, sizeof monitor.reason_texts}} {}
};

// The one slot and text the latest result changed, written into a file that
// provably holds the record as it was just before that result (see
// update_stamped_in_place). False, with nothing or only part of it written,
// in every other case.
bool update_in_place(Monitor &monitor) noexcept {
    PathBuffer path;
    format_reasons_path(path, monitor.id);
    const int slot = (monitor.hb_head + HEARTBEAT_CAPACITY - 1) % HEARTBEAT_CAPACITY;
    const ReasonEntry &entry = monitor.reasons[slot];
    PlacedBytes blocks[2];
    int count = 0;
    // The text first, when the result changed it: the entry that names it
    // then finds it there.
    if (entry.text_hash != 0 && monitor.reason_text_changed != 0) {
        const int text_slot = static_cast<int>(entry.text_hash % REASON_TEXT_SLOTS);
        blocks[count++] = {
            &monitor.reason_texts[text_slot], sizeof(ReasonText),
            static_cast<off_t>(TEXTS_OFFSET + sizeof(ReasonText) * static_cast<std::size_t>(text_slot))};
    }
    blocks[count++] = {&entry, sizeof entry,
                       static_cast<off_t>(ENTRIES_OFFSET + sizeof entry * static_cast<std::size_t>(slot))};
    unsigned char header[STAMP_HEADER_SIZE];
    fill_header(header);
    return update_stamped_in_place(path, monitor.reason_stamp, monitor.hb_recorded, blocks, count, header);
}

}  // namespace

// Runs with s_mutex held; written like the heartbeat file (see there).
bool save_monitor_reasons(Monitor &monitor) noexcept {
    PathBuffer path;
    format_reasons_path(path, monitor.id);
    unsigned char header[STAMP_HEADER_SIZE];
    fill_header(header);
    const FileParts file(header, monitor);
    return write_whole_stamped(monitor, path, file.parts, header, monitor.reason_stamp);
}

void save_monitor_reasons_after_check(Monitor &monitor) noexcept {
    if (!update_in_place(monitor)) save_monitor_reasons(monitor);
}

// Runs with s_mutex held at start, on a record whose reasons hold anything:
// they end as the file gives them. A file cut inside the entries or texts
// gives what it holds, the rest zero (unknown).
void load_monitor_reasons(Monitor &monitor, int dir_fd) noexcept {
    OwnedFd fd = open_monitor_file(dir_fd, monitor.id, REASONS_FILE_NAME);
    if (!fd) {
        clear_reasons(monitor);
        monitor.files_as_loaded = 0;
        return;
    }
    unsigned char header[STAMP_HEADER_SIZE];
    unsigned char expected[STAMP_HEADER_SIZE];
    fill_header(expected);
    const FileParts file(header, monitor);
    const ssize_t got = read_all(fd.get(), file.parts, 3);
    if (got < static_cast<ssize_t>(sizeof header) || std::memcmp(header, expected, sizeof header) != 0) {
        clear_reasons(monitor);
        monitor.files_as_loaded = 0;
        set_aside_monitor_file(monitor.id, REASONS_FILE_NAME);
        return;
    }
    zero_unread(file.parts, 3, static_cast<std::size_t>(got));
    if (got != static_cast<ssize_t>(TEXTS_OFFSET + sizeof monitor.reason_texts)) monitor.files_as_loaded = 0;
}

}  // namespace ue
