#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The table's growth as a user of the server sees it: a pinger asks "P" over
# UDP every 2 ms while `atom_client load` streams N lines (default
# 10,000,000) into an empty server over TCP, and prints the longest any
# ping waited (a table that stops to grow shows here as one long wait per
# growth). Then the server's resident bytes per atom, and lookups of the N
# atoms over UDP with atom_bench (32 clients, 3 s). Prints figures, asserts
# nothing.
#
#   bench/growth_pause.sh [BUILD_DIR] [N]     (default build/release, 10000000)
#
# ATOM_SERVER=path measures another build of the server. Runs itself inside
# tests/in_netns.sh, so the server is reached over a private loopback only;
# the server is pinned to core 0 and the clients to core 1 when taskset is
# there.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
if [ "${ATOM_IN_NETNS:-}" != 1 ]; then
    ATOM_IN_NETNS=1 exec "$here/../tests/in_netns.sh" "$0" "$@"
fi
build=$(cd "${1:-$here/../build/release}" && pwd)
n=${2:-10000000}
client=$build/client/atom_client
server=${ATOM_SERVER:-$build/atom_server}
pinger=$build/bench/pinger
bench=$build/bench/atom_bench
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

# taskset runs the program in its own process, so $! is the program's.
core0= core1=
if command -v taskset >/dev/null 2>&1; then core0="taskset -c 0" core1="taskset -c 1"; fi
now() { date +%s.%N; }
seconds_since() { echo "$(now) $1" | awk '{printf "%.2f", $1 - $2}'; }
resident_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

awk -v n="$n" 'BEGIN { for (i = 0; i < n; i++) printf "%d atom:%d\n", i, i }' >"$work/pairs"

$core0 "$server" -no_fork -quiet &
server_pid=$!
for _ in $(seq 50); do "$client" --timeout 0.1 ping >/dev/null 2>&1 && break; sleep 0.1; done
"$client" --timeout 1 ping >/dev/null || { echo "atom_server did not start"; exit 1; }
empty_kib=$(resident_kib "$server_pid")

$core1 "$pinger" --interval-ms 2 --seconds 3600 >"$work/pinger" &
pinger_pid=$!
t0=$(now)
# A generous time-out: the load must not stop because of the pauses measured.
$core1 "$client" --quiet --timeout 60 load "$work/pairs"
load_s=$(seconds_since "$t0")
kill -TERM "$pinger_pid"
wait "$pinger_pid" || true
loaded_kib=$(resident_kib "$server_pid")

echo "growth_pause.sh atoms=$n load_seconds=$load_s lines_per_s=$(echo "$n $load_s" | awk '{printf "%.0f", $1 / $2}')"
echo "during the load: $(cat "$work/pinger")"
echo "server resident: $(echo "$loaded_kib $empty_kib $n" | awk '{printf "%.1f", ($1 - $2) * 1024 / $3}') bytes per atom"
$core1 "$bench" --transport udp --workload lookup --keys "$n" --connections 32 --seconds 3 \
    --label "atom_server_$n"
kill "$server_pid"
wait "$server_pid" 2>/dev/null || true
