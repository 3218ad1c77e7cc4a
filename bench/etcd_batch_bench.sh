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
cluster=m1=http://127.0.0.21:2380,m2=http://127.0.0.22:2380,m3=http://127.0.0.23:2380
endpoints=127.0.0.21:2379,127.0.0.22:2379,127.0.0.23:2379
pids=
for n in 1 2 3; do
    a=127.0.0.2$n
    etcd --name=m$n --data-dir="$dir/m$n" --listen-client-urls=http://$a:2379 \
        --advertise-client-urls=http://$a:2379 --listen-peer-urls=http://$a:2380 \
        --initial-advertise-peer-urls=http://$a:2380 --initial-cluster=$cluster \
        --initial-cluster-token=bench --logger=zap --log-level=error >"$dir/m$n.log" 2>&1 &
    pids="$pids $!"
done
trap 'kill $pids 2>/dev/null; wait 2>/dev/null; rm -rf "$dir"' EXIT
tries=0
until etcdctl --endpoints=$endpoints endpoint health >/dev/null 2>&1; do
    tries=$((tries + 1))
    [ $tries -lt 100 ] || { echo "etcd did not start" >&2; exit 1; }
    sleep 0.2
done
echo "3 etcd members on loopback, data in $dir (tmpfs or disk: df says $(df -P "$dir" | awk 'NR==2{print $1}'))"
build/release/bench/etcd_batch_bench "$endpoints" "${1:-20000}" "${2:-64}" "${3:-4}"
