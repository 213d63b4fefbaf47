// The notify protocol through sd_notify, and the watchdog's self-check over
// HTTP, which goes through the same accept loop, view lock and engine lock as
// any scrape.
#include "serve/service_notify.h"

#include <httplib.h>

#ifdef UPTIMECTL_HAVE_LIBSYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace uptimectl {
namespace {

void notify([[maybe_unused]] const std::string &state) noexcept {
#ifdef UPTIMECTL_HAVE_LIBSYSTEMD
    (void)sd_notify(0, state.c_str());
#endif
}

// The address to reach a server listening on `address`: a wildcard one is
// reached on loopback of the same family, and every address (which takes
// IPv4 too) on IPv4's, which a host with IPv6 turned off still has.
ListenAddress reachable(ListenAddress address) {
    if (address.host == "0.0.0.0" || address.all_addresses) address.host = "127.0.0.1";
    if (address.host == "::") address.host = "::1";
    return address;
}

// True when GET /metrics is answered 200 within the timeouts.
bool answers(const ListenAddress &address, std::chrono::microseconds limit) {
    const std::string host =
        address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host;
    httplib::Client client(host, address.port);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    const time_t limit_sec = seconds > 0 ? static_cast<time_t>(seconds) : 1;
    client.set_connection_timeout(limit_sec);
    client.set_read_timeout(limit_sec);
    client.set_write_timeout(limit_sec);
    const httplib::Result result = client.Get("/metrics");
    return result && result->status == 200;
}

}  // namespace

bool service_notify_built() noexcept {
#ifdef UPTIMECTL_HAVE_LIBSYSTEMD
    return true;
#else
    return false;
#endif
}

ServiceNotifier::ServiceNotifier() noexcept {
#ifdef UPTIMECTL_HAVE_LIBSYSTEMD
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) watchdog_ = std::chrono::microseconds(usec);
#endif
}

ServiceNotifier::~ServiceNotifier() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void ServiceNotifier::ready(const std::string &status, const ListenAddress &address,
                            std::function<bool()> healthy) {
    notify("READY=1\nSTATUS=" + status);
    if (watchdog_.count() > 0 && !thread_.joinable())
        thread_ = std::thread(
            [this, to = reachable(address), healthy = std::move(healthy)] { watch(to, healthy); });
}

void ServiceNotifier::stopping() noexcept {
    notify("STOPPING=1");
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
}

void ServiceNotifier::watch(ListenAddress address, const std::function<bool()> &healthy) {
    const std::chrono::microseconds period = watchdog_ / 2;
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        const auto next = std::chrono::steady_clock::now() + period;
        lock.unlock();
        const bool alive = answers(address, period) && (!healthy || healthy());
        lock.lock();
        if (stopping_) break;
        if (alive) notify("WATCHDOG=1");
        wake_.wait_until(lock, next, [this] { return stopping_; });
    }
}

}  // namespace uptimectl
