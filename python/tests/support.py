# SPDX-License-Identifier: Apache-2.0
"""What the Python client's tests start and talk to: the real atom_server and
atom_client tool of the build tree, an asyncio client driven from blocking
code, and stand-ins for a server or a network path that misbehave on
purpose. Only for use inside the tests' private network namespace.

Every stand-in serves from a thread of its own on a loopback port, waits in
select() with a short time-out so that it sees when to stop, gives up by
itself after PEER_LIFETIME_S, and is stopped when its with block ends.
"""

from __future__ import annotations

import asyncio
import os
import select
import socket
import subprocess
import tempfile
import threading
import time
from collections.abc import Callable
from types import TracebackType
from typing import Any, Literal

import pytest

from atom_client import AsyncAtomClient, AtomClient

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SERVER = os.environ.get("ATOM_SERVER", os.path.join(ROOT, "build/release/atom_server"))
TOOL = os.environ.get("ATOM_CLIENT", os.path.join(ROOT, "build/release/client/atom_client"))

UDP_PORT = 4444
TCP_PORT = 4445
PEER_PORT = 5450  # where a stand-in listens, on either transport
START_LIMIT_S = 10.0
POLL_S = 0.02
PEER_LIFETIME_S = 60.0


def only_loopback_network() -> bool:
    return {name for _, name in socket.if_nameindex()} == {"lo"}


def answers_ping(port: int = UDP_PORT, host: str = "127.0.0.1") -> bool:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.settimeout(POLL_S)
        try:
            probe.sendto(b"P", (host, port))
            return probe.recv(16) == b"R"
        except OSError:
            return False


def wait_until(condition: Callable[[], bool], limit_s: float = 5.0) -> bool:
    """Polls condition for at most limit_s seconds."""
    for _ in range(int(limit_s / POLL_S)):
        if condition():
            return True
        time.sleep(POLL_S)
    return condition()


class AtomServer:
    """The real atom_server in the foreground (-no_fork -quiet), with its
    standard error kept in a file; on 127.0.0.1, or the address of -bind."""

    def __init__(self, *args: str):
        self.args = list(args)
        self.address = args[args.index("-bind") + 1] if "-bind" in args else "127.0.0.1"
        self.process: subprocess.Popen[bytes] | None = None
        self._errors = tempfile.TemporaryFile()

    def start(self) -> AtomServer:
        if not os.access(SERVER, os.X_OK):
            pytest.fail(f"no server binary at {SERVER} (set ATOM_SERVER)")
        self.process = subprocess.Popen(
            [SERVER, "-no_fork", "-quiet", *self.args],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=self._errors,
        )
        process = self.process
        address = self.address

        def answers() -> bool:
            return answers_ping(host=address) or process.poll() is not None

        if not wait_until(answers, START_LIMIT_S):
            self.stop()
            pytest.fail("the server did not answer in time")
        if process.poll() is not None:
            self.process = None
            pytest.fail(f"the server ended at start-up: {self.errors()}")
        return self

    def stop(self) -> None:
        if self.process is not None:
            self.process.kill()
            self.process.wait(timeout=10)
            self.process = None

    def errors(self) -> str:
        self._errors.seek(0)
        return self._errors.read().decode(errors="replace")


def run_tool(*args: str | bytes, stdin: bytes = b"") -> subprocess.CompletedProcess[bytes]:
    """The atom_client tool of the build tree, run to its end."""
    if not os.access(TOOL, os.X_OK):
        pytest.fail(f"no atom_client binary at {TOOL} (set ATOM_CLIENT)")
    return subprocess.run([TOOL, *args], input=stdin, capture_output=True, timeout=60)


class BlockingAsync:
    """An AsyncAtomClient driven from blocking code, each call run to its end
    on an event loop of its own, so that the tables of cases run against
    both clients alike."""

    def __init__(self, client: AsyncAtomClient):
        self.client = client
        self.loop = asyncio.new_event_loop()

    def __getattr__(self, name: str) -> Any:
        attribute = getattr(self.client, name)
        if not asyncio.iscoroutinefunction(attribute):
            return attribute

        def run(*args: Any, **kwargs: Any) -> Any:
            return self.loop.run_until_complete(attribute(*args, **kwargs))

        return run

    def close(self) -> None:
        self.loop.run_until_complete(self.client.aclose())
        self.loop.close()


CLIENT_KINDS = ["tcp", "udp", "async-tcp", "async-udp"]


def new_client(kind: str, **options: Any) -> Any:
    """A client of kind (CLIENT_KINDS); the cache is off unless asked for."""
    options.setdefault("cache", False)
    transport: Literal["tcp", "udp"] = "udp" if kind.endswith("udp") else "tcp"
    if kind.startswith("async-"):
        return BlockingAsync(AsyncAtomClient(transport=transport, **options))
    return AtomClient(transport=transport, **options)


