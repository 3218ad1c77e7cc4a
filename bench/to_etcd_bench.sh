#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# How fast atom_journal to-etcd moves a journal into a 3-member etcd, inside
# a private network namespace: etcd on 127.0.0.21-23 (data on disk under
# /tmp) pinned to core 0, the tool to core 1 (taskset, when there are two
# cores). For each size and round, a fresh cluster, then the tool twice on
# the same journal: the first run writes every pair, the second finds them
# all there. Each run prints its wall time, pairs a second, the tool's CPU
# time, the CPU time of the three etcd members together, the keys etcd holds
# under the prefix afterwards, the exit status and the tool's last line.
# With ATOM_JOURNAL_BEFORE (another build's atom_journal) the two binaries
# take turns within each round, each on a cluster of its own, for a
# before/after comparison. Medians at the end. Asserts nothing.
#
#   bench/to_etcd_bench.sh [ROUNDS [PAIRS...]]   (defaults 3, 100000 1000000)
#   ATOM_JOURNAL_BEFORE=/path/to/atom_journal bench/to_etcd_bench.sh 3
#   TO_ETCD_ARGS="--timeout 60"                  options for every run
#
# The raw lines are kept in build/release/bench/to_etcd-<time>.log.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-3}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(100000 1000000)

if [ -z "${TO_ETCD_BENCH_INSIDE:-}" ]; then
    cmake --preset release >/dev/null
    cmake --build --preset release --target atom_server atom_journal atom_bench >/dev/null
    export TO_ETCD_BENCH_INSIDE=1
    exec "$root/tests/in_netns.sh" "$0" "$rounds" "${sizes[@]}"
fi

build=$root/build/release
log=$build/bench/to_etcd-$(date +%Y%m%d-%H%M%S).log
dir=$(mktemp -d /tmp/to_etcd_bench_XXXXXX)
on_tool=()
if [ "$(nproc)" -ge 2 ]; then
    etcd_cpus=0
    on_tool=(taskset -c 1)
fi
. "$root/bench/etcd_members.sh"
server_pid=
cleanup() {
    etcd_members_stop
    [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$dir"
}
trap cleanup EXIT

say() { echo "$*" | tee -a "$log"; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'; }
etcd_ticks() {
    local t=0 p
    for p in $etcd_pids; do t=$((t + $(awk '{ print $14 + $15 }' "/proc/$p/stat"))); done
    echo "$t"
}

tools=(after)
declare -A binary=([after]=$build/atom_journal)
if [ -n "${ATOM_JOURNAL_BEFORE:-}" ]; then
    tools=(before after)
    binary[before]=$ATOM_JOURNAL_BEFORE
fi

say "to_etcd_bench $(date -u +%FT%TZ), nproc $(nproc), $rounds rounds, sizes ${sizes[*]};" \
    "tools: $(for t in "${tools[@]}"; do printf '%s=%s ' "$t" "${binary[$t]}"; done)"
say "etcd data in $dir ($(df -P "$dir" | awk 'NR==2{print $1}')); log $log"

# A journal of PAIRS pairs ("atom:0".."atom:PAIRS-1"), made by a single
# server with -journal under atom_bench's load.
make_journal() {
    local pairs=$1 path=$dir/journal_$1
    "$build/atom_journal" init "$path" >/dev/null
    "$build/atom_server" -no_fork -quiet -bind 127.0.0.14 -journal "$path" >"$dir/server.log" 2>&1 &
    server_pid=$!
    for _ in $(seq 400); do
        grep -q ':115D 00000000:0000 0A' /proc/net/tcp && break  # 4445 listening
        sleep 0.05
    done
    "$build/bench/atom_bench" --host 127.0.0.14 --transport tcp --workload load --keys "$pairs" \
        --label journal >>"$log"
    kill "$server_pid"
    wait "$server_pid" || true
    server_pid=
}

# One run of a tool; prints "seconds tool_cpu etcd_cpu keys status".
TIMEFORMAT='%R %U %S'
run_tool() {
    local tool=$1 journal=$2 out=$dir/run.out t0 t1 times status=0
    t0=$(etcd_ticks)
    # shellcheck disable=SC2086
    { time "${on_tool[@]}" "${binary[$tool]}" to-etcd ${TO_ETCD_ARGS:-} "$etcd_endpoints" \
        "$journal" >"$out" 2>&1 || status=$?; } 2>"$dir/time"
    t1=$(etcd_ticks)
    times=$(tail -1 "$dir/time")
    tail -3 "$out" >>"$log"
    local keys
    keys=$(etcdctl --endpoints=$etcd_endpoints get atoms/ --prefix --keys-only --limit=1 \
        --write-out=json 2>/dev/null | sed -n 's/.*"count":\([0-9]*\).*/\1/p')
    awk -v t="$times" -v e=$((t1 - t0)) -v hz="$(getconf CLK_TCK)" -v k="${keys:-?}" \
        -v s="$status" 'BEGIN { split(t, f, " "); printf "%.2f %.2f %.2f %s %s\n",
            f[1], f[2] + f[3], e / hz, k, s }'
}

: >"$dir/figures"
for pairs in "${sizes[@]}"; do
    make_journal "$pairs"
    for r in $(seq "$rounds"); do
        for tool in "${tools[@]}"; do
            rm -rf "$dir/etcd"
            mkdir "$dir/etcd"
            etcd_members_start "$dir/etcd" --quota-backend-bytes=8589934592
            for run in first second; do
                read -r secs cpu ecpu keys status <<<"$(run_tool "$tool" "$dir/journal_$pairs")"
                rate=$(awk -v n="$pairs" -v s="$secs" 'BEGIN { printf "%.0f", n / s }')
                say "pairs $pairs round $r $tool $run run: $secs s, $rate pairs/s," \
                    "tool CPU $cpu s, etcd CPU $ecpu s, keys $keys, status $status"
                echo "$pairs $tool $run $secs $rate $cpu $ecpu" >>"$dir/figures"
            done
            etcd_members_stop
        done
    done
done

say ""
say "medians (seconds, pairs/s, tool CPU s, etcd CPU s):"
for pairs in "${sizes[@]}"; do
    for tool in "${tools[@]}"; do
        for run in first second; do
            line="pairs $pairs $tool $run run:"
            for col in 4 5 6 7; do
                line="$line $(awk -v p="$pairs" -v t="$tool" -v r="$run" -v c=$col \
                    '$1 == p && $2 == t && $3 == r { print $c }' "$dir/figures" | median)"
            done
            say "$line"
        done
    done
done
