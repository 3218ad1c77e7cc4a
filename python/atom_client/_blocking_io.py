# SPDX-License-Identifier: Apache-2.0
"""Blocking I/O for AtomClient: a TCP connection to a node's stream port
(frames), a UDP socket for its datagram port, and the driver that runs a
plan of the call policy (_policy) over them. Every wait has the call's
deadline (time.monotonic).
"""

from __future__ import annotations

import select
import socket
import time

from ._calls import Ask, T
from ._policy import ConnectionLost, DatagramTimeout, Plan
from .errors import ServerTimeoutError, ServerUnreachableError

# Room for a pipeline's window of requests and of replies, so that the
# server's reply writes never find the connection full (it closes a client
# whose reply it cannot write at once).
SOCKET_BUFFER_BYTES = 1 << 20
READ_CHUNK = 1 << 18
# Replies are at most 100 bytes; anything longer is not the server's.
DATAGRAM_BUFFER = 512


def remaining(deadline: float) -> float:
    left = deadline - time.monotonic()
    if left <= 0:
        raise TimeoutError
    return left


def resolve(host: str, port: int, kind: socket.SocketKind) -> tuple[str, int]:
    """The IPv4 address of host (dotted, or a name) and port."""
    try:
        found = socket.getaddrinfo(host, port, socket.AF_INET, kind)
    except (socket.gaierror, UnicodeError) as error:
        raise ServerUnreachableError(f"cannot resolve {host}: {error}") from None
    address = found[0][4]
    return str(address[0]), int(address[1])


def readable_now(sock: socket.socket) -> bool:
    poller = select.poll()
    poller.register(sock, select.POLLIN)
    return bool(poller.poll(0))


class StreamConnection:
    """One connection to the server's stream port, opened on first use and
    kept. ends counts the connections that were open and are not any more
    (lost, or closed after a time-out): a new one may reach a restarted
    server that has forgotten what the old one said."""

    ordered = True  # replies in order, none lost but with the connection

    def __init__(self, host: str, port: int):
        self.host = host
        self.port = port
        self.ends = 0
        self.requests_sent = 0
        self._sock: socket.socket | None = None
        self._buffer = b""  # read and not yet taken as frames

    def _where(self) -> str:
        return f"{self.host} port {self.port}"

    def open(self, deadline: float) -> None:
        if self._sock is not None:
            return
        address = resolve(self.host, self.port, socket.SOCK_STREAM)
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            # Requests are small and each must leave at once.
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, SOCKET_BUFFER_BYTES)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, SOCKET_BUFFER_BYTES)
            sock.settimeout(remaining(deadline))
            sock.connect(address)
        except TimeoutError:
            sock.close()
            raise ServerTimeoutError(f"connect to {self._where()}: timed out") from None
        except OSError as error:
            sock.close()
            raise ServerUnreachableError(
                f"no server at {self._where()} (connect: {error.strerror})"
            ) from None
        self._sock = sock

    def close(self) -> None:
        if self._sock is not None:
            self._sock.close()
            self._sock = None
            self.ends += 1
        self._buffer = b""

    def close_if_ended(self) -> None:
        """Closes the connection if the server has closed it, or sent what was
        not asked for; never waits. Between calls nothing is owed to us."""
        if self._sock is not None and (self._buffer or readable_now(self._sock)):
            self.close()

    def _timed_out(self, what: str) -> ServerTimeoutError:
        # A reply that came later would be taken for the answer to the next
        # request: the connection goes.
        self.close()
        return ServerTimeoutError(f"no reply from {self._where()} within the time-out ({what})")

    def send(self, data: bytes, deadline: float) -> None:
        assert self._sock is not None
        try:
            self._sock.settimeout(remaining(deadline))
            # MSG_NOSIGNAL: a reset connection is an error, never a SIGPIPE.
            self._sock.sendall(data, socket.MSG_NOSIGNAL)
        except TimeoutError:
            raise self._timed_out("write") from None
        except OSError as error:
            self.close()
            raise ConnectionLost(f"write: {error.strerror}") from None

    def read_some(self, deadline: float) -> bytes:
        """What has come, at least one byte."""
        assert self._sock is not None
        try:
            self._sock.settimeout(remaining(deadline))
            data = self._sock.recv(READ_CHUNK)
        except TimeoutError:
            raise self._timed_out("read") from None
        except OSError as error:
            self.close()
            raise ConnectionLost(f"read: {error.strerror}") from None
        if not data:
            self.close()
            raise ConnectionLost("read: the server closed the connection")
        return data

    def send_ask(self, ask: Ask, deadline: float) -> None:
        self.open(deadline)
        self.send(ask.frames, deadline)
        self.requests_sent += len(ask.requests)

    def next_reply(self, deadline: float) -> bytes:
        """The body of the next frame."""
        while True:
            buffer = self._buffer
            if buffer and len(buffer) > buffer[0]:
                stop = 1 + buffer[0]
                self._buffer = buffer[stop:]
                return buffer[1:stop]
            self._buffer = buffer + self.read_some(deadline)


class DatagramSocket:
    """A UDP socket connected to the server's datagram port, so that only its
    datagrams are read and a refused datagram (ICMP port unreachable) is
    reported by the next call on the socket. reset() drops the socket and any
    reply still on its way to it."""

    ordered = False  # any datagram may be lost, and left-overs may come

    def __init__(self, host: str, port: int):
        self.host = host
        self.port = port
        self.requests_sent = 0
        self._sock: socket.socket | None = None

    def _unreachable(self, error: OSError) -> ServerUnreachableError:
        self.reset()
        return ServerUnreachableError(f"no server at {self.host} port {self.port} ({error})")

    def send_ask(self, ask: Ask, deadline: float) -> None:
        if self._sock is None:
            address = resolve(self.host, self.port, socket.SOCK_DGRAM)
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                sock.connect(address)
            except OSError as error:
                sock.close()
                raise self._unreachable(error) from None
            self._sock = sock
        try:
            for request in ask.requests:
                self._sock.send(request)
                self.requests_sent += 1
        except OSError as error:
            raise self._unreachable(error) from None

    def next_reply(self, deadline: float) -> bytes:
        assert self._sock is not None
        try:
            self._sock.settimeout(remaining(deadline))
            return self._sock.recv(DATAGRAM_BUFFER)
        except TimeoutError:
            raise DatagramTimeout from None
        except OSError as error:
            raise self._unreachable(error) from None

    def reset(self) -> None:
        if self._sock is not None:
            self._sock.close()
            self._sock = None


def drive(plan: Plan[T]) -> T:
    """Runs plan to its answer: each Io is called, and its result sent back
    or what it raised thrown in."""
    try:
        io = next(plan)
        while True:
            try:
                result = io.call(*io.args)
            except BaseException as error:
                failure = error
            else:
                io = plan.send(result)
                continue
            io = plan.throw(failure)
    except StopIteration as finished:
        return finished.value  # type: ignore[no-any-return]
