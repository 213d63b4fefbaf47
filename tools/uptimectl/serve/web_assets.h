// The status page's files, built into the binary from web/ (see
// embed_web.cmake), so serve needs no file and no external asset.
#ifndef UPTIMECTL_SERVE_WEB_ASSETS_H
#define UPTIMECTL_SERVE_WEB_ASSETS_H

#include <string_view>

namespace uptimectl {

extern const std::string_view WEB_INDEX_HTML;
extern const std::string_view WEB_STATUS_CSS;
extern const std::string_view WEB_STATUS_JS;

}  // namespace uptimectl

#endif  // UPTIMECTL_SERVE_WEB_ASSETS_H
