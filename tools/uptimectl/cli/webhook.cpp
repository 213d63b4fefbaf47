// webhook: show, set or clear the URL that status flips are posted to.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "cli/across_shards.h"
#include "cli/commands.h"
#include "cli/daemon.h"
#include "cli/request_checks.h"
#include "output/text.h"
#include "session/engine_config_file.h"
#include "session/engine_session.h"
#include "session/readback.h"
#include "session/stored_table.h"
#include "uptime_engine.h"

namespace uptimectl {

// Showing asks only the directory given, while setting or clearing walks the shards in order and
// uses the first one's answer.
void run_webhook(const WebhookOptions &opts, GlobalOptions &global) {
    // Comes before the first request, so that a refused URL changes no shard.
    if (opts.url_given) refuse_unusable_url(opts.url);
    JsonBuilder args;
    // clear is tested first here and in the output below, though the command line already refuses
    // it together with a URL.
    args.set("mode", opts.clear       ? "clear"
                     : opts.url_given ? "set"
                                      : "show")
        .set("url", opts.url)
        .set_bool("until_reload", opts.until_reload);
    // Each shard's engine sends its own monitors' flips: a change goes to
    // every shard, shard 0 first, and shard 0 shows the URL.
    const std::vector<GlobalOptions> shards =
        opts.clear || opts.url_given ? every_shard(global) : std::vector<GlobalOptions>{global};
    const Answer answer = perform(shards.front(), "webhook", args);
    for (std::size_t i = 1; i < shards.size(); ++i) perform(shards[i], "webhook", args);
    if (opts.clear) {
        fmt::print("Webhook cleared\n");
    } else if (opts.url_given) {
        fmt::print("Webhook set to {}\n", opts.url);
    } else if (const std::string current = answer.string_of("url"); !current.empty()) {
        // The stored URL is escaped, so control characters in it cannot act on the terminal.
        fmt::print("{}\n", escape_for_terminal(current));
    } else {
        fmt::print(stderr, "No webhook set\n");
    }
}

void add_webhook_command(CLI::App &app, GlobalOptions &global) {
    // Shared with the callback, which runs during parsing, after this function has returned.
    // global is held by reference and must outlive the app.
    auto opts = std::make_shared<WebhookOptions>();
    CLI::App *cmd = app.add_subcommand("webhook", "Show, set or clear the status-change webhook URL");
    CLI::Option *url = cmd->add_option("URL", opts->url,
                                       "http:// or https:// URL that receives a POST on every up/down flip");
    cmd->add_flag("--clear", opts->clear, "Remove the webhook")->excludes(url);
    cmd->add_flag("--until-reload", opts->until_reload, UNTIL_RELOAD_HELP);
    cmd->callback([opts, url, &global] {
        // Counts the argument instead of testing for an empty string, so an empty URL goes through
        // the URL check and is not taken for a request to show.
        opts->url_given = url->count() > 0;
        run_webhook(*opts, global);
    });
}

}  // namespace uptimectl
