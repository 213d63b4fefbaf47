/*
 * Plays the receiving end of alert posts: the constructor routes POSTs on every path to handle,
 * which runs the hook, picks the answer, records the post and wakes wait_posts. Test calls and the
 * handler share the answers, hook and posts under one mutex.
 */
#include "alert_receiver.h"

#include <ctime>

namespace uptimectl_test {

AlertReceiver::AlertReceiver()
    : server_([this](httplib::Server &s) {
          s.Post(".*", [this](const httplib::Request &q, httplib::Response &r) { handle(q, r); });
      }) {}

void AlertReceiver::answer(const std::string &path, int status, std::size_t body_bytes) {
    std::lock_guard lock(mutex_);
    answers_[path] = {status, body_bytes};
}

void AlertReceiver::on_arrival(std::function<std::string()> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

std::vector<ReceivedPost> AlertReceiver::posts(const std::string &path) {
    std::lock_guard lock(mutex_);
    std::vector<ReceivedPost> found;
    for (const ReceivedPost &p : posts_)
        if (p.path == path) found.push_back(p);
    return found;
}

bool AlertReceiver::wait_posts(const std::string &path, std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // Counts from construction on, since posts are never cleared: after two posts, waiting for one
    // more means asking for 3.
    return arrived_.wait_for(lock, limit, [&] {
        std::size_t n = 0;
        for (const ReceivedPost &p : posts_) n += p.path == path ? 1u : 0u;
        return n >= count;
    });
}

void AlertReceiver::handle(const httplib::Request &request, httplib::Response &response) {
    ReceivedPost post{request.path, request.body, static_cast<int64_t>(std::time(nullptr)), {}};
    std::lock_guard lock(mutex_);
    // The mutex is held here, so a hook that calls posts() or answer() on this receiver would
    // deadlock.
    if (hook_) post.seen = hook_();
    // The count test keeps operator[] from adding an entry for a path without an answer.
    const Answer answer = answers_.count(request.path) != 0 ? answers_[request.path] : Answer{};
    response.status = answer.status;
    if (answer.body_bytes > 0) response.set_content(std::string(answer.body_bytes, 'x'), "text/plain");
    posts_.push_back(std::move(post));
    arrived_.notify_all();
}

}  // namespace uptimectl_test
