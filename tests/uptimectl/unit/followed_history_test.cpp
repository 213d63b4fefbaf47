// The overview's series and days kept from one read of a heartbeats file to
// the next: after any run of in-place patches and rewrites they must be
// what a whole read of the file gives, bucket for bucket, and a patch after
// checks must be taken without reading the whole ring.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/heartbeat_layout.h"
#include "serve/followed_history.h"
#include "support/fixtures.h"

namespace uptimectl {
namespace {

using namespace ue::heartbeat_layout;

void put32(unsigned char *at, uint32_t v) {
    std::memcpy(at, &v, 4);
}

// A heartbeats file written as the engine writes it: whole through a
// rename, or a result at a time in place (slot, bucket, then header).
class RingFile {
public:
    explicit RingFile(std::string path) : path_(std::move(path)) {}
    const std::string &path() const { return path_; }

    void rewrite(const std::vector<StoredHeartbeat> &beats) {
        std::vector<unsigned char> file(FILE_SIZE, 0);
        std::memcpy(file.data(), MAGIC, sizeof MAGIC);
        put32(&file[VERSION_OFFSET], FORMAT_VERSION);
        put32(&file[CAPACITY_OFFSET], RING_CAPACITY);
        head_ = count_ = 0;
        for (const StoredHeartbeat &b : beats) {
            slot(file.data() + RING_OFFSET + BEAT_SIZE * static_cast<std::size_t>(head_), b);
            head_ = (head_ + 1) % RING_CAPACITY;
            count_ = std::min(count_ + 1, RING_CAPACITY);
        }
        header(file.data());
        // One bucket of today's counts, so that the days come along.
        put32(&file[BUCKETS_OFFSET], 20000);
        put32(&file[BUCKETS_OFFSET + BUCKET_UP_OFFSET], static_cast<uint32_t>(beats.size()));
        put32(&file[BUCKETS_OFFSET + BUCKET_TOTAL_OFFSET], static_cast<uint32_t>(beats.size()));
        const std::string temp = path_ + ".tmp";
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
        ::close(fd);
        ASSERT_EQ(std::rename(temp.c_str(), path_.c_str()), 0);
        total_ = static_cast<uint32_t>(beats.size());
    }

    void append(const StoredHeartbeat &b) {
        const int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        unsigned char beat[BEAT_SIZE];
        slot(beat, b);
        ASSERT_EQ(::pwrite(fd, beat, BEAT_SIZE,
                           static_cast<off_t>(RING_OFFSET + BEAT_SIZE * static_cast<std::size_t>(head_))),
                  static_cast<ssize_t>(BEAT_SIZE));
        ++total_;
        unsigned char bucket[8];
        put32(bucket, total_);
        put32(bucket + 4, total_);
        ASSERT_EQ(::pwrite(fd, bucket, 8, static_cast<off_t>(BUCKETS_OFFSET + BUCKET_UP_OFFSET)), 8);
        head_ = (head_ + 1) % RING_CAPACITY;
        count_ = std::min(count_ + 1, RING_CAPACITY);
        unsigned char head[HEADER_SIZE];
        header(head);
        ASSERT_EQ(::pwrite(fd, head, HEADER_SIZE, 0), static_cast<ssize_t>(HEADER_SIZE));
        ::close(fd);
    }

private:
    static void slot(unsigned char *at, const StoredHeartbeat &b) {
        const uint64_t t = static_cast<uint64_t>(b.time);
        std::memcpy(at, &t, 8);
        at[BEAT_STATUS_OFFSET] = b.status;
        std::memcpy(at + BEAT_LATENCY_OFFSET, &b.latency_ms, 4);
    }
    void header(unsigned char *at) const {
        std::memcpy(at, MAGIC, sizeof MAGIC);
        put32(at + VERSION_OFFSET, FORMAT_VERSION);
        put32(at + COUNT_OFFSET, static_cast<uint32_t>(count_));
        put32(at + HEAD_OFFSET, static_cast<uint32_t>(head_));
        put32(at + CAPACITY_OFFSET, RING_CAPACITY);
    }

