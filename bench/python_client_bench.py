# SPDX-License-Identifier: Apache-2.0
"""Pipelined lookups from Python: the atom_client package against atom_server
beside redis-py against redis-server, in the same run.

Run by bench/python_client_bench.sh inside a private network namespace:
both servers on one core (taskset), this process on another. Each round
times, one after the other, 100,000 lookups of present keys through
AtomClient.lookup_many, through AsyncAtomClient.lookup_many, through the C++
tool (atom_client get, batch; the server's own limit on one connection),
and through redis-py's pipeline of GETs (transaction=False: plain
pipelining, no MULTI/EXEC). Rates are per second; "client cpu" is this
process's CPU time over the wall time, which tells a client-bound run (near
1) from a server-bound one, and per lookup; "server cpu" the server's CPU
time per lookup (/proc/PID/stat), which other work on a shared machine
disturbs far less than rates. Prints every round, then medians and ratios.
"""

from __future__ import annotations

import argparse
import asyncio
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "python"))

from atom_client import AsyncAtomClient, AtomClient  # noqa: E402

REDIS_PORT = 6379


def wait_for_port(port: int, limit: float = 10.0) -> None:
    give_up = time.monotonic() + limit
    while time.monotonic() < give_up:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"nothing answers on port {port}")


def cpu_ticks(pid: int) -> int:
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def client_cpu() -> float:
    """CPU time of this process and of the tools it ran (atom_client get)."""
    used = os.times()
    return used.user + used.system + used.children_user + used.children_system


def measure(name: str, count: int, run: Callable[[], int]) -> dict[str, float]:
    start_wall, start_cpu = time.perf_counter(), client_cpu()
    found = run()
    wall, cpu = time.perf_counter() - start_wall, client_cpu() - start_cpu
    if found != count:
        raise SystemExit(f"{name}: {found} of {count} keys found")
    return {"rate": count / wall, "cpu": cpu / wall, "client_us": cpu / count * 1e6}


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--keys", type=int, default=100_000)
    parser.add_argument("--server", required=True)
    parser.add_argument("--tool", required=True, help="the atom_client binary")
    parser.add_argument("--server-core", default="0")
    parser.add_argument("--load-core", type=int, default=1)
    args = parser.parse_args()

    import redis  # type: ignore[import]  # Debian's python3-redis, which has no types

    os.sched_setaffinity(0, {args.load_core})
    keys = [b"atom:%d" % i for i in range(args.keys)]
    pin = ["taskset", "-c", args.server_core]
    servers = []
    scratch = tempfile.mkdtemp()
    try:
        atom = subprocess.Popen(pin + [args.server, "-no_fork", "-quiet"])
        servers.append(atom)
        rds = subprocess.Popen(
            pin + ["redis-server", "--port", str(REDIS_PORT), "--save", "", "--appendonly", "no",
                   "--dir", scratch, "--loglevel", "warning"],
            stdout=subprocess.DEVNULL,
        )
        servers.append(rds)
        wait_for_port(4445)
        wait_for_port(REDIS_PORT)

        client = AtomClient(cache=False)
        loaded = client.load((i, k) for i, k in enumerate(keys))
        if not all(a.accepted for a in loaded):
            raise SystemExit("the atoms could not be loaded")
        r = redis.Redis(host="127.0.0.1", port=REDIS_PORT)
        fill = r.pipeline(transaction=False)
        for i, k in enumerate(keys):
            fill.set(k, i)
        fill.execute()
        key_lines = os.path.join(scratch, "keys")
        with open(key_lines, "wb") as out:
            out.write(b"\n".join(keys) + b"\n")

        def atom_sync() -> int:
            return sum(v is not None for v in client.lookup_many(keys))

        async def atom_async_run() -> int:
            async with AsyncAtomClient(cache=False) as a:
                return sum(v is not None for v in await a.lookup_many(keys))

        def atom_async() -> int:
            return asyncio.run(atom_async_run())

        def cxx_tool() -> int:
            with open(key_lines, "rb") as given:
                done = subprocess.run([args.tool, "get"], stdin=given, capture_output=True)
            return done.stdout.count(b"\t")

        def redis_py() -> int:
            pipe = r.pipeline(transaction=False)
            for k in keys:
                pipe.get(k)
            return sum(v is not None for v in pipe.execute())

        runs: dict[str, Callable[[], int]] = {
            "atom_client (Python)": atom_sync,
            "atom_client asyncio": atom_async,
            "atom_client get (C++)": cxx_tool,
            "redis-py pipeline": redis_py,
        }
        parser_name = "hiredis" if redis.utils.HIREDIS_AVAILABLE else "pure Python"
        print(f"{args.keys} pipelined lookups per run, one connection; servers on core "
              f"{args.server_core}, clients on core {args.load_core}; redis-py "
              f"{redis.__version__} ({parser_name} parser), Python {sys.version.split()[0]}")
        figures: dict[str, list[dict[str, float]]] = {name: [] for name in runs}
        server_pids = {"atom_client (Python)": atom.pid, "redis-py pipeline": rds.pid}
        for round_number in range(1, args.rounds + 1):
            for name, run in runs.items():
                pid = server_pids.get(name)
                ticks = cpu_ticks(pid) if pid else 0
                result = measure(name, args.keys, run)
                if pid:
                    ticks_used = cpu_ticks(pid) - ticks
                    result["server_us"] = ticks_used / os.sysconf("SC_CLK_TCK") * 1e6 / args.keys
                figures[name].append(result)
                extra = f"  server cpu {result['server_us']:.1f} us/lookup" if pid else ""
                print(f"round {round_number}  {name:24s} {result['rate']:9.0f} lookups/s"
                      f"  client cpu {result['cpu']:.2f} ({result['client_us']:.1f} us/lookup)"
                      f"{extra}", flush=True)
        print("medians:")
        median = {name: statistics.median(f["rate"] for f in runs_of)
                  for name, runs_of in figures.items()}
        for name, rate in median.items():
            cpu = statistics.median(f["cpu"] for f in figures[name])
            client_us = statistics.median(f["client_us"] for f in figures[name])
            server_us = [f["server_us"] for f in figures[name] if "server_us" in f]
            server_text = f", server {statistics.median(server_us):.1f} us/lookup" if server_us else ""
            print(f"  {name:24s} {rate:9.0f} lookups/s  client cpu {cpu:.2f}"
                  f" ({client_us:.1f} us/lookup{server_text})")
        ratio = median["atom_client (Python)"] / median["redis-py pipeline"]
        print(f"ratio atom_client (Python) / redis-py: {ratio:.2f} x")
        ratio_async = median["atom_client asyncio"] / median["redis-py pipeline"]
        print(f"ratio atom_client asyncio / redis-py: {ratio_async:.2f} x")
        ceiling = median["atom_client (Python)"] / median["atom_client get (C++)"]
        print(f"ratio atom_client (Python) / atom_client get (C++): {ceiling:.2f} x")
        client.close()
    finally:
        for server in servers:
            server.kill()
            server.wait()
        subprocess.run(["rm", "-rf", scratch], check=False)


if __name__ == "__main__":
    main()
