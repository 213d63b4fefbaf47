// The socket's places: the storage directory first; for a long directory, a
// short name under runtime directories, derived from the resolved path with
// a 64-bit FNV-1a hash (stable across builds and hosts).
#include "control/socket_path.h"

#include <fmt/format.h>
#include <sys/un.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "failure.h"

namespace uptimectl {
namespace {

constexpr std::size_t MAX_SOCKET_PATH = sizeof(sockaddr_un{}.sun_path) - 1;

uint64_t fnv1a(const std::string &text) {
    uint64_t hash = 0xcbf29ce484222325u;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3u;
    }
    return hash;
}

}  // namespace

std::string private_runtime_dir(uid_t uid) {
    return fmt::format("/tmp/uptimectl-{}", uid);
}

std::vector<std::string> control_socket_paths(const std::string &dir, const std::vector<uid_t> &owners) {
    std::error_code ec;
    std::filesystem::path resolved =
        std::filesystem::weakly_canonical(std::filesystem::absolute(dir, ec), ec);
    if (ec) resolved = dir;
    const std::string in_dir = (resolved / CONTROL_SOCKET_NAME).string();
    if (in_dir.size() <= MAX_SOCKET_PATH) return {in_dir};

    const std::string name = fmt::format("uptimectl-{:016x}.sock", fnv1a(resolved.string()));
    std::vector<std::string> out;
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        const std::string path = std::string(runtime) + "/" + name;
        if (path.size() <= MAX_SOCKET_PATH) out.push_back(path);
    }
    out.push_back(std::string(SHARED_RUNTIME_DIR) + "/" + name);
    for (const uid_t owner : owners) {
        std::string path = private_runtime_dir(owner) + "/" + name;
        if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
    }
    return out;
}

}  // namespace uptimectl
