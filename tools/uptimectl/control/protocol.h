// The control protocol, version 1: the client connects to the daemon's
// socket, writes one request, a JSON object on one line, and reads one
// answer, a JSON object on one line; then both close.
//
//   request: {"version": 1, "command": "list", "args": {...}}
//   answer:  {"version": 1, "ok": true, "result": {...}}
//            {"version": 1, "ok": false, "exit": 1, "error": "message"}
//
// "exit" is the status the command exits with offline for the same error
// (1 a failure, 2 a refused request). A request of another version gets an
// error answer naming the version the daemon speaks.
//
// Both sides may name a storage directory by its device and inode, which
// every spelling of it shares (a link to it too):
//
//   "directory": {"dev": 2049, "ino": 131074, "path": "/var/lib/uptimectl"}
//
// The client names the directory it asked for in its request, and a daemon
// that serves another refuses the request; the daemon names the directory
// it serves in its answer, and the client takes no answer that lacks it or
// names another. Peers that know nothing of the member ignore it.
#ifndef UPTIMECTL_CONTROL_PROTOCOL_H
#define UPTIMECTL_CONTROL_PROTOCOL_H

#include <yyjson.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/owners.h"

namespace uptimectl {

constexpr int64_t CONTROL_PROTOCOL_VERSION = 1;
// Room for an apply of the largest monitors file the reader takes (16 MiB)
// even when JSON's escapes double it, and for the rest of the request.
constexpr std::size_t MAX_REQUEST_BYTES = (33u << 20);
constexpr std::size_t MAX_ANSWER_BYTES = 64u << 20;
// How long the daemon waits for a whole request after accepting.
constexpr std::chrono::milliseconds REQUEST_DEADLINE{2000};

// A storage directory as the protocol names it; equal when device and inode are.
struct DirectoryIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    std::string path;  // as its side spells it, for messages
    bool operator==(const DirectoryIdentity &other) const noexcept {
        return device == other.device && inode == other.inode;
    }
};

// The identity of the directory `dir` (links followed), or nothing when it
// cannot be examined.
std::optional<DirectoryIdentity> directory_identity(const std::string &dir);

// A request or answer text (a JSON object on one line) with the "directory"
// member added.
std::string with_directory(std::string_view text, const DirectoryIdentity &directory);

// A request as the daemon's handler sees it: a command name and its
// arguments, an object (empty when the request had none).
struct Request {
    std::string command;
    ue::YyjsonDoc doc;
    yyjson_val *args = nullptr;
    std::optional<DirectoryIdentity> directory;  // the one the client asked for, when it says

    std::string string_arg(const char *key) const;
    int64_t int_arg(const char *key, int64_t fallback) const;
    double real_arg(const char *key, double fallback) const;
    bool bool_arg(const char *key) const;
};

// Parses a request text; nothing, with `error` set, when it is not a
// request of this version.
std::optional<Request> parse_request(std::string_view text, std::string &error);

// Builds a request or an answer's result: an object to add members to.
class JsonBuilder {
public:
    JsonBuilder();
    yyjson_mut_doc *doc() const noexcept { return doc_.get(); }
    yyjson_mut_val *root() const noexcept { return root_; }
    JsonBuilder &set(const char *key, std::string_view value);
    JsonBuilder &set(const char *key, int64_t value);
    JsonBuilder &set(const char *key, double value);
    JsonBuilder &set_bool(const char *key, bool value);
    // An array of texts, each copied whole.
    JsonBuilder &set_texts(const char *key, const std::vector<std::string> &values);
    // Appends `item`'s members as a new object to the array `key`, made on
    // first use.
    JsonBuilder &append(const char *key, const JsonBuilder &item);

private:
    ue::YyjsonMutDoc doc_;
    yyjson_mut_val *root_;
};

// The request text (one line, with its newline) of a command and its args.
std::string request_text(std::string_view command, const JsonBuilder &args);
// The answer texts (one line each, with the newline).
std::string ok_answer(const JsonBuilder &result);
std::string error_answer(std::string_view message, int exit_status);

// An answer as the client reads it.
struct Answer {
    bool ok = false;
    int exit_status = 1;
    std::string error;
    ue::YyjsonDoc doc;
    yyjson_val *result = nullptr;                // an object when ok
    std::optional<DirectoryIdentity> directory;  // the one the daemon serves, when it says

    std::string string_of(const char *key) const;
    int64_t int_of(const char *key, int64_t fallback) const;
};

// Parses an answer text; an answer with ok false and a message when the
// text is not one.
Answer parse_answer(std::string_view text);

}  // namespace uptimectl

#endif  // UPTIMECTL_CONTROL_PROTOCOL_H
