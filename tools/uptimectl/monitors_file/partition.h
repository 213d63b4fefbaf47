// Splitting one monitors file between hosts: `--partition K/N` takes the
// monitors whose key hashes to part K of N. The key is the monitor's
// `group` when it has one, else its name, so monitors given one group stay
// on one host. The hash is FNV-1a 64 of the key's UTF-8 bytes (offset
// basis 14695981039346656037, prime 1099511628211), and the part is
// hash mod N, plus 1: parts are numbered from 1 to N. It depends on
// nothing but the key and N, so every host and every version places a
// monitor alike.
#ifndef UPTIMECTL_MONITORS_FILE_PARTITION_H
#define UPTIMECTL_MONITORS_FILE_PARTITION_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "monitors_file/monitor_file.h"

namespace uptimectl {

struct Partition {
    uint32_t part = 1;   // from 1 to count
    uint32_t count = 1;  // at least 1
};

// The most parts a file may be split into.
constexpr uint32_t MAX_PARTITIONS = 65536;

// "K/N" with 1 <= K <= N <= MAX_PARTITIONS, both plain decimal digits; nothing otherwise.
std::optional<Partition> parse_partition(std::string_view text);

uint64_t fnv1a_64(std::string_view bytes) noexcept;

// The part (1 to count) a monitor belongs to.
uint32_t partition_of(const FileMonitor &monitor, uint32_t count) noexcept;

// Every depends_on of `file` that leads from one part of `count` to
// another, each at the name's own place in the file: a host would hold a
// monitor whose parent it never checks.
std::vector<FileError> partition_errors(const MonitorFile &file, uint32_t count);

// Reads and checks `text` as parse_monitor_file does and, with a
// partition, refuses a depends_on that crosses parts and keeps only the
// monitors of its part. Throws Failure listing every error as
// "SOURCE:LINE:COLUMN: message". The whole file holds at most
// `max_monitors`.
MonitorFile parse_monitor_file_part(std::string_view text, const std::string &source,
                                    const std::optional<Partition> &partition,
                                    std::size_t max_monitors = MAX_MONITORS);

}  // namespace uptimectl

#endif  // UPTIMECTL_MONITORS_FILE_PARTITION_H
