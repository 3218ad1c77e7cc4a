# SPDX-License-Identifier: Apache-2.0
"""asyncio I/O for AsyncAtomClient: a TCP connection to a node's stream port
(frames, over asyncio streams), a UDP endpoint for its datagram port, and
the driver that runs a plan of the call policy (_policy) over them, awaiting
each piece of I/O. Every wait has the call's deadline, in the event loop's
time (loop.time()).
"""

from __future__ import annotations

import asyncio
import socket

from ._blocking_io import READ_CHUNK, SOCKET_BUFFER_BYTES, readable_now
from ._calls import Ask, T
from ._policy import ConnectionLost, DatagramTimeout, Plan
from .errors import ServerTimeoutError, ServerUnreachableError


async def resolve(host: str, port: int, kind: socket.SocketKind) -> tuple[str, int]:
    """The IPv4 address of host (dotted, or a name) and port."""
    loop = asyncio.get_running_loop()
    try:
        found = await loop.getaddrinfo(host, port, family=socket.AF_INET, type=kind)
    except (socket.gaierror, UnicodeError) as error:
        raise ServerUnreachableError(f"cannot resolve {host}: {error}") from None
    address = found[0][4]
    return str(address[0]), int(address[1])


class AsyncStreamConnection:
    """One connection to the server's stream port, opened on first use and
    kept; ends counts the connections that were open and are not any more."""

    ordered = True  # replies in order, none lost but with the connection

    def __init__(self, host: str, port: int):
        self.host = host
        self.port = port
        self.ends = 0
        self.requests_sent = 0
        self._reader: asyncio.StreamReader | None = None
        self._writer: asyncio.StreamWriter | None = None

    def _where(self) -> str:
        return f"{self.host} port {self.port}"

    async def open(self, deadline: float) -> None:
        if self._writer is not None:
            return
        loop = asyncio.get_running_loop()
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.setblocking(False)
            # Requests are small and each must leave at once.
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, SOCKET_BUFFER_BYTES)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, SOCKET_BUFFER_BYTES)
            async with asyncio.timeout_at(deadline):
                address = await resolve(self.host, self.port, socket.SOCK_STREAM)
                await loop.sock_connect(sock, address)
            reader, writer = await asyncio.open_connection(sock=sock)
        except TimeoutError:
            sock.close()
            raise ServerTimeoutError(f"connect to {self._where()}: timed out") from None
        except OSError as error:
            sock.close()
            raise ServerUnreachableError(
                f"no server at {self._where()} (connect: {error.strerror})"
            ) from None
        except BaseException:
            sock.close()
            raise
        self._reader, self._writer = reader, writer

    def close(self) -> None:
        if self._writer is not None:
            self._writer.close()
            self._reader = self._writer = None
            self.ends += 1

    def close_if_ended(self) -> None:
        """Closes the connection if the server has closed it, or sent what was
        not asked for; never waits. Between calls nothing is owed to us. The
        event loop may have read the end already, or not yet."""
        if self._writer is None or self._reader is None:
            return
        sock = self._writer.get_extra_info("socket")
        if (
            self._reader.at_eof()
            or self._reader.exception() is not None
            or self._writer.is_closing()
            or (sock is not None and readable_now(sock))
        ):
            self.close()

    def _timed_out(self, what: str) -> ServerTimeoutError:
        # A reply that came later would be taken for the answer to the next
        # request: the connection goes.
        self.close()
        return ServerTimeoutError(f"no reply from {self._where()} within the time-out ({what})")

    async def send(self, data: bytes, deadline: float) -> None:
        assert self._writer is not None
        try:
            self._writer.write(data)
            async with asyncio.timeout_at(deadline):
                await self._writer.drain()
        except TimeoutError:
            raise self._timed_out("write") from None
        except OSError as error:
            self.close()
            raise ConnectionLost(f"write: {error.strerror or error}") from None

    async def read_some(self, deadline: float) -> bytes:
        """What has come, at least one byte."""
        assert self._reader is not None
        try:
            async with asyncio.timeout_at(deadline):
                data = await self._reader.read(READ_CHUNK)
        except TimeoutError:
            raise self._timed_out("read") from None
        except OSError as error:
            self.close()
            raise ConnectionLost(f"read: {error.strerror or error}") from None
        if not data:
            self.close()
            raise ConnectionLost("read: the server closed the connection")
        return data

    async def send_ask(self, ask: Ask, deadline: float) -> None:
        await self.open(deadline)
        await self.send(ask.frames, deadline)
        self.requests_sent += len(ask.requests)

    async def next_reply(self, deadline: float) -> bytes:
        """The body of the next frame."""
        assert self._reader is not None
        try:
            async with asyncio.timeout_at(deadline):
                length = await self._reader.readexactly(1)
                return await self._reader.readexactly(length[0])
        except TimeoutError:
            raise self._timed_out("read") from None
        except asyncio.IncompleteReadError:
            self.close()
            raise ConnectionLost("read: the server closed the connection") from None
        except OSError as error:
            self.close()
            raise ConnectionLost(f"read: {error.strerror or error}") from None


