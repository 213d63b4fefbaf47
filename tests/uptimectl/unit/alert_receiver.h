// A receiver of alert notifications on 127.0.0.1 for the alerting tests:
// records every POST with the Unix second it arrived in, and answers each
// path with the status the test chose for it (200 until told otherwise).
#ifndef UPTIMECTL_TESTS_UNIT_ALERT_RECEIVER_H
#define UPTIMECTL_TESTS_UNIT_ALERT_RECEIVER_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/http_servers.h"

namespace uptimectl_test {

struct ReceivedPost {
    std::string path;
    std::string body;
    int64_t arrived = 0;  // Unix seconds
    std::string seen;     // what the arrival hook saw, if one is set
};

class AlertReceiver {
public:
    AlertReceiver();
    std::string url(const std::string &path) const { return server_.url(path); }
    // Posts to `path` from now on are answered with `status` and a body of
    // `body_bytes` bytes.
    void answer(const std::string &path, int status, std::size_t body_bytes = 0);
    // Runs at each arrival, before the answer; what it returns is kept with
    // the post.
    void on_arrival(std::function<std::string()> hook);
    std::vector<ReceivedPost> posts(const std::string &path);
    // Waits until `path` has had `count` posts; false when the limit ran out.
    bool wait_posts(const std::string &path, std::size_t count,
                    std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    struct Answer {
        int status = 200;
        std::size_t body_bytes = 0;
    };
    void handle(const httplib::Request &request, httplib::Response &response);

    std::mutex mutex_;
    std::condition_variable arrived_;
    std::map<std::string, Answer> answers_;
    std::function<std::string()> hook_;
    std::vector<ReceivedPost> posts_;
    ue_test::HttpServer server_;  // last: stops before what its handler uses goes
};

}  // namespace uptimectl_test

#endif  // UPTIMECTL_TESTS_UNIT_ALERT_RECEIVER_H
