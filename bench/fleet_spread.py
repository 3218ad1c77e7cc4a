#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""How long a pair made through one fleet node takes to reach another's memory.

For each pair: read the other node's applied etcd revision from its metrics
page, associate the pair through the first node over TCP with the lookup
that confirms it, then read the other node's metrics page until its applied
revision passes the one read before (the watch has put the pair in its
memory). A time is taken when the read that shows the pair ends, so each
figure is an upper bound, within one read of the page (printed too); a
pair already there at the first read arrived at most that read after the
confirmation. No lookup is sent to the other node while waiting: a lookup that
misses there would ask etcd itself and find the pair, which would measure
the miss, not the watch. Once the revision has moved, one UDP lookup of the
pair is sent to the other node, and its etcd round-trip count read again: an
unchanged count says that lookup was answered from memory.

Prints the medians and the 90th percentiles. Every wait is bounded. Only
loopback addresses are accepted; run by bench/fleet_bench.sh.

  fleet_spread.py FROM_ADDRESS TO_ADDRESS TO_METRICS_PORT PAIRS FIRST_VALUE
"""
import socket
import sys
import time
import urllib.request

STREAM_PORT = 4445
DATAGRAM_PORT = 4444


def metric(text: str, name: str) -> float:
    for line in text.splitlines():
        if line.startswith(name + " ") or line.startswith(name + "{"):
            return float(line.rsplit(" ", 1)[1])
    raise SystemExit(f"fleet_spread: no {name} on the metrics page")


def page(address: str, port: int) -> str:
    with urllib.request.urlopen(f"http://{address}:{port}/metrics", timeout=5) as r:
        body: bytes = r.read()
        return body.decode()


def frame(text: str) -> bytes:
    data = text.encode()
    return bytes([len(data)]) + data


def read_frame(s: socket.socket) -> str:
    def exactly(n: int) -> bytes:
        got = b""
        while len(got) < n:
            chunk = s.recv(n - len(got))
            if not chunk:
                raise SystemExit("fleet_spread: the node closed the connection")
            got += chunk
        return got

    size = exactly(1)[0]
    return exactly(size).decode()


def percentile(values: list[float], p: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p * len(ordered)))]


def main() -> None:
    if len(sys.argv) != 6:
        raise SystemExit(__doc__)
    source, target = sys.argv[1], sys.argv[2]
    for a in (source, target):
        if not a.startswith("127."):
            raise SystemExit("fleet_spread: loopback addresses only")
    metrics_port, pairs, first = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    revision = "atom_server_etcd_revision_applied"
    trips = "atom_server_etcd_round_trip_seconds_count"
    from_send: list[float] = []
    from_confirmation: list[float] = []
    polls: list[int] = []
    reads: list[float] = []
    memory_hits = 0
    stream = socket.create_connection((source, STREAM_PORT), timeout=5)
    stream.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    datagram = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    datagram.settimeout(2)
    datagram.connect((target, DATAGRAM_PORT))
    for i in range(pairs):
        value = first + i
        name = f"spread:{value}"
        before = metric(page(target, metrics_port), revision)
        sent = time.monotonic()
        stream.sendall(frame(f"A{value} {name}") + frame(f"S{name}"))
        reply = read_frame(stream)
        if reply != f"N{value}":
            raise SystemExit(f"fleet_spread: {name} was answered {reply!r}")
        confirmed = time.monotonic()
        n = 0
        while True:
            n += 1
            asked = time.monotonic()
            text = page(target, metrics_port)
            reads.append(time.monotonic() - asked)
            if metric(text, revision) > before:
                break
            if n >= 20000 or time.monotonic() - sent > 10:
                raise SystemExit(f"fleet_spread: {name} did not reach {target} in time")
        arrived = time.monotonic()
        from_send.append(arrived - sent)
        from_confirmation.append(max(0.0, arrived - confirmed))
        polls.append(n)
        trips_before = metric(text, trips)
        datagram.send(f"S{name}".encode())
        answer = datagram.recv(200).decode()
        if answer != f"N{value}":
            raise SystemExit(f"fleet_spread: {target} answered {answer!r} for {name}")
        if metric(page(target, metrics_port), trips) == trips_before:
            memory_hits += 1
    ms = 1000.0
    print(
        f"spread {source} -> {target}: {pairs} pairs; association sent -> in the other node's "
        f"memory: p50 {percentile(from_send, 0.5) * ms:.2f} ms, p90 "
        f"{percentile(from_send, 0.9) * ms:.2f} ms; confirmation -> there: p50 "
        f"{percentile(from_confirmation, 0.5) * ms:.2f} ms, p90 "
        f"{percentile(from_confirmation, 0.9) * ms:.2f} ms; already there at the first read: "
        f"{sum(1 for p in polls if p == 1)}/{pairs}; the lookup after it answered from memory: "
        f"{memory_hits}/{pairs}; one read of the metrics page (the resolution) p50 "
        f"{percentile(reads, 0.5) * ms:.2f} ms"
    )


if __name__ == "__main__":
    main()
