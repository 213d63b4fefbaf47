#!/bin/sh
# Builds the Debian packages libuptime-engine1, libuptime-engine-dev and
# uptimectl: configures a build tree for Debian's layout (prefix /usr, so the
# library goes to the multiarch directory and uptimectl carries no run path),
# builds the library and the tool, and runs CPack. The packages land in
# BUILD_DIR/packages (BUILD_DIR defaults to build-package).
set -eu
cd "$(dirname "$0")/.."
build=${1:-build-package}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr -DUPTIME_SANITIZE= \
    -DUPTIME_BUILD_TESTS=OFF -DUPTIME_BUILD_EXAMPLES=OFF -DUPTIME_BUILD_BENCHMARKS=OFF -DUPTIME_BUILD_FUZZERS=OFF
cmake --build "$build" -j"$(nproc)"
rm -f "$build"/packages/*.deb
(cd "$build" && cpack -G DEB)
ls "$build"/packages/*.deb
