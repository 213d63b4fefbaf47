// Telling a service manager how serve is doing, by the notify protocol of
// libsystemd's sd_notify: ready once it listens and knows its monitors, alive
// at half the manager's watchdog period while it answers its own metrics
// page, stopping when a signal ends it. Built without libsystemd, or run
// without a manager (no NOTIFY_SOCKET), every call does nothing.
#ifndef UPTIMECTL_SERVE_SERVICE_NOTIFY_H
#define UPTIMECTL_SERVE_SERVICE_NOTIFY_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "serve/listen_address.h"

namespace uptimectl {

// Whether this build speaks the protocol (libsystemd found at build time).
bool service_notify_built() noexcept;

class ServiceNotifier {
public:
    // Reads the manager's watchdog period (WATCHDOG_USEC), if it set one.
    ServiceNotifier() noexcept;
    // Stops and joins the watchdog thread.
    ~ServiceNotifier();
    ServiceNotifier(const ServiceNotifier &) = delete;
    ServiceNotifier &operator=(const ServiceNotifier &) = delete;

    // READY=1 with a one-line status; then, when the manager asked for a
    // watchdog, starts a thread that sends WATCHDOG=1 at half its period,
    // each time only after a GET /metrics to `address` has been answered
    // 200: a server or an engine that hangs stops the pings, and the
    // manager restarts the service. With `healthy`, a ping also waits for
    // it to say true (called on the watchdog's thread). A failed send is
    // ignored (the manager may be gone).
    void ready(const std::string &status, const ListenAddress &address, std::function<bool()> healthy = {});
    // STOPPING=1, and the pings end.
    void stopping() noexcept;

private:
    void watch(ListenAddress address, const std::function<bool()> &healthy);

    std::chrono::microseconds watchdog_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace uptimectl

#endif  // UPTIMECTL_SERVE_SERVICE_NOTIFY_H
