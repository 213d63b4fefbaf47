// Field values are read as lists per HTTP's list rule: elements separated
// by commas, empty elements and whitespace around them skipped.
#include "serve/conditional.h"

#include <fmt/format.h>
#include <zlib.h>

#include <cstdint>
#include <functional>
#include <new>

namespace uptimectl {
namespace {

// Level 4 deflates the 128 parts of a summary in a third less time than the
// default 6, for a tenth more bytes; below it the bytes grow faster than the
// time falls.
constexpr int GZIP_LEVEL = 4;

bool is_space(char c) noexcept {
    return c == ' ' || c == '\t';
}

char lower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_word(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::string_view trimmed(std::string_view text) noexcept {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// A q-value ("0", "0.5", "1.000") above zero; anything that does not read
// as one counts as zero, so a garbled preference never turns gzip on.
bool positive_quality(std::string_view q) noexcept {
    if (q.empty() || (q.front() != '0' && q.front() != '1')) return false;
    const bool one = q.front() == '1';
    bool positive = one;
    if (q.size() == 1) return positive;
    if (q[1] != '.' || q.size() > 5) return false;
    for (char c : q.substr(2)) {
        if (c < '0' || c > (one ? '0' : '9')) return false;
        if (c != '0') positive = true;
    }
    return positive;
}

// The coding of one Accept-Encoding element and whether its q-value is above 0.
std::pair<std::string_view, bool> coding_of(std::string_view element) {
    const std::size_t semi = element.find(';');
    const std::string_view coding = trimmed(element.substr(0, semi));
    bool wanted = true;
    std::string_view params = semi == std::string_view::npos ? std::string_view() : element.substr(semi + 1);
    while (!params.empty()) {
        const std::size_t next = params.find(';');
        const std::string_view param = trimmed(params.substr(0, next));
        params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
        const std::size_t eq = param.find('=');
        if (eq != std::string_view::npos && same_word(trimmed(param.substr(0, eq)), "q"))
            wanted = positive_quality(trimmed(param.substr(eq + 1)));
    }
    return {coding, wanted};
}

struct Deflater {
    z_stream stream{};
    bool started = false;
    ~Deflater() {
        if (started) deflateEnd(&stream);
    }
};

}  // namespace

std::string entity_tag(std::string_view bytes, std::string_view suffix) {
    // libstdc++'s hash of bytes has a fixed seed, so the tag of the same
    // content outlives a restart.
    const std::uint64_t hash = std::hash<std::string_view>{}(bytes);
    return fmt::format("\"{:016x}{}{}\"", hash, suffix.empty() ? "" : "-", suffix);
}

bool none_match_holds(std::string_view field, std::string_view tag) {
    if (tag.size() >= 2 && tag.substr(0, 2) == "W/") tag.remove_prefix(2);
    std::size_t i = 0;
    while (i < field.size()) {
        if (is_space(field[i]) || field[i] == ',') {
            ++i;
            continue;
        }
        if (field[i] == '*') return true;
        if (field.compare(i, 2, "W/") == 0) i += 2;
        if (i >= field.size() || field[i] != '"') return false;  // not a list of tags
        const std::size_t close = field.find('"', i + 1);
        if (close == std::string_view::npos) return false;
        if (field.substr(i, close + 1 - i) == tag) return true;
        i = close + 1;
    }
    return false;
}

bool accepts_gzip(std::string_view field) {
    bool star = false, seen = false, gzip_wanted = false;
    while (!field.empty()) {
        const std::size_t comma = field.find(',');
        const auto [coding, wanted] = coding_of(field.substr(0, comma));
        field = comma == std::string_view::npos ? std::string_view() : field.substr(comma + 1);
        if (same_word(coding, "gzip") || same_word(coding, "x-gzip")) {
            // The last word on gzip holds; "gzip;q=0" refuses it outright.
            seen = true;
            gzip_wanted = wanted;
        } else if (coding == "*") {
            star = wanted;
        }
    }
    return seen ? gzip_wanted : star;
}

GzipPiece deflate_piece(std::string_view text, std::string_view before) {
    // One stream per thread, reset for each piece: a new one would allocate
    // and fault in its few hundred KiB of tables every time.
    thread_local Deflater z;
    if (!z.started) {
        // Raw deflate: the gzip wrapper is gzip_of's, once for all the pieces.
        if (deflateInit2(&z.stream, GZIP_LEVEL, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::bad_alloc();
        z.started = true;
    } else if (deflateReset(&z.stream) != Z_OK) {
        throw std::bad_alloc();
    }
    constexpr std::size_t WINDOW = 32 * 1024;
    if (before.size() > WINDOW) before.remove_prefix(before.size() - WINDOW);
    if (!before.empty() && deflateSetDictionary(&z.stream, reinterpret_cast<const Bytef *>(before.data()),
                                                static_cast<uInt>(before.size())) != Z_OK)
        throw std::bad_alloc();
    GzipPiece piece;
    // The bound of a whole stream, plus room for the flush's empty block.
    piece.deflated.resize(deflateBound(&z.stream, static_cast<uLong>(text.size())) + 16);
    z.stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    z.stream.avail_in = static_cast<uInt>(text.size());
    z.stream.next_out = reinterpret_cast<Bytef *>(piece.deflated.data());
    z.stream.avail_out = static_cast<uInt>(piece.deflated.size());
    if (deflate(&z.stream, Z_SYNC_FLUSH) != Z_OK || z.stream.avail_in != 0 || z.stream.avail_out == 0)
        throw std::bad_alloc();
    piece.deflated.resize(piece.deflated.size() - z.stream.avail_out);
    piece.crc = static_cast<uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef *>(text.data()), static_cast<uInt>(text.size())));
    piece.size = text.size();
    return piece;
}

std::string gzip_of(const std::vector<const GzipPiece *> &pieces) {
    // The member's header: deflate, no name or time, from Unix.
    std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    uLong crc = crc32(0L, Z_NULL, 0);
    uint32_t size = 0;
    for (const GzipPiece *piece : pieces) {
        out += piece->deflated;
        crc = crc32_combine(crc, piece->crc, static_cast<z_off_t>(piece->size));
        size += static_cast<uint32_t>(piece->size);  // modulo 2^32, as gzip counts
    }
    // An empty final block of fixed codes, then the trailer.
    out += std::string("\x03\x00", 2);
    for (const uint32_t word : {static_cast<uint32_t>(crc), size})
        for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((word >> shift) & 0xff);
    return out;
}

std::string gzip(std::string_view bytes) {
    const GzipPiece piece = deflate_piece(bytes, {});
    return gzip_of({&piece});
}

}  // namespace uptimectl
