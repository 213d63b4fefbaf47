// add --depends-on: the dependencies of a monitor added through the daemon,
// which its running alerts keep.
#ifndef UPTIMECTL_CLI_ADDED_DEPENDENCIES_H
#define UPTIMECTL_CLI_ADDED_DEPENDENCIES_H

#include <string>
#include <vector>

#include "cli/daemon.h"
#include "control/protocol.h"

namespace uptimectl {

// The names of the request's "depends_on" (one per line), each checked to
// be a monitor of the table; a Refusal when one is not, or when names
// are given without running alerts to keep them. Call before the add.
std::vector<std::string> checked_dependencies(const Request &request, RequestContext &context);

// Gives the running alerts the dependencies of the monitor named `name`.
void keep_dependencies(RequestContext &context, const std::string &name, std::vector<std::string> parents);

}  // namespace uptimectl

#endif  // UPTIMECTL_CLI_ADDED_DEPENDENCIES_H
