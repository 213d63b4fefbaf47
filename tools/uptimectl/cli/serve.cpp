// serve: the monitoring loop of run plus an HTTP server in the same process,
// with the status page, the JSON views and the metrics. SIGINT or SIGTERM
// stops the server, lets the checks under way finish, saves the state and
// exits 0.
#include <fmt/format.h>

#include <csignal>
#include <memory>

#include "cli/commands.h"
#include "loop/monitor_loop.h"
#include "serve/listen_address.h"
#include "serve/status_server.h"
#include "session/engine_session.h"
#include "session/view_parser.h"
#include "uptime_engine.h"

namespace uptimectl {

void add_serve_command(CLI::App &app, const GlobalOptions &global) {
    struct Options {
        std::string listen = "127.0.0.1:8080";
        unsigned threads = 0;
    };
    auto opts = std::make_shared<Options>();
    CLI::App *cmd = app.add_subcommand(
        "serve", "Run the monitoring loop and serve a status page, the JSON views and metrics");
    cmd->add_option("--listen", opts->listen,
                    "ADDR:PORT to serve on: numeric IPv4, [IPv6] or localhost; port 0 picks a free one")
        ->capture_default_str();
    cmd->add_option("--threads", opts->threads, "Check threads (default: one per monitor, up to 16)")
        ->check(CLI::Range(1, 256));
    cmd->callback([opts, &global] {
        const std::optional<ListenAddress> address = parse_listen_address(opts->listen);
        if (!address)
            usage_error("--listen: '" + opts->listen +
                        "' is not ADDR:PORT with a numeric address and a port");
        // A client that hangs up mid-answer must not end the process.
        std::signal(SIGPIPE, SIG_IGN);
        StopSignal stop;  // first: it outlives the final save
        EngineSession session(global.dir);
        const std::vector<MonitorInfo> monitors = read_monitors();
        CheckCounters counters(monitors);
        {
            StatusServer server(*address, counters);  // stopped before the engine is
            fmt::print(stderr, "Serving the status page on http://{}/\n", url_authority(server.address()));
            if (monitors.empty())
                fmt::print(stderr, "No monitors to check. Add one with: uptimectl add NAME TYPE TARGET\n");
            monitor_until_stopped(stop, monitors, false, opts->threads, [&counters](const CheckOutcome &o) {
                if (o.ok) counters.count(o.index, o.status);
            });
        }
        check_engine(uptime_save_state());
    });
}

}  // namespace uptimectl
