// The checks a request's values must pass before they reach the engine.
// The command line runs them before it asks anyone, and the request's work
// runs them again, so a request that came over the control socket without
// the command line is held to the same rules.
#ifndef UPTIMECTL_CLI_REQUEST_CHECKS_H
#define UPTIMECTL_CLI_REQUEST_CHECKS_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "monitors_file/monitor_file.h"

namespace uptimectl {

// The engine keeps at most this many bytes of the webhook URL (and
// MAX_NAME_BYTES, MAX_TARGET_BYTES of a name and a target).
constexpr std::size_t MAX_URL_BYTES = 1023;

// A name or target the engine would store otherwise than given: not UTF-8
// (its views then show no monitor at all) or longer than it keeps (a cut
// can end inside a character, and a cut target probes something else).
// Throws as usage_error does, naming `what`.
void refuse_unstorable(const char *what, const std::string &text, std::size_t max_bytes);

// A URL the engine would never post to (another scheme: it adds none) or
// never save (not UTF-8, so config.json keeps the old one; longer than it
// keeps); spaces and control characters are no part of a URL either.
void refuse_unusable_url(const std::string &url);

// An add's values as a request carries them: the name and target as above,
// a type code the engine has, and an interval of 1 second up to INT32_MAX.
void refuse_bad_monitor(const std::string &name, int64_t type, const std::string &target, int64_t interval);

// A recorded result's values: a status code that fits 32 bits and a finite
// latency of 0 or more milliseconds.
void refuse_bad_result(int64_t status, double latency_ms);

}  // namespace uptimectl

#endif  // UPTIMECTL_CLI_REQUEST_CHECKS_H
