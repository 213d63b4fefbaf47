// What lets one built answer serve many clients: its strong entity tag, the
// If-None-Match test that turns a repeat into a 304, the Accept-Encoding
// test, and gzip. Pure functions of their inputs.
#ifndef UPTIMECTL_SERVE_CONDITIONAL_H
#define UPTIMECTL_SERVE_CONDITIONAL_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace uptimectl {

// A strong tag, quoted, of these exact bytes; `suffix` (letters only) tells
// one encoding of the same content from another.
std::string entity_tag(std::string_view bytes, std::string_view suffix = {});

// Whether an If-None-Match field value (a list of tags, or "*") holds
// `tag`, compared weakly as a GET's precondition is: W/"x" matches "x".
// An empty field holds nothing.
bool none_match_holds(std::string_view field, std::string_view tag);

// Whether an Accept-Encoding field value takes gzip: "gzip" (or "x-gzip"),
// or else "*", with a q-value above 0. Codings are case-insensitive.
bool accepts_gzip(std::string_view field);

// A stretch of text deflated on its own, so that a gzip answer made of
// many stretches recompresses only those that changed. It ends on a byte
// boundary (a sync flush) and is never the final block, so pieces join by
// concatenation. `before` is the text that precedes it in the whole: its
// last 32 KiB are the dictionary, as they would be in one stream, so the
// piece must be made again when they change.
struct GzipPiece {
    std::string deflated;
    uint32_t crc = 0;  // CRC-32 of the text
    std::size_t size = 0;
};
GzipPiece deflate_piece(std::string_view text, std::string_view before);

// One gzip member of the pieces in order: what gzip of their joined texts
// decodes to.
std::string gzip_of(const std::vector<const GzipPiece *> &pieces);

// The bytes as one gzip member. Throws std::bad_alloc (as the two above do)
// when zlib runs out of memory.
std::string gzip(std::string_view bytes);

}  // namespace uptimectl

#endif  // UPTIMECTL_SERVE_CONDITIONAL_H
