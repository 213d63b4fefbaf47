#!/bin/sh
# Installs the binding the way its users do on these machines, offline: a
# virtual environment from Debian's python3 that sees the system's packages
# (setuptools as the build backend), then pip with no index and no
# build isolation. Usage: install_venv.sh PYTHON SOURCE_DIR WORK_DIR
set -eu
python=$1
source=$2
work=$3
rm -rf "$work/venv" "$work/source"
mkdir -p "$work"
"$python" -m venv --system-site-packages "$work/venv"
# pip builds in the tree it is given: a copy keeps build/ and the egg-info
# out of the checkout.
cp -R "$source" "$work/source"
"$work/venv/bin/pip" install --no-build-isolation --no-index --quiet --disable-pip-version-check "$work/source"
# The installed copy, not the source, is what the tests import; it must carry
# its type marker.
cd "$work"
"$work/venv/bin/python" -c '
import importlib.resources, uptime_engine
assert "site-packages" in uptime_engine.__file__, uptime_engine.__file__
assert importlib.resources.files(uptime_engine).joinpath("py.typed").is_file(), "no py.typed"
'
