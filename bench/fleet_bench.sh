#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# A fleet on one machine, measured in one run inside a private network
# namespace: 3 etcd members on 127.0.0.21-23 (data on disk, in /tmp), 3
# nodes with -etcd on 127.0.0.11-13, and a single server without it on
# 127.0.0.14. etcd and the servers run on core 0, the load on core 1
# (taskset, when there are two cores). Rounds interleave where two things
# are compared, since the machine is shared and noisy:
#
#   1. new pairs a second through the fleet (atom_bench associate over TCP,
#      one process a node, 8 connections, 64 in flight each) against one
#      pair a transaction sent straight to the same etcd (etcd_batch_bench,
#      64 in flight), and the ratio; and the CPU time a pair on the servers'
#      core, where etcd is the limit: etcd's and the nodes' for the fleet,
#      etcd's for one pair a transaction (steadier than the rates);
#   2. lookups a second (hits in memory) of one node against the single
#      server, same load and depth, and the servers' CPU time a request;
#   3. a miss's added latency: lookups of absent strings, one at a time, on
#      a node (it asks etcd) and on the single server;
#   4. how long a pair made through one node takes to reach another node's
#      memory (bench/fleet_spread.py says how);
#   5. a node's start-up time on N pairs already in etcd (put there by
#      atom_journal to-etcd from a journal a single server made).
#
#   bench/fleet_bench.sh [rounds] [seconds per measurement]   (defaults 3 and 5)
#   FLEET_BENCH_PAIRS=N  pairs in etcd for the start-up (default 1000000)
#
# Prints figures and medians; asserts nothing. The raw lines are kept in
# build/release/bench/fleet-<time>.log.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-3}
seconds=${2:-5}
startup_pairs=${FLEET_BENCH_PAIRS:-1000000}

if [ -z "${FLEET_BENCH_INSIDE:-}" ]; then
    cmake --preset release >/dev/null
    cmake --build --preset release --target atom_server atom_journal atom_bench \
        etcd_batch_bench >/dev/null
    export FLEET_BENCH_INSIDE=1
    exec "$root/tests/in_netns.sh" "$0" "$@"
fi

build=$root/build/release
log=$build/bench/fleet-$(date +%Y%m%d-%H%M%S).log
dir=$(mktemp -d /tmp/fleet_bench_XXXXXX)
on_server=()
on_load=()
if [ "$(nproc)" -ge 2 ]; then
    on_server=(taskset -c 0)
    on_load=(taskset -c 1)
fi