class _Peer:
    """A stand-in serving from a thread until stopped."""

    def __init__(self) -> None:
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self.failures: list[str] = []

    def __enter__(self) -> Any:
        self._thread.start()
        return self

    def __exit__(
        self,
        kind: type[BaseException] | None,
        error: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self._stop.set()
        self._thread.join(timeout=10)
        self.close()

    def _run(self) -> None:
        give_up = time.monotonic() + PEER_LIFETIME_S
        try:
            while not self._stop.is_set() and time.monotonic() < give_up:
                self.serve_once()
        except Exception as error:  # reported by the test through failures
            self.failures.append(repr(error))

    def serve_once(self) -> None:
        raise NotImplementedError

    def close(self) -> None:
        raise NotImplementedError


def readable(sockets: list[socket.socket]) -> list[socket.socket]:
    ready, _, _ = select.select(sockets, [], [], POLL_S)
    return ready


class DatagramPeer(_Peer):
    """Answers every datagram on PEER_PORT with reply, or never when reply is
    None."""

    def __init__(self, reply: bytes | None):
        super().__init__()
        self.reply = reply
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", PEER_PORT))

    def serve_once(self) -> None:
        if readable([self.sock]):
            _, sender = self.sock.recvfrom(512)
            if self.reply is not None:
                self.sock.sendto(self.reply, sender)

    def close(self) -> None:
        self.sock.close()


class StreamPeer(_Peer):
    """Accepts connections on PEER_PORT and answers every frame with the
    frame of reply, or never when reply is None."""

    def __init__(self, reply: bytes | None):
        super().__init__()
        self.reply = reply
        self.listener = socket.create_server(("127.0.0.1", PEER_PORT))
        self.clients: list[socket.socket] = []

    def serve_once(self) -> None:
        for ready in readable([self.listener, *self.clients]):
            if ready is self.listener:
                self.clients.append(self.listener.accept()[0])
                continue
            data = ready.recv(4096)
            if not data:
                self.clients.remove(ready)
                ready.close()
            elif self.reply is not None:
                ready.sendall(bytes((len(self.reply),)) + self.reply)

    def close(self) -> None:
        for client in self.clients:
            client.close()
        self.listener.close()


class LossyProxy(_Peer):
    """Forwards datagrams between a client (on PEER_PORT) and the server,
    losing the first `count` that go the given way and begin with one of
    letters."""

    def __init__(self, to_server: bool, letters: bytes, count: int = 1):
        super().__init__()
        self.to_server, self.letters, self.left = to_server, letters, count
        self.dropped = 0
        self.client_side = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.client_side.bind(("127.0.0.1", PEER_PORT))
        self.server_side = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.server_side.connect(("127.0.0.1", UDP_PORT))
        self.client: tuple[str, int] | None = None

    def _lose(self, to_server: bool, text: bytes) -> bool:
        if to_server == self.to_server and self.left > 0 and text[:1] and text[0] in self.letters:
            self.left -= 1
            self.dropped += 1
            return True
        return False

    def serve_once(self) -> None:
        for ready in readable([self.client_side, self.server_side]):
            if ready is self.client_side:
                text, self.client = self.client_side.recvfrom(512)
                if not self._lose(True, text):
                    self.server_side.send(text)
            else:
                text = self.server_side.recv(512)
                if not self._lose(False, text) and self.client is not None:
                    self.client_side.sendto(text, self.client)

    def close(self) -> None:
        self.client_side.close()
        self.server_side.close()


class CuttingProxy(_Peer):
    """Forwards connections on PEER_PORT to the server's stream port, and
    cuts the first one once cut_after bytes of requests have gone through."""

    def __init__(self, cut_after: int):
        super().__init__()
        self.cut_after = cut_after
        self.connections = 0
        self.listener = socket.create_server(("127.0.0.1", PEER_PORT))
        self.pairs: dict[socket.socket, socket.socket] = {}
        self.first: socket.socket | None = None  # the client side of the first connection
        self.forwarded = 0  # request bytes, on the first connection

    def _drop(self, one: socket.socket) -> None:
        other = self.pairs.pop(one)
        self.pairs.pop(other, None)
        one.close()
        other.close()

    def serve_once(self) -> None:
        for ready in readable([self.listener, *self.pairs]):
            if ready is self.listener:
                client = self.listener.accept()[0]
                upstream = socket.create_connection(("127.0.0.1", TCP_PORT))
                self.pairs[client], self.pairs[upstream] = upstream, client
                self.connections += 1
                if self.connections == 1:
                    self.first = client
                continue
            if ready not in self.pairs:
                continue  # dropped in this round
            data = ready.recv(65536)
            if not data:
                self._drop(ready)
                continue
            if ready is self.first:
                room = self.cut_after - self.forwarded
                if len(data) >= room:
                    self.pairs[ready].sendall(data[:room])
                    self.forwarded += room
                    self._drop(ready)
                    continue
                self.forwarded += len(data)
            self.pairs[ready].sendall(data)

    def close(self) -> None:
        for one in list(self.pairs):
            one.close()
        self.listener.close()
