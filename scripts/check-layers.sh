#!/bin/sh
# Fails on an include that breaks the layering drawn in tools/uptimectl/README.md
# (and src/README.md for the engine): a folder may include the folders listed
# for it here and itself, nothing else of the project.
set -eu
cd "$(dirname "$0")/.."
status=0

# check ROOT FOLDER ALLOWED...: every '#include "X/..."' in ROOT/FOLDER names
# FOLDER itself or one of ALLOWED.
check() {
    root=$1 folder=$2
    shift 2
    [ -d "$root/$folder" ] || return 0
    # Folder names are [a-z_]+, one word each: splitting the list on blanks is meant.
    # shellcheck disable=SC2013
    for target in $(grep -rhoE '^#include "[a-z_]+/' "$root/$folder" | sed 's/^#include "//; s|/$||' | sort -u); do
        ok=no
        for allowed in "$folder" "$@"; do
            [ "$target" = "$allowed" ] && ok=yes
        done
        if [ "$ok" = no ]; then
            grep -rnE "^#include \"$target/" "$root/$folder" | sed "s|^|layers: $folder may not include $target/: |" >&2
            status=1
        fi
    done
}

# uptimectl's wings: cli on top; loop, serve, control, monitors_file and alerts
# beside each other; output below them; session at the bottom.
host=tools/uptimectl
# Every wing may include the base library the engine shares (src/base/).
check $host cli loop serve control monitors_file alerts output session base
for wing in loop serve control monitors_file alerts; do
    check $host $wing output session base
done
check $host output session base
check $host session base

# The engine's folders (src/README.md): api on top; then checks, views,
# history and storage; core below them, base at the bottom.
engine=src
check $engine api checks views history storage core base
check $engine checks history storage core base
check $engine views history core base
check $engine history core base
check $engine storage core base
check $engine core base
check $engine base

exit $status
