// The transfer settings every request of the engine shares (the owners of
// handles and header lists are in base/owners.h).
#ifndef UPTIME_CHECKS_CURL_HANDLE_H
#define UPTIME_CHECKS_CURL_HANDLE_H

#include <curl/curl.h>

#include "base/owners.h"

namespace ue {

// The engine runs inside a multi-threaded host: libcurl must not use signals
// for its time limits, and a URL may only ever reach a web server, never a
// file or another protocol's server.
inline void restrict_transfer(CURL *handle) noexcept {
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
}

inline constexpr char USER_AGENT[] = "velmaran-uptime-engine/1.0";

}  // namespace ue

#endif  // UPTIME_CHECKS_CURL_HANDLE_H
