// The transfer settings every request of the engine shares, and adding to a
// header list (the owners of handles and lists are in base/owners.h).
#ifndef UPTIME_CHECKS_CURL_HANDLE_H
#define UPTIME_CHECKS_CURL_HANDLE_H

#include <curl/curl.h>

#include "base/owners.h"

namespace ue {

// Adds one line to the list; on failure the list stays as it was.
inline void append_header(CurlHeaderList &list, const char *line) noexcept {
    if (curl_slist *head = curl_slist_append(list.get(), line)) {
        (void)list.release();
        list.reset(head);
    }
}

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
