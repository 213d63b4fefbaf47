// Where a command's work runs: in the daemon that holds the storage
// directory, when one listens on its control socket, else in this process
// on the engine. Both look the request up in the same table of handlers
// and run the same one, and the command prints what comes back the same
// way, so output and exit statuses do not depend on where it ran.
#ifndef UPTIMECTL_CLI_DAEMON_H
#define UPTIMECTL_CLI_DAEMON_H

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "alerts/alert_center.h"
#include "cli/commands.h"
#include "control/control_server.h"
#include "control/protocol.h"
#include "loop/hangup_signal.h"
#include "loop/monitor_loop.h"
#include "loop/stop_signal.h"
#include "monitors_file/partition.h"

namespace uptimectl {

struct MonitorFile;

// The daemon's alert center while one runs: requests reach it under the
// mutex, so that it can end while the control socket still answers.
struct AlertLink {
    std::mutex mutex;
    AlertCenter *center = nullptr;
    // The alert settings a reloaded monitors file makes, with the command
    // line's options over them; unset when the alerts follow no file.
    std::function<AlertConfig(const MonitorFile &)> configure;
};

// What the work of a request may reach: the storage directory, and in the
// daemon its running loop and the lock that takes table changes one at a
// time.
struct RequestContext {
    std::string dir;
    EngineSession *session = nullptr;
    LoopHandle *loop = nullptr;     // the daemon's loop; nullptr in a command of its own
    std::mutex *changes = nullptr;  // held by a request that changes the table
    AlertLink *alerts = nullptr;    // the daemon's; nullptr in a command of its own
    // The monitors file the daemon applies at every reload, when it has
    // one: changes past it are refused unless the request says until_reload.
    const std::string *follows = nullptr;
    // The part of every monitors file this daemon takes (--partition), if any.
    const Partition *partition = nullptr;
    // A command of its own: the signal that stops a round of checks, and
    // whether they show their progress on standard error.
    StopSignal *stop = nullptr;
    bool progress = false;
    // The daemon's reload of its monitors file; unset in a command of its own.
    std::function<JsonBuilder()> reload = nullptr;
};

// How a command that finds no daemon runs its request here.
struct RunningHere {
    bool stop_signal = false;  // SIGINT, SIGTERM and SIGHUP stop it (taken before the engine starts)
    bool progress = false;     // a round of checks shows its progress on standard error
};

// Runs `command` with `args` in the daemon of global.dir or, without one,
// here (starting the engine for it). A refused request throws Refusal; a
// failed one throws Failure with the message. The answer's result is an
// object; a warning the daemon gives with it is printed on standard error.
Answer perform(const GlobalOptions &global, std::string_view command, const JsonBuilder &args,
               const RunningHere &here = {});

// The answer of the daemon of global.dir, or nothing when none listens;
// throws as perform does.
std::optional<Answer> ask_daemon(const GlobalOptions &global, std::string_view command,
                                 const JsonBuilder &args);

// The daemon's handler for a request (an answer text). Never throws.
std::string answer_request(const Request &request, RequestContext &context);

// The daemon side of run and serve: applies the monitors file (when given)
// at the start and on every SIGHUP, logging on standard error what changed
// or why the file was refused, and answers the control socket. Make it
// after the StopSignal and the engine session and before any other thread.
class DaemonHost {
public:
    // Throws Failure when the control socket cannot be made. With
    // `partition`, every monitors file it applies is cut to that part.
    // `narrow`, when set, picks from each reading of the file the part this
    // daemon applies.
    DaemonHost(EngineSession &session, std::optional<std::string> config, LoopHandle &loop,
               std::optional<Partition> partition = std::nullopt,
               std::function<void(MonitorFile &)> narrow = {});
    // From here on the process is ending: a SIGHUP is ignored (a reload,
    // or the default action's exit, would cut the final save short).
    ~DaemonHost();
    DaemonHost(const DaemonHost &) = delete;
    DaemonHost &operator=(const DaemonHost &) = delete;

    // Lets the requests tell `center` of table changes and recorded results
    // until the returned value ends, which must be before `center` does;
    // a reload gives `center` the settings `configure` makes of the file.
    class AlertsAttached {
    public:
        AlertsAttached(DaemonHost &host, AlertCenter &center,
                       std::function<AlertConfig(const MonitorFile &)> configure = {});
        ~AlertsAttached();
        AlertsAttached(const AlertsAttached &) = delete;
        AlertsAttached &operator=(const AlertsAttached &) = delete;

    private:
        AlertLink &link_;
    };

private:
    struct Reloaded {
        bool ok = false;
        std::string text;  // the lines of what changed, or why the file was refused
    };
    // Applies the monitors file, logging what changed under `why`.
    Reloaded reload(const char *why);
    // The result of a reload request: what changed; throws Failure with
    // the error.
    JsonBuilder reload_result();

    std::mutex changes_;
    AlertLink alerts_;
    std::optional<std::string> config_;
    std::optional<Partition> partition_;
    std::function<void(MonitorFile &)> narrow_;
    // Whole before server_ starts taking requests on its threads.
    RequestContext context_;
    HangupSignal hangup_;
    ControlServer server_;
};

}  // namespace uptimectl

#endif  // UPTIMECTL_CLI_DAEMON_H
