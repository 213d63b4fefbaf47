// Delivery of notifications: what each answer of a receiver makes of a POST,
// the wait before a failed one is tried again, the counters of the attempts,
// and the times an Alertmanager is told. Against real loopback receivers.
#include <yyjson.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "alert_receiver.h"
#include "alerts/alert_center.h"
#include "alerts/http_post.h"
#include "support/fixtures.h"

namespace uptimectl {
namespace {

using namespace std::chrono_literals;
using uptimectl_test::AlertReceiver;

const char *outcome_name(PostOutcome o) {
    return o == PostOutcome::delivered ? "delivered" : o == PostOutcome::rejected ? "rejected" : "failed";
}

TEST(HttpPost, TheAnswerDecidesWhetherToTryAgain) {
    struct Case {
        int status;
        std::size_t body_bytes;
        PostOutcome outcome;
    };
    const Case cases[] = {
        {200, 0, PostOutcome::delivered},
        {204, 0, PostOutcome::delivered},
        {299, 0, PostOutcome::delivered},
        {200, 3 * POST_ANSWER_CAP, PostOutcome::delivered},  // an answer cut at the cap still said 200
        {400, 0, PostOutcome::rejected},
        {404, 0, PostOutcome::rejected},
        {407, 0, PostOutcome::rejected},
        {409, 0, PostOutcome::rejected},
        {499, 0, PostOutcome::rejected},
        {408, 0, PostOutcome::failed},  // the receiver timed out reading: worth another try
        {429, 0, PostOutcome::failed},  // too many requests: later
        {500, 0, PostOutcome::failed},
        {503, 0, PostOutcome::failed},
        {599, 0, PostOutcome::failed},
        {302, 0, PostOutcome::failed},  // a redirect is not followed
        {304, 0, PostOutcome::failed},
    };
    AlertReceiver receiver;
    const std::atomic<bool> stop{false};
    for (const Case &c : cases) {
        const std::string path = "/" + std::to_string(c.status) + "-" + std::to_string(c.body_bytes);
        receiver.answer(path, c.status, c.body_bytes);
        const PostResult r = http_post_json(receiver.url(path), {"X-Token: t"}, R"({"a":1})", stop);
        EXPECT_STREQ(outcome_name(r.outcome), outcome_name(c.outcome)) << path << ": " << r.error;
        EXPECT_EQ(r.status, c.status) << path;
        EXPECT_EQ(receiver.posts(path).size(), 1u) << path;
    }
    // No answer at all: a port nobody listens on.
    std::string closed_url;
    {
        AlertReceiver gone;
        closed_url = gone.url("/hook");
    }
    const PostResult r = http_post_json(closed_url, {}, "{}", stop);
    EXPECT_EQ(r.outcome, PostOutcome::failed);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.error.empty());
}

TEST(Backoff, DoublesUpToTheCapWithAFifthOfJitter) {
    AlertConfig config;
    config.backoff_first_ms = 1000;
    config.backoff_max_ms = 300000;
    struct Case {
        int attempts;
        int64_t base_ms;
    };
    const Case cases[] = {{0, 1000},    {1, 1000},    {2, 2000},    {3, 4000},        {9, 256000},
                          {10, 300000}, {11, 300000}, {64, 300000}, {1 << 30, 300000}};
    std::mt19937 random(12345);
    for (const Case &c : cases) {
        int64_t low = INT64_MAX, high = 0;
        for (int i = 0; i < 400; ++i) {
            const int64_t ms = backoff_delay(config, c.attempts, random).count();
            low = std::min(low, ms);
            high = std::max(high, ms);
        }
        // Within a fifth either way, and spread over nearly all of it.
        EXPECT_GE(low, c.base_ms * 8 / 10) << c.attempts;
        EXPECT_LE(high, c.base_ms * 12 / 10) << c.attempts;
        EXPECT_LT(low, c.base_ms * 82 / 100) << c.attempts;
        EXPECT_GT(high, c.base_ms * 118 / 100) << c.attempts;
    }
    config.backoff_first_ms = 500000;  // a first wait above the cap is the cap
    const int64_t ms = backoff_delay(config, 1, random).count();
    EXPECT_GE(ms, 240000);
    EXPECT_LE(ms, 360000);
}

const MonitorInfo WEB{"m1", "web", 0, "HTTP", "http://example.invalid/", 60, 0, 0.0, 0, 100.0};

AlertConfig config_for(const std::vector<ReceiverConfig> &receivers) {
    AlertConfig config;
    config.receivers = receivers;
    config.context.instance = "test";
    config.backoff_first_ms = 20;
    config.backoff_max_ms = 40;
    return config;
}

// The line of the counter of `result` for the receiver named `receiver`.
std::string counter(const std::string &metrics, const std::string &receiver, const std::string &result) {
    const std::string head =
        "uptime_notifications_total{receiver=\"" + receiver + "\",result=\"" + result + "\"} ";
    const std::size_t at = metrics.find(head);
    return at == std::string::npos
               ? "missing"
               : metrics.substr(at + head.size(), metrics.find('\n', at) - at - head.size());
}

TEST(AlertCenter, CountsEachAttemptAsDeliveredRejectedOrFailed) {
    ue_test::TempDir dir;
    AlertReceiver receiver;
    receiver.answer("/ok", 204);
    receiver.answer("/refuses", 404);
    receiver.answer("/down", 503);
    const std::string origin = url_origin(receiver.url("/"));
    AlertCenter center(config_for({{ReceiverKind::json, receiver.url("/ok"), {}},
                                   {ReceiverKind::json, receiver.url("/refuses"), {}},
                                   {ReceiverKind::json, receiver.url("/down"), {}}}),
                       dir.path(), {WEB});
    center.observe(WEB.id, WEB.name, 0, 1.0, 1000);
    center.observe(WEB.id, WEB.name, 0, 1.0, 1010);  // opens the alert

    // The failing one is tried again after its short backoff.
    ASSERT_TRUE(receiver.wait_posts("/down", 3));
    center.drain(5s);
    std::string metrics = center.metrics_text();
    EXPECT_EQ(counter(metrics, "webhook " + origin, "delivered"), "1") << metrics;
    EXPECT_EQ(counter(metrics, "webhook " + origin + " #2", "rejected"), "1") << metrics;
    EXPECT_EQ(counter(metrics, "webhook " + origin + " #2", "delivered"), "0") << metrics;
    EXPECT_GE(std::stoi(counter(metrics, "webhook " + origin + " #3", "failed")), 2) << metrics;
    EXPECT_EQ(counter(metrics, "webhook " + origin + " #3", "delivered"), "0") << metrics;
    EXPECT_EQ(receiver.posts("/ok").size(), 1u);
    EXPECT_EQ(receiver.posts("/refuses").size(), 1u) << "a refused notification was sent again";

    // Back up, the one waiting goes through once and then rests.
    receiver.answer("/down", 200);
    for (int i = 0;
         i < 500 && counter(center.metrics_text(), "webhook " + origin + " #3", "delivered") != "1"; ++i)
        std::this_thread::sleep_for(10ms);
    metrics = center.metrics_text();
    EXPECT_EQ(counter(metrics, "webhook " + origin + " #3", "delivered"), "1") << metrics;
    const std::size_t posts = receiver.posts("/down").size();
    std::this_thread::sleep_for(100ms);  // several backoffs long
    EXPECT_EQ(receiver.posts("/down").size(), posts);
}

std::string json_string_at(const std::string &text, const char *pointer) {
    yyjson_doc *doc = yyjson_read(text.data(), text.size(), 0);
    if (doc == nullptr) return "not JSON";
    yyjson_val *v = yyjson_ptr_get(yyjson_doc_get_root(doc), pointer);
    std::string found = yyjson_is_str(v) ? yyjson_get_str(v) : "missing";
    yyjson_doc_free(doc);
    return found;
}

// A resolve made by a result stamped ahead of the clock (recorded from a
// host whose clock runs fast) still ends the alert when it is sent, not in
// the future, where Alertmanager would keep it firing until then.
TEST(AlertCenter, AResolveEndsTheAlertNoLaterThanItIsSent) {
    ue_test::TempDir dir;
    AlertReceiver receiver;
    const std::string path = "/api/v2/alerts";
    AlertCenter center(config_for({{ReceiverKind::alertmanager, receiver.url("/"), {}}}), dir.path(), {WEB});
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    center.observe(WEB.id, WEB.name, 0, 1.0, now - 20);
    center.observe(WEB.id, WEB.name, 0, 1.0, now - 10);
    ASSERT_TRUE(receiver.wait_posts(path, 1));
    center.observe(WEB.id, WEB.name, 1, 1.0, now + 3600, ResultOrigin::recorded);
    ASSERT_TRUE(receiver.wait_posts(path, 2));

    const std::vector<uptimectl_test::ReceivedPost> posts = receiver.posts(path);
    const uptimectl_test::ReceivedPost &resolve = posts.back();
    const std::string ends = json_string_at(resolve.body, "/0/endsAt");
    EXPECT_LE(ends, rfc3339_utc(resolve.arrived)) << resolve.body;
    EXPECT_GE(ends, rfc3339_utc(now)) << resolve.body;
    EXPECT_EQ(json_string_at(resolve.body, "/0/startsAt"), rfc3339_utc(now - 20)) << resolve.body;
    // An open alert's end lies ahead, by three re-post periods.
    const std::string opened_ends = json_string_at(posts.front().body, "/0/endsAt");
    EXPECT_GT(opened_ends, rfc3339_utc(posts.front().arrived + 60)) << posts.front().body;
}

// A whole run of results stamped ahead: the alert cannot start later than
// it is sent either, or its end would come before its start, which
// Alertmanager refuses.
TEST(AlertCenter, AnAlertStampedAheadStartsNoLaterThanItIsSent) {
    ue_test::TempDir dir;
    AlertReceiver receiver;
    const std::string path = "/api/v2/alerts";
    AlertCenter center(config_for({{ReceiverKind::alertmanager, receiver.url("/"), {}}}), dir.path(), {WEB});
    const int64_t ahead = static_cast<int64_t>(std::time(nullptr)) + 3600;
    center.observe(WEB.id, WEB.name, 0, 1.0, ahead, ResultOrigin::recorded);
    center.observe(WEB.id, WEB.name, 0, 1.0, ahead + 10, ResultOrigin::recorded);
    ASSERT_TRUE(receiver.wait_posts(path, 1));
    center.observe(WEB.id, WEB.name, 1, 1.0, ahead + 20, ResultOrigin::recorded);
    ASSERT_TRUE(receiver.wait_posts(path, 2));
    for (const uptimectl_test::ReceivedPost &post : receiver.posts(path)) {
        const std::string starts = json_string_at(post.body, "/0/startsAt");
        EXPECT_LE(starts, rfc3339_utc(post.arrived)) << post.body;
        EXPECT_LE(starts, json_string_at(post.body, "/0/endsAt")) << post.body;
    }
}

}  // namespace
}  // namespace uptimectl
