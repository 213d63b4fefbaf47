// maintenance add, list and end: windows kept by the running alerts.
#ifndef UPTIMECTL_CLI_MAINTENANCE_H
#define UPTIMECTL_CLI_MAINTENANCE_H

#include <vector>

#include "cli/daemon.h"
#include "control/protocol.h"
#include "monitors_file/monitor_file.h"

namespace uptimectl {

// The daemon's work of a "maintenance" request (mode add, list or end).
// Throws as execute does: a Refusal without running alerts.
JsonBuilder maintenance_request(const Request &request, RequestContext &context);

// The windows of the running alerts as the monitors file writes them: the
// file's own, and with `added` those added while running; none without
// running alerts.
std::vector<FileMaintenance> running_windows(RequestContext &context, bool added);

}  // namespace uptimectl

#endif  // UPTIMECTL_CLI_MAINTENANCE_H
