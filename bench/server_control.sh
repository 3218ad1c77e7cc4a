# SPDX-License-Identifier: Apache-2.0
# Shell functions shared by the benchmark scripts that start servers: sourced,
# not run. The caller sets server_pid= before using them.

server_pid=
stop_server() {
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
        server_pid=
    fi
}

# wait_bound tcp|udp PORT: waits (10 s at most) until the port is bound,
# for TCP in the listening state (0A).
wait_bound() {
    local pattern
    pattern=$(printf ':%04X ' "$2")
    [ "$1" = tcp ] && pattern="$pattern"'00000000:0000 0A'
    for _ in $(seq 200); do
        grep -q "$pattern" "/proc/net/$1" && return 0
        sleep 0.05
    done
    echo "nothing is bound to $1 port $2" >&2
    return 1
}

# CPU time (user + system, all threads) the server has used, in clock ticks.
# Divided by the requests answered it gives the server's cost per request,
# which other work on a shared machine disturbs far less than throughput.
cpu_ticks() {
    awk '{ print $14 + $15 }' "/proc/$1/stat"
}
