#!/bin/sh
# Installs the library into a fresh prefix and builds a host against it twice:
# through pkg-config and through the CMake package. Both hosts must run.
set -eu
build_dir=$1
host_source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build_dir" --prefix "$prefix" >/dev/null
libdir=$(find "$prefix" -name 'libuptime-engine.so' -printf '%h\n' | head -n 1)
test -L "$libdir/libuptime-engine.so"
test -n "$(find "$libdir" -name 'libuptime-engine.so.1' -type l)"
test -f "$prefix/include/uptime_engine.h"

PKG_CONFIG_PATH=$libdir/pkgconfig
export PKG_CONFIG_PATH
# shellcheck disable=SC2046
cc "$host_source" $(pkg-config --cflags --libs uptime-engine) -Wl,-rpath,"$libdir" -o "$work/pc_host"
"$work/pc_host" "$work/pc-data"

cmake -S "$(dirname "$0")/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
    -DHOST_SOURCE="$host_source" -DCMAKE_BUILD_RPATH="$libdir" >/dev/null
cmake --build "$work/consumer" >/dev/null
"$work/consumer/consumer" "$work/cmake-data"
echo "installed library works through pkg-config and the CMake package"
