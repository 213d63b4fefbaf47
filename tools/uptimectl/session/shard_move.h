// Moving monitors between the shards of a directory (session/shards.h)
// while no engine runs on either: a monitor's heartbeats file and its entry
// of monitors.json go over as they are, so its id, its history and its
// reasons stay, since the engine loads them from those files.
#ifndef UPTIMECTL_SESSION_SHARD_MOVE_H
#define UPTIMECTL_SESSION_SHARD_MOVE_H

#include <string>
#include <vector>

namespace uptimectl {

// The lock EngineSession takes on a storage directory, held without
// starting the engine. Throws Failure when another uptimectl holds it.
class DirectoryLock {
public:
    explicit DirectoryLock(const std::string &dir);
    ~DirectoryLock();
    DirectoryLock(const DirectoryLock &) = delete;
    DirectoryLock &operator=(const DirectoryLock &) = delete;

private:
    int fd_ = -1;
};

// Moves the monitors with ids `ids` from the storage directory `from` to
// `to`, both locked (DirectoryLock): each data/<id>/ is copied and synced,
// then `to`'s monitors.json is written with their entries appended, then
// `from`'s without them, and last `from`'s copies are removed. A process
// killed on the way leaves every monitor whole in `from`, or in both (the
// copy in `to` complete): drop_duplicates mends that. Throws Failure,
// naming the file, when one cannot be read or written; what was written
// before stays, as a kill would leave it.
void move_monitors(const std::string &from, const std::string &to, const std::vector<std::string> &ids);

// Takes the monitors with ids `ids` out of `dir`'s monitors.json and
// removes their data there: for copies whose move wrote the destination's
// table but not this one's.
void drop_monitors(const std::string &dir, const std::vector<std::string> &ids);

}  // namespace uptimectl

#endif  // UPTIMECTL_SESSION_SHARD_MOVE_H
