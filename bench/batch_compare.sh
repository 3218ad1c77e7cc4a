#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# atom_server against redis-server where batching matters, side by side in
# one run, inside a private network namespace, the server on core 0 and the
# load on core 1, in several interleaved rounds (a shared machine is noisy):
#
#   - lookups over 32 connections with 1, 4, 16 and 64 requests in flight;
#   - new associations (a pair and the lookup that confirms it), 32
#     connections, with -journal -fsync against redis's appendfsync always,
#     and with -journal against appendfsync everysec;
#   - fairness: the p99 latency of one client's lookups, one in flight,
#     while 32 connections pipeline 16 lookups each.
#
# Prints medians over the rounds and the ratios, the server's CPU time per
# request (which a busy machine disturbs far less than throughput), and draws lookups per
# second against requests in flight (gnuplot) into the log's directory.
#
#   bench/batch_compare.sh [rounds] [seconds per measurement]   (defaults 3 and 3)
#   ATOM_SERVER=path       measures another build of the server
#   ATOM_SERVER_BEFORE=path  measures an older build as well, as "before"
#   BENCH_DIR=dir          where the journals go (default build/benchdata:
#                          a disk, since fdatasync costs nothing on tmpfs)
#
# Needs redis-server and gnuplot (Debian: redis-server gnuplot-nox). Asserts
# nothing; the raw lines are kept in build/release/bench/batch-<time>.log.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-3}
seconds=${2:-3}

if [ -z "${ATOM_BATCH_IN_NETNS:-}" ]; then
    cmake --preset release >/dev/null
    cmake --build --preset release --target atom_server atom_journal atom_bench >/dev/null
    mkdir -p "${BENCH_DIR:-$root/build/benchdata}"
    export ATOM_BATCH_IN_NETNS=1
    exec "$root/tests/in_netns.sh" "$0" "$@"
fi

build=$root/build/release
server_bin=${ATOM_SERVER:-$build/atom_server}
before_bin=${ATOM_SERVER_BEFORE:-}
bench_bin=$build/bench/atom_bench
data_dir=${BENCH_DIR:-$root/build/benchdata}
stamp=$(date +%Y%m%d-%H%M%S)
log=$build/bench/batch-$stamp.log
: >"$log"
redis_bin=$(command -v redis-server) || { echo "needs redis-server" >&2; exit 1; }
redis_dir=$(mktemp -d "$data_dir/redis.XXXXXX")
journal=$data_dir/batch_compare.journal
connections=32
keys=1000
server_core=0
load_core=1

# shellcheck source=bench/server_control.sh
. "$root/bench/server_control.sh"
trap 'stop_server; rm -rf "$redis_dir" "$journal"' EXIT

# start SYSTEM [durability]: durability is none, everysec or always.
start() {
    local system=$1 durability=${2:-none}
    case $system in
        redis)
            local aof=(--appendonly no)
            [ "$durability" != none ] && aof=(--appendonly yes --appendfsync "$durability")
            rm -rf "${redis_dir:?}"/*
            taskset -c "$server_core" "$redis_bin" --port 6379 --bind 127.0.0.1 --save '' \
                "${aof[@]}" --daemonize no --loglevel warning --dir "$redis_dir" \
                --logfile "$redis_dir/redis.log" &
            server_pid=$!
            wait_bound tcp 6379
            ;;
        *)
            local bin=$server_bin args=()
            [ "$system" = before ] && bin=$before_bin
            rm -f "$journal"
            # The server never makes a missing journal.
            [ "$durability" != none ] && "$build/atom_journal" init "$journal" >/dev/null
            [ "$durability" = everysec ] && args=(-journal "$journal")
            [ "$durability" = always ] && args=(-journal "$journal" -fsync)
            taskset -c "$server_core" "$bin" -no_fork -quiet "${args[@]}" 2>>"$log.stderr" &
            server_pid=$!
            wait_bound udp 4444
            wait_bound tcp 4445
            ;;
    esac
}

protocol_of() { [ "$1" = redis ] && echo "--protocol redis" || echo ""; }

# run ROUND SYSTEM NAME ARGS...: one measurement, its line kept in the log.
run() {
    local round=$1 system=$2 name=$3
    shift 3
    local line ticks_before ticks_after
    ticks_before=$(cpu_ticks "$server_pid")
    # shellcheck disable=SC2046
    line=$(taskset -c "$load_core" "$bench_bin" --label "$system" --transport tcp \
        $(protocol_of "$system") --limit 60 --warmup 0.3 "$@" 2>>"$log.stderr") || true
    ticks_after=$(cpu_ticks "$server_pid")
    echo "round=$round measure=$name $line server_ticks=$((ticks_after - ticks_before))" |
        tee -a "$log"
}

load_keys() {
    # shellcheck disable=SC2046
    taskset -c "$load_core" "$bench_bin" --label "$1" --transport tcp $(protocol_of "$1") \
        --workload load --keys "$keys" --connections 32 --depth 2 --limit 120 \
        >/dev/null 2>>"$log.stderr"
}

systems="atom_server redis"
[ -n "$before_bin" ] && systems="before $systems"
echo "batch_compare: $rounds rounds of $seconds s, systems: $systems; log $log"
for round in $(seq "$rounds"); do
    for system in $systems; do
        start "$system"
        load_keys "$system"
        for depth in 1 4 16 64; do
            run "$round" "$system" "lookup_d$depth" --workload lookup --keys "$keys" \
                --connections "$connections" --depth "$depth" --seconds "$seconds"
        done
        # One client's lookups while 32 connections pipeline 16 each.
        # shellcheck disable=SC2046
        taskset -c "$load_core" "$bench_bin" --label crowd --transport tcp \
            $(protocol_of "$system") --workload lookup --keys "$keys" --connections 32 \
            --depth 16 --seconds "$((seconds + 1))" --limit 60 >/dev/null 2>>"$log.stderr" &
        crowd=$!
        sleep 0.5
        run "$round" "$system" fairness --workload lookup --keys "$keys" --connections 1 \
            --depth 1 --seconds "$seconds"
        wait "$crowd" || true
        stop_server
        for durability in always everysec; do
            start "$system" "$durability"
            run "$round" "$system" "associate_$durability" --workload associate \
                --connections "$connections" --depth 1 --seconds "$seconds" \
                --first-value "$((round * 10000000))"
            stop_server
        done
    done
done

# Medians over the rounds, then the ratios and the picture's data.
awk -v systems="$systems" -v data="$log.depth" -v tick_us="$((1000000 / $(getconf CLK_TCK)))" \
    -f "$root/bench/batch_summary.awk" "$log" | tee "$log.summary"

if command -v gnuplot >/dev/null; then
    gnuplot <<PLOT
set terminal svg size 640,400 dynamic font "sans,12"
set output "$log.svg"
set title "Lookups over 32 connections (server and load on one core each)"
set xlabel "requests in flight per connection"
set ylabel "lookups per second"
set logscale x 2
set xtics (1, 4, 16, 64)
set key top left
set grid
set format y "%.0s%c"
plot "$log.depth" using 1:2 with linespoints lw 2 title "atom_server", \
     "" using 1:3 with linespoints lw 2 title "redis-server"
PLOT
    echo "picture: $log.svg"
fi
