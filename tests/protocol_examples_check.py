#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Runs README's table of request examples against the real server, once
over TCP and once over UDP, each on a server of its own that starts empty,
so that the examples a client writer reads stay true. Run it inside
tests/in_netns.sh: the servers bind 127.0.0.1 and 127.0.0.2 there.

usage: protocol_examples_check.py ATOM_SERVER README.md
"""
import re
import socket
import subprocess
import sys

ROW = re.compile(r"^\| `([^`]*)` \| (?:`([^`]*)`|(no reply)) \|")
TIMEOUT_S = 2.0


def read_examples(readme: str) -> list[tuple[str, str | None]]:
    """The rows of the "### Examples" table: (request, reply or None)."""
    examples: list[tuple[str, str | None]] = []
    inside = False
    with open(readme, encoding="utf-8") as f:
        for line in f:
            if line.startswith("#"):
                inside = line.strip() == "### Examples"
                continue
            match = ROW.match(line) if inside else None
            if match:
                examples.append((match.group(1), match.group(2)))
    return examples


class Tcp:
    def __init__(self, host: str) -> None:
        self.sock = socket.create_connection((host, 4445), timeout=TIMEOUT_S)

    def send(self, text: bytes) -> None:
        self.sock.sendall(bytes([len(text)]) + text)

    def receive(self) -> bytes:
        length = self._exactly(1)[0]
        return self._exactly(length)

    def _exactly(self, n: int) -> bytes:
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise ConnectionError("the server closed the connection")
            data += chunk
        return data


class Udp:
    def __init__(self, host: str) -> None:
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.settimeout(TIMEOUT_S)
        self.sock.connect((host, 4444))

    def send(self, text: bytes) -> None:
        self.sock.send(text)

    def receive(self) -> bytes:
        return self.sock.recv(2048)


def run(server: str, host: str, transport: type, examples: list[tuple[str, str | None]]) -> list[str]:
    # Without -no_fork the command returns once the server serves; the
    # namespace's end takes the server with it.
    subprocess.run([server, "-quiet", "-bind", host], check=True)
    peer = transport(host)
    failures = []
    for request, expected in examples:
        peer.send(request.encode())
        if expected is None:
            # Nothing may come back: the next reply must be the ping's.
            peer.send(b"P")
            expected_now, what = b"R", "no reply (then R for a ping)"
        else:
            expected_now, what = expected.encode(), repr(expected)
        try:
            got = peer.receive()
        except (OSError, ConnectionError) as e:
            got = f"<{e}>".encode()
        if got != expected_now:
            failures.append(f"{transport.__name__}: {request!r}: expected {what}, got {got!r}")
    return failures


def main() -> int:
    server, readme = sys.argv[1], sys.argv[2]
    examples = read_examples(readme)
    if len(examples) < 10:
        print(f"README's examples table not found or too short ({len(examples)} rows)")
        return 1
    failures = run(server, "127.0.0.1", Tcp, examples) + run(server, "127.0.0.2", Udp, examples)
    for failure in failures:
        print(failure)
    if failures:
        return 1
    print(f"protocol examples: {len(examples)} requests, as README says, over TCP and UDP")
    return 0


if __name__ == "__main__":
    sys.exit(main())
