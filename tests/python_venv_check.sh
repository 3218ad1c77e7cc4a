#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The Python client's install as README gives it, where no package index is
# reachable (a network namespace with nothing in it): a venv made with
# --system-site-packages by PYTHON (Debian's python3, with python3-venv,
# python3-setuptools and python3-wheel), pip install --no-build-isolation of
# a copy of python/, and the package imported from the venv.
set -eu
python=$1
source_dir=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! "$python" -c 'import ensurepip, setuptools, wheel' 2>/dev/null; then
    echo "$python lacks venv's ensurepip, setuptools or wheel (python3-venv, python3-setuptools, python3-wheel): skipped"
    exit 77
fi
cp -r "$source_dir/python" "$work/python"
rm -rf "$work/python/build" "$work/python"/*.egg-info
cd "$work"
unshare --user --map-root-user --net sh -c '
    "$1" -m venv --system-site-packages venv &&
    venv/bin/pip install --no-build-isolation --no-index ./python' sh "$python" > pip.log 2>&1 ||
    { cat pip.log; echo "FAIL: the venv install"; exit 1; }
cd /
"$work/venv/bin/python" -c '
import sys, atom_client
from atom_client import AtomClient
assert atom_client.__file__.startswith(sys.prefix), atom_client.__file__
' || { echo "FAIL: the package is not the venv's"; exit 1; }
echo "venv install: made, installed and imported without a package index"
