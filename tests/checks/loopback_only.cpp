// Keeps every transfer of these tests on loopback: a proxy set in the
// environment would send the engine's requests elsewhere.
#include <cstdlib>
#include <initializer_list>

namespace {

const bool proxies_cleared = [] {
    for (const char *name :
         {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        unsetenv(name);
    return true;
}();

}  // namespace
