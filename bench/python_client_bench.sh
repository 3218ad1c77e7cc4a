#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# 100,000 pipelined lookups from the Python client against atom_server,
# beside redis-py's pipeline of 100,000 GETs against redis-server, in one run
# inside a private network namespace, servers on core 0 and clients on core 1,
# in several interleaved rounds; prints each round, medians and ratios.
#
#   bench/python_client_bench.sh [rounds]        (default 5)
#
# Needs Debian's python3-redis and redis-server. Builds the release preset
# first; ATOM_SERVER names another build of the server to measure.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cmake --preset release >/dev/null
cmake --build --preset release --target atom_server atom_client >/dev/null
build=$root/build/release
exec "$root/tests/in_netns.sh" /usr/bin/python3 "$root/bench/python_client_bench.py" \
    --rounds "${1:-5}" --server "${ATOM_SERVER:-$build/atom_server}" \
    --tool "$build/client/atom_client"
