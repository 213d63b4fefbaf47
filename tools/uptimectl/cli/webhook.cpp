// webhook: show, set or clear the URL that status flips are posted to.
#include <fmt/format.h>

#include <memory>

#include "cli/commands.h"
#include "session/engine_config_file.h"
#include "session/engine_session.h"
#include "uptime_engine.h"

namespace uptimectl {

void add_webhook_command(CLI::App &app, const GlobalOptions &global) {
    struct Options {
        std::string url;
        bool clear = false;
    };
    auto opts = std::make_shared<Options>();
    CLI::App *cmd = app.add_subcommand("webhook", "Show, set or clear the status-change webhook URL");
    CLI::Option *url = cmd->add_option("URL", opts->url, "URL that receives a POST on every up/down flip");
    cmd->add_flag("--clear", opts->clear, "Remove the webhook")->excludes(url);
    cmd->callback([opts, url, &global] {
        EngineSession session(global.dir);
        if (opts->clear) {
            check_engine(uptime_set_webhook_url(nullptr));
            fmt::print("Webhook cleared\n");
        } else if (url->count() > 0) {
            check_engine(uptime_set_webhook_url(opts->url.c_str()));
            fmt::print("Webhook set to {}\n", opts->url);
        } else if (const auto current = read_webhook_url(session.dir())) {
            fmt::print("{}\n", *current);
        } else {
            fmt::print(stderr, "No webhook set\n");
        }
    });
}

}  // namespace uptimectl
