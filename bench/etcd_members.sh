# SPDX-License-Identifier: Apache-2.0
# Sourced (". bench/etcd_members.sh", sh or bash) by the benchmarks that need
# a 3-member etcd: members m1-m3 on 127.0.0.21-23 (client port 2379, peer
# port 2380), each with its data under a directory of the caller's. Only for
# use inside tests/in_netns.sh, whose private network namespace has these
# addresses to itself.
#
#   etcd_members_start DIR [ETCD OPTION...]  starts them, waits (at most
#       20 s) until they answer; the options go to every member
#   etcd_members_stop                        ends them and waits for them
#   $etcd_endpoints                          host:port,host:port,host:port
#   $etcd_pids                               the members' process ids
#   etcd_cpus=0 (set before starting)        pins them to those cores
etcd_endpoints=127.0.0.21:2379,127.0.0.22:2379,127.0.0.23:2379
etcd_pids=
etcd_cpus=${etcd_cpus:-}

etcd_members_start() {
    etcd_dir=$1
    shift
    etcd_cluster=m1=http://127.0.0.21:2380,m2=http://127.0.0.22:2380,m3=http://127.0.0.23:2380
    for etcd_n in 1 2 3; do
        etcd_a=127.0.0.2$etcd_n
        ${etcd_cpus:+taskset -c "$etcd_cpus"} etcd --name=m$etcd_n \
            --data-dir="$etcd_dir/m$etcd_n" --listen-client-urls=http://$etcd_a:2379 \
            --advertise-client-urls=http://$etcd_a:2379 \
            --listen-peer-urls=http://$etcd_a:2380 \
            --initial-advertise-peer-urls=http://$etcd_a:2380 \
            --initial-cluster=$etcd_cluster --initial-cluster-token=bench \
            --logger=zap --log-level=error "$@" >"$etcd_dir/m$etcd_n.log" 2>&1 &
        etcd_pids="$etcd_pids $!"
    done
    etcd_tries=0
    until etcdctl --endpoints=$etcd_endpoints endpoint health >/dev/null 2>&1; do
        etcd_tries=$((etcd_tries + 1))
        if [ $etcd_tries -ge 100 ]; then
            echo "etcd did not start" >&2
            return 1
        fi
        sleep 0.2
    done
}

etcd_members_stop() {
    for etcd_p in $etcd_pids; do
        kill "$etcd_p" 2>/dev/null || true
    done
    for etcd_p in $etcd_pids; do
        wait "$etcd_p" 2>/dev/null || true
    done
    etcd_pids=
}
