#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Starts a 3-member etcd on 127.0.0.21-23 inside a private network namespace,
# data in a temporary directory, and runs etcd_batch_bench against it: new
# pairs a second, one pair a transaction against the link's batches. Prints
# figures; asserts nothing.
#   bench/etcd_batch_bench.sh [PAIRS [IN_FLIGHT [BATCHES_IN_FLIGHT]]]
set -eu
cd "$(dirname "$0")/.."
if [ -z "${ETCD_BENCH_INSIDE:-}" ]; then
    cmake --preset release >/dev/null
    cmake --build --preset release --target etcd_batch_bench >/dev/null
    ETCD_BENCH_INSIDE=1 exec tests/in_netns.sh "$0" "$@"
fi
dir=$(mktemp -d /tmp/etcd_bench_XXXXXX)
. bench/etcd_members.sh
trap 'etcd_members_stop; rm -rf "$dir"' EXIT
etcd_members_start "$dir"
echo "3 etcd members on loopback, data in $dir (tmpfs or disk: df says $(df -P "$dir" | awk 'NR==2{print $1}'))"
build/release/bench/etcd_batch_bench "$etcd_endpoints" "${1:-20000}" "${2:-64}" "${3:-4}"