    std::string path_;
    int32_t head_ = 0, count_ = 0;
    uint32_t total_ = 0;
};

StoredHeartbeat beat_at(int64_t time, int i) {
    return {time, static_cast<uint8_t>(i % 37 == 5 ? 0 : 1), static_cast<float>(1.5 + (i * 7919 % 97) / 3.0)};
}

// What a whole read gives, which the followed history must equal.
void expect_as_whole(const FollowedHistory &followed, const std::string &path, const std::string &when) {
    const StoredHistory whole = read_heartbeat_file(path);
    const Series want = bucket_series(whole.ring), got = followed.series();
    ASSERT_EQ(got.step, want.step) << when;
    ASSERT_EQ(got.points.size(), want.points.size()) << when;
    for (std::size_t i = 0; i < want.points.size(); ++i) {
        const SeriesPoint &a = got.points[i], &b = want.points[i];
        EXPECT_EQ(a.start, b.start) << when << ", point " << i;
        EXPECT_EQ(a.count, b.count) << when << ", point " << i;
        EXPECT_EQ(a.downs, b.downs) << when << ", point " << i;
        // Exactly: the same latencies added in the same order.
        EXPECT_EQ(a.min, b.min) << when << ", point " << i;
        EXPECT_EQ(a.max, b.max) << when << ", point " << i;
        EXPECT_EQ(a.mean, b.mean) << when << ", point " << i;
    }
    ASSERT_EQ(followed.days().size(), whole.days.size()) << when;
    for (std::size_t i = 0; i < whole.days.size(); ++i) {
        EXPECT_EQ(followed.days()[i].up, whole.days[i].up) << when;
        EXPECT_EQ(followed.days()[i].total, whole.days[i].total) << when;
    }
}

TEST(FollowedHistory, PatchesAreReadAloneAndAgreeWithAWholeRead) {
    struct Case {
        const char *what;
        int start;      // heartbeats written whole first
        int64_t every;  // seconds between them
        int appends;    // then appended in place, a read after each `batch`
        int batch;
    };
    const Case cases[] = {
        {"a ring filling up, within its buckets", 3000, 30, 60, 1},
        {"a full ring dropping its oldest, a few at a time", RING_CAPACITY, 30, 400, 7},
        {"a full ring at 1 s, a bucket's worth at a time", RING_CAPACITY, 1, 300, 45},
        {"a full ring, one result between reads", RING_CAPACITY, 60, 50, 1},
    };
    for (const Case &c : cases) {
        ue_test::TempDir dir;
        RingFile file(dir.file("heartbeats.dat"));
        std::vector<StoredHeartbeat> beats;
        int64_t t = 1'700'000'000;
        for (int i = 0; i < c.start; ++i) beats.push_back(beat_at(t += c.every, i));
        file.rewrite(beats);
        FollowedHistory followed;
        followed.update(file.path());
        EXPECT_TRUE(followed.read_whole()) << c.what;
        expect_as_whole(followed, file.path(), c.what);
        int partial = 0;
        for (int n = 0; n < c.appends; ++n) {
            file.append(beat_at(t += c.every, c.start + n));
            if ((n + 1) % c.batch != 0) continue;
            followed.update(file.path());
            partial += !followed.read_whole();
            expect_as_whole(followed, file.path(), std::string(c.what) + ", after " + std::to_string(n + 1));
        }
        // Only a change of the series' width reads the whole ring again.
        EXPECT_GE(partial, c.appends / c.batch - 1) << c.what;
    }
}

TEST(FollowedHistory, WhatNoPatchExplainsIsReadWhole) {
    ue_test::TempDir dir;
    RingFile file(dir.file("heartbeats.dat"));
    std::vector<StoredHeartbeat> beats;
    int64_t t = 1'700'000'000;
    for (int i = 0; i < RING_CAPACITY; ++i) beats.push_back(beat_at(t += 30, i));
    file.rewrite(beats);
    FollowedHistory followed;
    followed.update(file.path());

    // The ring went round once and a little between two reads: the head is
    // near where it was, but the newest heartbeat held is overwritten.
    for (int i = 0; i < RING_CAPACITY + 3; ++i) file.append(beat_at(t += 30, i + 1));
    followed.update(file.path());
    EXPECT_TRUE(followed.read_whole());
    expect_as_whole(followed, file.path(), "after a ring's worth and more");

    // A clock set back: the buckets are no longer stretches of the ring.
    file.append(beat_at(t - 5000, 3));
    followed.update(file.path());
    EXPECT_TRUE(followed.read_whole());
    expect_as_whole(followed, file.path(), "after a clock set back");
    file.append(beat_at(t += 30, 4));
    followed.update(file.path());
    EXPECT_TRUE(followed.read_whole());
    expect_as_whole(followed, file.path(), "while the ring is out of order");

    // A rewrite through a rename, with fewer heartbeats.
    beats.resize(100);
    file.rewrite(beats);
    followed.update(file.path());
    EXPECT_TRUE(followed.read_whole());
    expect_as_whole(followed, file.path(), "after a rewrite");

    // Gone: nothing held.
    ASSERT_EQ(std::remove(file.path().c_str()), 0);
    followed.update(file.path());
    EXPECT_TRUE(followed.series().points.empty());
    EXPECT_TRUE(followed.days().empty());
}

}  // namespace
}  // namespace uptimectl