class _Receiver(asyncio.DatagramProtocol):
    def __init__(self) -> None:
        self.replies: asyncio.Queue[bytes | OSError] = asyncio.Queue()

    def datagram_received(self, data: bytes, addr: tuple[str | int, ...]) -> None:
        self.replies.put_nowait(data)

    def error_received(self, exc: Exception) -> None:
        # ICMP port unreachable, reported on the connected socket.
        self.replies.put_nowait(exc if isinstance(exc, OSError) else OSError(str(exc)))


class AsyncDatagramSocket:
    """A UDP endpoint connected to the server's datagram port; reset() drops
    it and any reply still on its way to it."""

    ordered = False  # any datagram may be lost, and left-overs may come

    def __init__(self, host: str, port: int):
        self.host = host
        self.port = port
        self.requests_sent = 0
        self._transport: asyncio.DatagramTransport | None = None
        self._receiver: _Receiver | None = None

    def _unreachable(self, error: OSError) -> ServerUnreachableError:
        self.reset()
        return ServerUnreachableError(f"no server at {self.host} port {self.port} ({error})")

    async def send_ask(self, ask: Ask, deadline: float) -> None:
        if self._transport is None:
            address = await resolve(self.host, self.port, socket.SOCK_DGRAM)
            loop = asyncio.get_running_loop()
            try:
                transport, receiver = await loop.create_datagram_endpoint(
                    _Receiver, remote_addr=address, family=socket.AF_INET
                )
            except OSError as error:
                raise self._unreachable(error) from None
            self._transport, self._receiver = transport, receiver
        for request in ask.requests:
            self._transport.sendto(request)
            self.requests_sent += 1

    async def next_reply(self, deadline: float) -> bytes:
        assert self._receiver is not None
        try:
            async with asyncio.timeout_at(deadline):
                reply = await self._receiver.replies.get()
        except TimeoutError:
            raise DatagramTimeout from None
        if isinstance(reply, OSError):
            raise self._unreachable(reply)
        return reply

    def reset(self) -> None:
        if self._transport is not None:
            self._transport.close()
        self._transport = None
        self._receiver = None


def now() -> float:
    """The event loop's time, which the deadlines are in."""
    return asyncio.get_running_loop().time()


async def drive(plan: Plan[T]) -> T:
    """Runs plan to its answer: each Io is called and awaited, and its result
    sent back or what it raised thrown in (a cancellation too, so that the
    plan closes what it had open)."""
    try:
        io = next(plan)
        while True:
            try:
                result = await io.call(*io.args)
            except BaseException as error:
                failure = error
            else:
                io = plan.send(result)
                continue
            io = plan.throw(failure)
    except StopIteration as finished:
        return finished.value  # type: ignore[no-any-return]
