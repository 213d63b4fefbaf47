// webhook: show, set or clear the URL that status flips are posted to.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "cli/commands.h"
#include "cli/daemon.h"
#include "output/text.h"
#include "session/engine_config_file.h"
#include "session/engine_session.h"
#include "session/monitor_table.h"
#include "session/readback.h"
#include "uptime_engine.h"

namespace uptimectl {
namespace {

// The engine keeps at most this many bytes of the URL.
constexpr std::size_t MAX_URL_BYTES = 1023;

// A URL the engine would never post to (another scheme: it adds none) or
// never save (not UTF-8, so config.json keeps the old one; longer than it
// keeps); spaces and control characters are no part of a URL either.
void refuse_unusable_url(const std::string &url) {
    if (!is_valid_utf8(url)) usage_error("URL is not valid UTF-8");
    if (url.size() > MAX_URL_BYTES)
        usage_error(fmt::format("URL has {} bytes; at most {} are kept", url.size(), MAX_URL_BYTES));
    const std::size_t colon = url.find("://");
    std::string scheme = url.substr(0, colon == std::string::npos ? 0 : colon);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if ((scheme != "http" && scheme != "https") || url.size() == colon + 3)
        usage_error("URL must begin with http:// or https:// and name a host, not '" + url + "'");
    if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7F; }))
        usage_error("URL must not hold spaces or control characters");
}

}  // namespace

void add_webhook_command(CLI::App &app, GlobalOptions &global) {
    struct Options {
        std::string url;
        bool clear = false;
        bool until_reload = false;
    };
    auto opts = std::make_shared<Options>();
    CLI::App *cmd = app.add_subcommand("webhook", "Show, set or clear the status-change webhook URL");
    CLI::Option *url = cmd->add_option("URL", opts->url,
                                       "http:// or https:// URL that receives a POST on every up/down flip");
    cmd->add_flag("--clear", opts->clear, "Remove the webhook")->excludes(url);
    cmd->add_flag("--until-reload", opts->until_reload, UNTIL_RELOAD_HELP);
    cmd->callback([opts, url, &global] {
        if (url->count() > 0) refuse_unusable_url(opts->url);
        JsonBuilder args;
        args.set("mode", opts->clear        ? "clear"
                         : url->count() > 0 ? "set"
                                            : "show")
            .set("url", opts->url)
            .set_bool("until_reload", opts->until_reload);
        const Answer answer = perform(global, "webhook", args);
        if (opts->clear) {
            fmt::print("Webhook cleared\n");
        } else if (url->count() > 0) {
            fmt::print("Webhook set to {}\n", opts->url);
        } else if (const std::string current = answer.string_of("url"); !current.empty()) {
            fmt::print("{}\n", escape_for_terminal(current));
        } else {
            fmt::print(stderr, "No webhook set\n");
        }
    });
}

}  // namespace uptimectl