. "$root/bench/etcd_members.sh"
[ ${#on_server[@]} -eq 0 ] || etcd_cpus=0
pids=()
cleanup() {
    etcd_members_stop
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$dir"
}
trap cleanup EXIT

say() { echo "$*" | tee -a "$log"; }

# listening ADDRESS PORT: whether a TCP socket listens there.
listening() {
    local o1 o2 o3 o4
    IFS=. read -r o1 o2 o3 o4 <<<"$1"
    grep -q "$(printf '%02X%02X%02X%02X:%04X 00000000:0000 0A' "$o4" "$o3" "$o2" "$o1" "$2")" \
        /proc/net/tcp
}
wait_listening() {
    for _ in $(seq 400); do
        listening "$1" "$2" && return 0
        sleep 0.05
    done
    echo "nothing listens on $1 port $2" >&2
    return 1
}
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
cpu_ticks_of() {  # PID...: their CPU ticks together
    local p sum=0
    for p in "$@"; do sum=$((sum + $(cpu_ticks "$p"))); done
    echo "$sum"
}
us_a_pair() {  # TICKS PAIRS
    awk -v t="$1" -v n="$2" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.1f", t * 1e6 / hz / n }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'; }
medians() {  # FILE: the median of each of its four columns, on one line
    local c
    for c in 1 2 3 4; do cut -d' ' -f"$c" "$1" | median; done | paste -sd' '
}
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p"; }  # a name=value of atom_bench's line

etcd_members_start "$dir" --quota-backend-bytes=8589934592
E=$etcd_endpoints
declare -A pid_of
start_server() {  # NAME ADDRESS ARGS...: in the foreground of a child, on core 0
    local name=$1 address=$2
    shift 2
    "${on_server[@]}" "$build/atom_server" -no_fork -quiet -bind "$address" \
        -metrics "$address:9464" "$@" >"$dir/$name.log" 2>&1 &
    pids+=($!)
    pid_of[$name]=$!
    wait_listening "$address" 4445
    wait_listening "$address" 9464
}
for n in 1 2 3; do start_server node$n 127.0.0.1$n -etcd $E; done
start_server single 127.0.0.14

say "fleet_bench $(date -u +%FT%TZ), nproc $(nproc), $rounds rounds of $seconds s; etcd data in $dir ($(df -P "$dir" | awk 'NR==2{print $1}')); log $log"
load() { "${on_load[@]}" "$build/bench/atom_bench" "$@"; }

# 1,000 atoms on the fleet (through node 1) and on the single server.
for address in 127.0.0.11 127.0.0.14; do
    load --host $address --transport tcp --workload load --keys 1000 --label load >>"$log"
done

say ""
say "== 1. new pairs a second: through the fleet against one pair a transaction"
for r in $(seq "$rounds"); do
    load_pids=()
    etcd_before=$(cpu_ticks_of $etcd_pids)
    nodes_before=$(cpu_ticks_of "${pid_of[node1]}" "${pid_of[node2]}" "${pid_of[node3]}")
    for n in 1 2 3; do
        load --host 127.0.0.1$n --transport tcp --workload associate --connections 8 \
            --depth 64 --seconds "$seconds" --label "fleet_node$n" \
            --first-value $((1000000000 + r * 30000000 + n * 10000000)) >"$dir/assoc$n" &
        load_pids+=($!)
    done
    for p in "${load_pids[@]}"; do wait "$p"; done
    etcd_after=$(cpu_ticks_of $etcd_pids)
    nodes_after=$(cpu_ticks_of "${pid_of[node1]}" "${pid_of[node2]}" "${pid_of[node3]}")
    cat "$dir"/assoc? >>"$log"
    fleet=$(cat "$dir"/assoc? | field rps | awk '{ s += $1 } END { printf "%.0f", s }')
    errors=$(cat "$dir"/assoc? | field errors | awk '{ s += $1 } END { print s + 0 }')
    made=$(cat "$dir"/assoc? | field answered | awk '{ s += $1 } END { print s + 0 }')
    etcd_us=$(us_a_pair $((etcd_after - etcd_before)) "$made")
    nodes_us=$(us_a_pair $((nodes_after - nodes_before)) "$made")
    ETCD_PIDS="$etcd_pids" "${on_load[@]}" "$build/bench/etcd_batch_bench" $E 20000 64 4 "_$r" \
        >"$dir/one" 2>&1
    cat "$dir/one" >>"$log"
    one=$(sed -n 's/^one pair a transaction.*: \([0-9]*\) pairs\/s.*/\1/p' "$dir/one")
    one_us=$(sed -n 's/^one pair a transaction.*etcd CPU \([0-9.]*\) us a pair.*/\1/p' "$dir/one")
    batched=$(sed -n 's/^batches.*: \([0-9]*\) pairs\/s.*/\1/p' "$dir/one")
    fleet_us=$(awk -v a="$etcd_us" -v b="$nodes_us" 'BEGIN { printf "%.1f", a + b }')
    say "round $r: fleet $fleet pairs/s (errors $errors), one pair a transaction $one pairs/s," \
        "ratio $(awk -v a="$fleet" -v b="$one" 'BEGIN { printf "%.1f", a / b }')x" \
        "(etcd_batch_bench's own batches: $batched pairs/s)"
    say "  CPU a pair on the servers' core: fleet $fleet_us us (etcd $etcd_us, nodes $nodes_us)," \
        "one pair a transaction $one_us us (etcd), capacity ratio" \
        "$(awk -v a="$one_us" -v b="$fleet_us" 'BEGIN { printf "%.1f", a / b }')x"
    echo "$fleet $one $fleet_us $one_us" >>"$dir/pairs"
done
read -r f o fc oc <<<"$(medians "$dir/pairs")"
say "median: fleet $f pairs/s, one pair a transaction $o pairs/s," \
    "ratio of medians $(awk -v a="$f" -v b="$o" 'BEGIN { printf "%.1f", a / b }')x (aim >= 10x);" \
    "CPU a pair $fc us against $oc us, capacity ratio" \
    "$(awk -v a="$oc" -v b="$fc" 'BEGIN { printf "%.1f", a / b }')x"

say ""
say "== 2. lookups a second, hits in memory: node 1 (-etcd) against the single server"
lookup_run() {  # NAME ADDRESS TRANSPORT DEPTH
    local before after line answered
    before=$(cpu_ticks "${pid_of[$1]}")
    line=$(load --host "$2" --transport "$3" --workload lookup --keys 1000 --connections 32 \
        --depth "$4" --seconds "$seconds" --label "$1")
    after=$(cpu_ticks "${pid_of[$1]}")
    echo "$line" >>"$log"
    answered=$(echo "$line" | field answered)
    echo "$(echo "$line" | field rps) $(awk -v t=$((after - before)) -v n="$answered" \
        -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", t * 1e6 / hz / n }')"
}
for config in "udp 1" "udp 16" "tcp 16"; do
    set -- $config
    : >"$dir/lk"
    for r in $(seq "$rounds"); do
        read -r nr nc <<<"$(lookup_run node1 127.0.0.11 "$1" "$2")"
        read -r sr sc <<<"$(lookup_run single 127.0.0.14 "$1" "$2")"
        say "round $r $1 depth $2 x 32 connections: node $nr/s ($nc us CPU a request)," \
            "single $sr/s ($sc us), ratio $(awk -v a="$nr" -v b="$sr" 'BEGIN { printf "%.2f", a / b }')x"
        echo "$nr $sr $nc $sc" >>"$dir/lk"
    done
    read -r nr sr nc sc <<<"$(medians "$dir/lk")"
    say "median $1 depth $2: node $nr/s, single $sr/s, ratio" \
        "$(awk -v a="$nr" -v b="$sr" 'BEGIN { printf "%.2f", a / b }')x (aim >= 0.95x);" \
        "CPU a request $nc us against $sc us," \
        "capacity ratio $(awk -v a="$sc" -v b="$nc" 'BEGIN { printf "%.2f", a / b }')x"
done

say ""
say "== 3. a miss's added latency: lookups of absent strings, one connection, one in flight"
: >"$dir/miss"
for r in $(seq "$rounds"); do
    n=$(load --host 127.0.0.11 --transport udp --workload miss --seconds "$seconds" --label node1)
    s=$(load --host 127.0.0.14 --transport udp --workload miss --seconds "$seconds" --label single)
    echo "$n" >>"$log"
    echo "$s" >>"$log"
    np=$(echo "$n" | field p50_us); sp=$(echo "$s" | field p50_us)
    n9=$(echo "$n" | field p99_us); s9=$(echo "$s" | field p99_us)
    say "round $r: node p50 $np us p99 $n9 us, single p50 $sp us p99 $s9 us," \
        "added p50 $(awk -v a="$np" -v b="$sp" 'BEGIN { printf "%.1f", a - b }') us"
    echo "$np $sp $n9 $s9" >>"$dir/miss"
done
read -r np sp n9 s9 <<<"$(medians "$dir/miss")"
say "median: a miss on a node p50 $np us (p99 $n9), on the single server $sp us (p99 $s9):" \
    "added $(awk -v a="$np" -v b="$sp" 'BEGIN { printf "%.1f", a - b }') us"
line=$(load --host 127.0.0.11 --transport udp --workload miss --connections 32 \
    --seconds "$seconds" --label node1)
echo "$line" >>"$log"
say "misses a second on a node, 32 connections, one in flight each:" \
    "$(echo "$line" | field rps) (p50 $(echo "$line" | field p50_us) us)"

say ""
say "== 4. a pair made through one node, until it is in another node's memory"
for r in $(seq "$rounds"); do
    "${on_load[@]}" python3 "$root/bench/fleet_spread.py" 127.0.0.11 127.0.0.12 9464 50 \
        $((2000000000 + r * 1000)) | tee -a "$log"
done

say ""
say "== 5. a node's start-up on $startup_pairs pairs already in etcd"
"$build/atom_journal" init "$dir/journal" >/dev/null
start_server journal 127.0.0.15 -journal "$dir/journal"
t0=$(date +%s.%N)
load --host 127.0.0.15 --transport tcp --workload load --keys "$startup_pairs" \
    --label journal >>"$log"
t1=$(date +%s.%N)
kill "${pid_of[journal]}"
wait "${pid_of[journal]}" || true
"${on_load[@]}" "$build/atom_journal" to-etcd --prefix big/ --timeout 60 $E "$dir/journal" \
    >>"$log" 2>&1
t2=$(date +%s.%N)
say "$startup_pairs pairs: into a single server's journal in" \
    "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", b - a }') s, moved into etcd" \
    "(atom_journal to-etcd) in $(awk -v a="$t1" -v b="$t2" 'BEGIN { printf "%.1f", b - a }') s"
for r in $(seq "$rounds"); do
    # The background start returns once the node has read the table and
    # serves: its duration is the start-up.
    t0=$(date +%s.%N)
    "${on_server[@]}" "$build/atom_server" -quiet -bind 127.0.0.16 -metrics 127.0.0.16:9464 \
        -etcd $E -etcd_prefix big/ -etcd_timeout 600
    t1=$(date +%s.%N)
    pid=$(pgrep -f -- "-bind 127.0.0.16 ")
    pids+=("$pid")
    rss=$(awk '/^VmRSS/ { print $2 }' "/proc/$pid/status")
    loaded=$(curl -s http://127.0.0.16:9464/metrics |
        sed -n 's/^atom_server_atoms \(.*\)/\1/p' || true)
    say "round $r: start-up $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }') s," \
        "resident ${rss} kB, atoms ${loaded:-?}"
    kill "$pid"
    for _ in $(seq 200); do  # gone, or a zombie left for this script to reap
        case $(awk '{ print $3 }' "/proc/$pid/stat" 2>/dev/null) in "" | Z) break ;; esac
        sleep 0.05
    done
done
