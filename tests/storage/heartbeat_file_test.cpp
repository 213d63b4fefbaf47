// heartbeats.dat: the exact bytes written from a record, and which files
// the loader takes.
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/state.h"
#include "history/history.h"
#include "storage/storage.h"
#include "storage_support.h"

using namespace ue_test;

namespace {

// These tests build heartbeat files byte by byte and use them in both directions. For writing,
// results go in through uptime_heartbeat_record, a save follows, and the file must equal the built
// image. For loading, a monitor list and an image are put on disk before start, because start
// reads them, and the checks then look into ue::s_monitors. Both directions rest on one layout: a
// header with the count at byte 12 and the head at byte 16, a ring of 4096 slots of 13 bytes, and
// the day buckets.
TEST_F(EngineTest, HeartbeatFileHoldsTheRecordsAtTheirOffsets) {
    std::string id = add_monitor();
    std::string expected = dat_image(0, 0);
    EXPECT_EQ(read_file(dat_path(dir_, id)), expected) << "a new monitor's file: empty history, zero bytes";

    ASSERT_EQ(uptime_heartbeat_record(id.c_str(), 1, 86400 * 3 + 5, 12.5), 0);
    ASSERT_EQ(uptime_heartbeat_record(id.c_str(), 0, 86400 * 3 + 65, 0.25), 0);
    // 258 is 0x102, so one byte keeps 2, and 1e40 is beyond the largest float, about 3.4e38. The
    // negative time falls on day -2.
    ASSERT_EQ(uptime_heartbeat_record(id.c_str(), 258, -86400 * 2, 1e40),
              0);  // status byte 2, infinite float
    ASSERT_EQ(uptime_save_state(), 0);
    // The history code fills the highest free bucket first.
    expected = dat_image(3, 3);
    put_heartbeat(expected, 0, 86400 * 3 + 5, 1, 12.5f);
    put_heartbeat(expected, 1, 86400 * 3 + 65, 0, 0.25f);
    put_heartbeat(expected, 2, -86400 * 2, 2, INFINITY);
    // Both results of day 3 share this bucket, one up out of two. In the next one, status 2 adds
    // to the day's total but not to its up count.
    put_bucket(expected, 89, 3, 1, 2);
    put_bucket(expected, 88, -2, 0, 1);
    EXPECT_EQ(read_file(dat_path(dir_, id)), expected);
}

TEST_F(EngineTest, FullRingWrapsInTheHeaderAndReadsBack) {
    std::string id = add_monitor();
    // Result i goes to slot i % 4096, so the last one, i = 4096, returns to slot 0 and moves the
    // head to 1 while the count stays at 4096.
    for (int i = 0; i < 4097; i++) ASSERT_EQ(uptime_heartbeat_record(id.c_str(), i % 3 == 0, 1000 + i, i), 0);
    ASSERT_EQ(uptime_save_state(), 0);
    const std::string file = read_file(dat_path(dir_, id));
    ASSERT_EQ(file.size(), kDatSize);
    EXPECT_EQ(get_le<int32_t>(file, 12), 4096);
    EXPECT_EQ(get_le<int32_t>(file, 16), 1);
    EXPECT_EQ(get_le<int64_t>(file, kRingOffset), 1000 + 4096) << "the 4097th overwrote slot 0";
    const std::string view = uptime_get_heartbeats_json(id.c_str(), 0);
    restart();
    EXPECT_EQ(uptime_get_heartbeats_json(id.c_str(), 0), view);
}

struct DatCase {
    const char *label;
    std::string bytes;
    int32_t count;  // what the monitor loads with; 0 and 0 for a refused file
    int32_t head;
    // Kept apart from the count because a file with a header and no ring still loads with count 1
    // and head 1, while its slots stay zero.
    bool ring_kept;  // slot 0 and bucket 0 come from the file
};

TEST_F(StorageTest, LoaderRefusesForeignOrOutOfRangeFiles) {
    auto image = [](int32_t count, int32_t head, int32_t version = 1, int32_t capacity = 4096) {
        std::string bytes = dat_image(count, head, version, capacity);
        // Time 777 and day 9 are marks: seeing them in memory proves that the ring and the buckets
        // came from the file, whatever the header says.
        put_heartbeat(bytes, 0, 777, 1, 3.5f);
        put_bucket(bytes, 0, 9, 1, 1);
        return bytes;
    };
    std::string foreign = image(1, 1);
    foreign[0] = 'X';
    const std::string whole = image(1, 1);
    std::string cut_ring = whole.substr(0, kRingOffset + 13 * 2 + 5);  // two slots and a part of the third
    // The limits differ by one: a count of 4096 is a full ring, but the head is a slot index and
    // ends at 4095. The version is not checked, and bytes past the end are ignored.
    const DatCase cases[] = {
        {"ordinary", whole, 1, 1, true},
        {"version 7", image(1, 1, 7), 1, 1, true},
        {"bytes beyond the end", whole + std::string(100, '\x7f'), 1, 1, true},
        {"full ring", image(4096, 4095), 4096, 4095, true},
        {"capacity 2048", image(1, 1, 1, 2048), 0, 0, false},
        {"count 4097", image(4097, 1), 0, 0, false},
        {"count -1", image(-1, 1), 0, 0, false},
        {"head 4096", image(1, 4096), 0, 0, false},
        {"head -1", image(1, -1), 0, 0, false},
        {"foreign magic", foreign, 0, 0, false},
        {"header only", whole.substr(0, kRingOffset), 1, 1, false},
        {"short header", whole.substr(0, 23), 0, 0, false},
        {"empty", "", 0, 0, false},
    };
    for (const DatCase &c : cases) {
        SCOPED_TRACE(c.label);
        put("monitors.json", R"([{"id": "m"}])");
        put("data/m/heartbeats.dat", c.bytes);
        start();
        ASSERT_EQ(ue::s_monitor_count, 1);
        // This refers to the engine's own table, so the checks through it come before the cleanup.
        const ue::Monitor &m = ue::s_monitors[0];
        EXPECT_EQ(m.hb_count, c.count);
        EXPECT_EQ(m.hb_head, c.head);
        EXPECT_EQ(int64_t{m.heartbeats[0].time}, c.ring_kept ? 777 : 0);
        EXPECT_EQ(m.daily_buckets[0].day, c.ring_kept ? 9 : 0);
        if (!c.ring_kept) {
            static const ue::Monitor zero{};
            // Slot 0 alone would not show a refused file that had filled later slots, so the whole
            // ring is compared.
            EXPECT_EQ(std::memcmp(m.heartbeats, zero.heartbeats, sizeof zero.heartbeats), 0);
        }
        uptime_engine_cleanup();
        // A refused file is renamed aside as it was; a loaded one stays.
        const bool refused = c.count == 0 && !c.ring_kept;
        const auto aside = set_aside(dir_.file("data/m"), "heartbeats.dat");
        ASSERT_EQ(aside.size(), refused ? 1u : 0u);
        if (refused) {
            EXPECT_EQ(read_file(aside[0]), c.bytes);
            // Files set aside would otherwise add up over the cases: "foreign magic", the sixth
            // refused one, would find six instead of one.
            std::filesystem::remove(aside[0]);
        }
    }

    // A file cut inside the ring gives the slots it holds, the rest zero.
    put("monitors.json", R"([{"id": "m"}])");
    put("data/m/heartbeats.dat", cut_ring);
    start();
    const ue::Monitor &m = ue::s_monitors[0];
    EXPECT_EQ(m.hb_count, 1);
    EXPECT_EQ(int64_t{m.heartbeats[0].time}, 777);
    EXPECT_EQ(int64_t{m.heartbeats[2].time}, 0);
    // The image had day 9 here, but the cut comes before the buckets, so they stay zero although
    // the header and first slot were taken.
    EXPECT_EQ(m.daily_buckets[0].day, 0);
}

TEST_F(StorageTest, HeartbeatFileThatIsADirectoryGivesAnEmptyHistory) {
    put("monitors.json", R"([{"id": "m"}])");
    // The directory takes the file's own name, so the path exists but holds no readable bytes; the
    // monitor must still load.
    std::filesystem::create_directories(dat_path(dir_, "m"));
    start();
    ASSERT_EQ(ue::s_monitor_count, 1);
    EXPECT_EQ(ue::s_monitors[0].hb_count, 0);
}

}  // namespace
