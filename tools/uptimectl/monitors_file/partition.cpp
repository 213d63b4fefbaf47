/*
 * Assigns each monitor to one of N parts by hashing its group, or its name when it has no group,
 * so the placement needs no shared state between hosts. A "K/N" text is first read into a part and
 * a count. The file is then parsed whole and its dependencies are checked against that count. Only
 * after that are the monitors of other parts dropped, because a dependency that crosses parts can
 * be seen only while both ends are present.
 */
#include "monitors_file/partition.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "failure.h"

namespace uptimectl {
namespace {

// Nine digits at most, so the largest value, 999999999, fits in 32 bits and the conversion needs
// no overflow check. Signs, spaces and an empty half give nothing; leading zeros are accepted, so
// "007" is 7.
std::optional<uint32_t> number_of(std::string_view digits) {
    if (digits.empty() || digits.size() > 9 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    uint32_t value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return value;
}

std::string part_text(uint32_t part, uint32_t count) {
    return fmt::format("{}/{}", part, count);
}

}  // namespace

std::optional<Partition> parse_partition(std::string_view text) {
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::optional<uint32_t> part = number_of(text.substr(0, slash));
    const std::optional<uint32_t> count = number_of(text.substr(slash + 1));
    // "3/4" passes, while "0/4" and "5/4" fail the range. "1/2/3" fails earlier: the text is cut
    // at the first slash, and "2/3" is not all digits.
    if (!part || !count || *count < 1 || *count > MAX_PARTITIONS || *part < 1 || *part > *count)
        return std::nullopt;
    return Partition{*part, *count};
}

uint64_t fnv1a_64(std::string_view bytes) noexcept {
    uint64_t hash = 14695981039346656037ull;
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    return hash;
}

uint32_t partition_of(const FileMonitor &monitor, uint32_t count) noexcept {
    // The remainder is taken on the full 64-bit hash and narrowed afterwards; narrowing first
    // would place monitors differently. `count` must not be zero.
    return static_cast<uint32_t>(fnv1a_64(monitor.group ? *monitor.group : monitor.name) % count) + 1;
}

std::vector<FileError> partition_errors(const MonitorFile &file, uint32_t count) {
    std::map<std::string, const FileMonitor *> by_name;
    for (const FileMonitor &m : file.monitors) by_name.emplace(m.name, &m);
    std::vector<FileError> errors;
    for (const FileMonitor &m : file.monitors)
        for (const FileDependency &d : m.depends_on) {
            const auto parent = by_name.find(d.name);
            // A parent name that no monitor of the file has is passed over, since it has no part
            // to compare.
            if (parent == by_name.end()) continue;
            const uint32_t own = partition_of(m, count);
            const uint32_t theirs = partition_of(*parent->second, count);
            if (own == theirs) continue;
            errors.push_back(
                {d.line, d.column,
                 fmt::format("depends_on: '{}' is in partition {} and '{}' in partition {}; give both the "
                             "same group (group = \"...\") to keep them on one host",
                             m.name, part_text(own, count), d.name, part_text(theirs, count))});
        }
    return errors;
}

MonitorFile parse_monitor_file_part(std::string_view text, const std::string &source,
                                    const std::optional<Partition> &partition, std::size_t max_monitors) {
    if (!partition) return parse_monitor_file(text, source, max_monitors);
    std::vector<FileError> errors;
    MonitorFile file = parse_monitor_file(text, errors, max_monitors);
    // A file with errors may hold names that are not there; crossings are
    // told once the rest of it reads.
    if (errors.empty()) errors = partition_errors(file, partition->count);
    file.source = source;
    refuse_file_errors(std::move(errors), source);
    std::erase_if(file.monitors,
                  [&](const FileMonitor &m) { return partition_of(m, partition->count) != partition->part; });
    return file;
}

}  // namespace uptimectl
