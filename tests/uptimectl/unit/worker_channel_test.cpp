// The lines between a supervisor and its shard workers: every message
// comes back as sent, raw bytes included, whatever the reads cut it into.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "control/worker_channel.h"

namespace uptimectl {
namespace {

// Plays the reading end of the pipe: feeds the stream to one LineBuffer in pieces of `chunk` bytes
// and, after each piece, takes out every line that is complete so far. One piece can finish no
// line or several, so the inner loop runs until next() is empty. std::min shortens the last piece,
// and `chunk` must be above 0 or the outer loop would never advance.
std::vector<std::string> lines_of(const std::string &stream, std::size_t chunk) {
    LineBuffer buffer;
    std::vector<std::string> out;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        buffer.feed(stream.data() + at, std::min(chunk, stream.size() - at));
        while (std::optional<std::string> line = buffer.next()) out.push_back(*line);
    }
    return out;
}

TEST(WorkerChannel, MessagesComeBackWholeAcrossAnyCutOfTheStream) {
    MonitorInfo odd;
    odd.id = "6f1c0000-0000-4000-8000-000000000001";
    // The length 15 counts the 14 characters and the literal's closing zero byte, so the name also
    // checks that a zero inside a string survives.
    odd.name = std::string("caf\xe9 \"quoted\"\n", 15);  // not UTF-8, a quote and a line end
    odd.target = "127.0.0.1:80";
    odd.latency_ms = NAN;
    odd.status = 0;
    const WorkerResult result{odd.id, odd.name, 1, 12.5, 1700000000, "timeout", "no answer in 5 s"};
    // Six lines in all: four real messages, each bringing its own line end, then one that is not
    // JSON and one that is JSON of no known kind.
    const std::string stream = alive_message() + table_message({odd}) + result_message(result) +
                               names_message({odd.name, "b"}, true) + "not json\n" + "{\"other\":1}\n";
    // One byte at a time cuts at every place, 7 cuts at shifting places, and the whole stream
    // makes a single feed yield all six lines.
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, stream.size()}) {
        SCOPED_TRACE(chunk);
        const std::vector<std::string> lines = lines_of(stream, chunk);
        ASSERT_EQ(lines.size(), 6u);
        EXPECT_EQ(parse_worker_message(lines[0])->kind, WorkerMessage::Kind::alive);
        const WorkerMessage table = *parse_worker_message(lines[1]);
        ASSERT_EQ(table.kind, WorkerMessage::Kind::table);
        ASSERT_EQ(table.table.size(), 1u);
        EXPECT_EQ(table.table[0].name, odd.name);
        // NaN is unequal to itself, so an equality check could not pass here.
        EXPECT_TRUE(std::isnan(table.table[0].latency_ms));
        const WorkerMessage r = *parse_worker_message(lines[2]);
        ASSERT_EQ(r.kind, WorkerMessage::Kind::result);
        EXPECT_EQ(r.result.name, odd.name);
        EXPECT_EQ(r.result.status, 1);
        EXPECT_EQ(r.result.time, 1700000000);
        EXPECT_EQ(r.result.reason_text, "no answer in 5 s");
        const WorkerMessage names = *parse_worker_message(lines[3]);
        EXPECT_EQ(names.names, (std::vector<std::string>{odd.name, "b"}));
        EXPECT_TRUE(names.reload);
        EXPECT_FALSE(parse_worker_message(lines[4]));
        EXPECT_FALSE(parse_worker_message(lines[5]));
    }
}

TEST(WorkerChannel, ALineLongerThanTheLimitIsDroppedWholeAndTheNextOneKept) {
    LineBuffer buffer;
    const std::string big(LineBuffer::MAX_LINE + 10, 'x');
    buffer.feed(big.data(), big.size());
    // No line end has come yet, so there is nothing to hand out. The buffer must still remember
    // that it is inside an oversized line: the "yyy" fed next is that line's tail and must not
    // come out as a line of its own.
    EXPECT_FALSE(buffer.next());
    const std::string rest = "yyy\n" + alive_message();
    buffer.feed(rest.data(), rest.size());
    const std::optional<std::string> line = buffer.next();
    ASSERT_TRUE(line);
    // next() gives the line without its line end, which is added back to compare.
    EXPECT_EQ(*line + "\n", alive_message());
    EXPECT_FALSE(buffer.next());
}

}  // namespace
}  // namespace uptimectl
