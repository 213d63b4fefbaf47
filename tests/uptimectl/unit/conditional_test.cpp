// Entity tags, the If-None-Match and Accept-Encoding tests, and gzip built
// from pieces, decoded with zlib's own inflate.
#include "serve/conditional.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace uptimectl {
namespace {

std::string gunzip(const std::string &packed) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    std::string out(1 << 20, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(packed.data()));
    z.avail_in = static_cast<uInt>(packed.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_FINISH);  // checks the CRC and the length in the trailer
    out.resize(z.total_out);
    EXPECT_EQ(rc, Z_STREAM_END);
    EXPECT_EQ(z.avail_in, 0u);  // nothing after the member
    inflateEnd(&z);
    return out;
}

TEST(Conditional, NoneMatch) {
    const std::string tag = entity_tag("{\"a\":1}");
    struct Case {
        std::string field;
        bool holds;
    };
    const Case cases[] = {
        {tag, true},
        {"W/" + tag, true},  // compared weakly
        {"\"other\", " + tag, true},
        {" \"x,y\" ," + tag + " ", true},  // a comma inside a tag
        {"*", true},
        {"", false},
        {"\"other\"", false},
        {tag.substr(1), false},  // unquoted: not a list of tags
        {entity_tag("{\"a\":2}"), false},
        {entity_tag("{\"a\":1}", "gzip"), false},  // another encoding is another tag
    };
    for (const Case &c : cases) EXPECT_EQ(none_match_holds(c.field, tag), c.holds) << c.field;
    EXPECT_EQ(tag, entity_tag("{\"a\":1}"));
}

TEST(Conditional, AcceptsGzip) {
    struct Case {
        const char *field;
        bool gzip;
    };
    const Case cases[] = {
        {"gzip", true},
        {"gzip, deflate, br", true},
        {"GZip;q=0.5", true},
        {"x-gzip", true},
        {"*", true},
        {"", false},
        {"identity", false},
        {"br, deflate", false},
        {"gzip;q=0", false},
        {"gzip; q=0.000", false},
        {"gzip;q=0.001", true},
        {"*, gzip;q=0", false},  // named beats the star
        {"*;q=0", false},
        {"gzip;q=abc", false},
        {"gzip;q=1.5", false},
        {"gzipped", false},
    };
    for (const Case &c : cases) EXPECT_EQ(accepts_gzip(c.field), c.gzip) << c.field;
}

TEST(Conditional, PiecesJoinIntoOneMember) {
    // Pieces deflated against the text before them decode as one stream;
    // a piece made again after its neighbour changed joins as well.
    std::vector<std::string> texts = {"{\"monitors\":["};
    for (int i = 0; i < 40; ++i) {
        std::string text = std::string(i ? "," : "") + "{\"id\":\"m" + std::to_string(i) + "\",\"series\":[";
        for (int k = 0; k < 30; ++k) text += "[60," + std::to_string(k % 4) + ",5,7,0],";
        texts.push_back(text + "[0,0,0,0,0]]}");
    }
    texts.push_back("]}");
    std::vector<GzipPiece> pieces;
    std::string whole;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        pieces.push_back(deflate_piece(texts[i], i ? texts[i - 1] : ""));
        whole += texts[i];
    }
    std::vector<const GzipPiece *> order;
    for (const GzipPiece &p : pieces) order.push_back(&p);
    const std::string packed = gzip_of(order);
    EXPECT_EQ(gunzip(packed), whole);
    EXPECT_LT(packed.size(), whole.size() / 10);  // each piece draws on the one before

    texts[5] = ",{\"id\":\"changed\"}";
    pieces[5] = deflate_piece(texts[5], texts[4]);
    pieces[6] = deflate_piece(texts[6], texts[5]);
    std::string changed;
    for (const std::string &t : texts) changed += t;
    EXPECT_EQ(gunzip(gzip_of(order)), changed);

    EXPECT_EQ(gunzip(gzip("")), "");
    const std::string big(300'000, 'x');
    EXPECT_EQ(gunzip(gzip(big)), big);
}

}  // namespace
}  // namespace uptimectl
