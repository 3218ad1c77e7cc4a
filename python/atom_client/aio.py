"""AsyncAtomClient: the asyncio client of atom_server, with the calls and the
promises of AtomClient, as coroutines."""

from __future__ import annotations

import asyncio
from collections.abc import Callable, Iterable
from types import TracebackType
from typing import Any, Literal, overload

from . import _protocol as p
from ._blocking import ConnectionLost, DatagramTimeout
from ._calls import (
    STREAM_LINK,
    AssociationLost,
    Conversation,
    Link,
    PairCache,
    T,
    associate_talk,
    datagram_link,
    intern_talk,
    lookup_talk,
    name_talk,
    ping_talk,
)
from ._nonblocking import (
    AsyncDatagramSocket,
    AsyncStreamConnection,
    run_by_datagrams,
    run_in_order,
)
from ._options import ClientOptions, TransportName, collect
from ._pipeline import ITEM_ERRORS, Pipeline
from .client import Text
from .errors import AtomError, ServerTimeoutError, ServerUnreachableError
from .results import Association, Name


class AsyncAtomClient:
    """A client of atom_server for asyncio programs, over TCP (the default,
    on asyncio streams) or UDP (a datagram endpoint).

    Every call of AtomClient is here as a coroutine, with the same answers,
    errors, cache and time-outs (see AtomClient). The calls of one client are
    serialised by an asyncio.Lock, so tasks may share it; it belongs to the
    event loop that first uses it and is not for use from other threads.

    Use it as an async context manager, or await aclose().
    """

    def __init__(
        self,
        host: str = "127.0.0.1",
        *,
        transport: TransportName = "tcp",
        tcp_port: int = p.DEFAULT_TCP_PORT,
        udp_port: int = p.DEFAULT_UDP_PORT,
        timeout: float = 2.0,
        udp_attempts: int = 4,
        cache: bool = True,
    ):
        self.options = ClientOptions(
            host, transport, tcp_port, udp_port, timeout, udp_attempts, cache
        )
        self._cache = PairCache(cache)
        self._stream = AsyncStreamConnection(host, tcp_port)
        self._datagrams = AsyncDatagramSocket(host, udp_port)
        self._lock = asyncio.Lock()

    async def __aenter__(self) -> AsyncAtomClient:
        return self

    async def __aexit__(
        self,
        kind: type[BaseException] | None,
        error: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        await self.aclose()

    async def aclose(self) -> None:
        """Closes the sockets; a later call opens them again."""
        async with self._lock:
            self._stream.close()
            self._datagrams.reset()

    @property
    def requests_sent(self) -> int:
        """Requests sent so far (a cache hit sends none)."""
        return self._stream.requests_sent + self._datagrams.requests_sent

    @property
    def cached_pairs(self) -> int:
        return len(self._cache.value_of)

    # ---- single calls ----

    async def ping(self) -> bool:
        """True when the server answers; raises when it does not."""
        return await self._call(lambda link: ping_talk())

    async def lookup(self, text: Text) -> int | None:
        """The value bound to text, or None when it has none."""
        data = p.as_bytes(text)
        return await self._call(lambda link: lookup_talk(data, link, self._cache))

    async def name(self, value: int) -> Name | None:
        """The string bound to value, or None (a Name: bytes with truncated)."""
        return await self._call(lambda link: name_talk(value, link, self._cache))

    async def associate(self, value: int, text: Text) -> Association:
        """Binds text to value: ACCEPTED, REFUSED with the pair in force, or
        NOT_STORED."""
        data = p.as_bytes(text)
        return await self._call(lambda link: associate_talk(value, data, link, self._cache))

    async def intern(self, text: Text) -> int:
        """The value bound to text, binding the C++ library's choice when it
        has none."""
        data = p.as_bytes(text)
        return await self._call(lambda link: intern_talk(data, link, self._cache))

    # ---- pipelined calls over one TCP connection ----

    @overload
    async def lookup_many(
        self, texts: Iterable[Text], *, return_exceptions: Literal[False] = False
    ) -> list[int | None]: ...

    @overload
    async def lookup_many(
        self, texts: Iterable[Text], *, return_exceptions: Literal[True]
    ) -> list[int | None | AtomError]: ...

    async def lookup_many(
        self, texts: Iterable[Text], *, return_exceptions: bool = False
    ) -> list[Any]:
        cache = self._cache
        talks = (lookup_talk(p.as_bytes(t), STREAM_LINK, cache) for t in texts)
        return collect(await self._pipelined(talks), return_exceptions)

    @overload
    async def name_many(
        self, values: Iterable[int], *, return_exceptions: Literal[False] = False
    ) -> list[Name | None]: ...

    @overload
    async def name_many(
        self, values: Iterable[int], *, return_exceptions: Literal[True]
    ) -> list[Name | None | AtomError]: ...

    async def name_many(
        self, values: Iterable[int], *, return_exceptions: bool = False
    ) -> list[Any]:
        cache = self._cache
        talks = (name_talk(v, STREAM_LINK, cache) for v in values)
        return collect(await self._pipelined(talks), return_exceptions)

    @overload
    async def intern_many(
        self, texts: Iterable[Text], *, return_exceptions: Literal[False] = False
    ) -> list[int]: ...

    @overload
    async def intern_many(
        self, texts: Iterable[Text], *, return_exceptions: Literal[True]
    ) -> list[int | AtomError]: ...

    async def intern_many(
        self, texts: Iterable[Text], *, return_exceptions: bool = False
    ) -> list[Any]:
        cache = self._cache
        talks = (intern_talk(p.as_bytes(t), STREAM_LINK, cache) for t in texts)
        return collect(await self._pipelined(talks), return_exceptions)

    @overload
    async def load(
        self, pairs: Iterable[tuple[int, Text]], *, return_exceptions: Literal[False] = False
    ) -> list[Association]: ...

    @overload
    async def load(
        self, pairs: Iterable[tuple[int, Text]], *, return_exceptions: Literal[True]
    ) -> list[Association | AtomError]: ...

    async def load(
        self, pairs: Iterable[tuple[int, Text]], *, return_exceptions: bool = False
    ) -> list[Any]:
        cache = self._cache
        talks = (associate_talk(v, p.as_bytes(t), STREAM_LINK, cache) for v, t in pairs)
        return collect(await self._pipelined(talks), return_exceptions)

    # ---- drivers ----

    def _deadline(self, seconds: float) -> float:
        return asyncio.get_running_loop().time() + seconds

    async def _call(self, make_talk: Callable[[Link], Conversation[T]]) -> T:
        async with self._lock:
            if self.options.transport == "tcp":
                return await self._call_stream(make_talk)
            return await self._call_datagrams(make_talk)

    async def _call_stream(self, make_talk: Callable[[Link], Conversation[T]]) -> T:
        connection = self._stream
        connection.close_if_ended()
        self._cache.sync(connection.ends)
        deadline = self._deadline(self.options.timeout)
        for attempt in (1, 2):
            try:
                return await run_in_order(make_talk(STREAM_LINK), connection, deadline)
            except ConnectionLost as lost:
                self._cache.sync(connection.ends)
                if attempt == 2:
                    raise ServerUnreachableError(str(lost)) from None
            except ITEM_ERRORS:
                raise  # settled with every reply read: the connection is in step
            except BaseException:
                connection.close()
                raise
        raise AssertionError("unreachable")

    async def _call_datagrams(self, make_talk: Callable[[Link], Conversation[T]]) -> T:
        self._cache.sync(self._stream.ends)
        datagrams = self._datagrams
        attempts = self.options.udp_attempts
        start = self._deadline(0)
        for attempt in range(1, attempts + 1):
            deadline = start + self.options.timeout * attempt / attempts
            talk = make_talk(datagram_link(final_attempt=attempt == attempts))
            try:
                result = await run_by_datagrams(talk, datagrams, deadline)
            except (DatagramTimeout, AssociationLost):
                datagrams.reset()
                continue
            except BaseException:
                datagrams.reset()
                raise
            datagrams.reset()
            return result
        raise ServerTimeoutError(
            f"no reply from {self.options.host} port {self.options.udp_port} "
            f"within the time-out ({attempts} attempts)"
        )

    async def _pipelined(self, talks: Any) -> list[Any]:
        async with self._lock:
            connection = self._stream
            connection.close_if_ended()
            self._cache.sync(connection.ends)
            pipeline: Pipeline[Any] = Pipeline(talks)
            reconnected = False  # reopened, and no reply has come on the new one yet
            try:
                while True:
                    out = pipeline.outgoing()
                    if pipeline.done():
                        return pipeline.results
                    try:
                        deadline = self._deadline(self.options.timeout)
                        await connection.open(deadline)
                        if out:
                            await connection.send(out, deadline)
                        data = await connection.read_some(deadline)
                    except ConnectionLost as lost:
                        self._cache.sync(connection.ends)
                        if reconnected:
                            raise ServerUnreachableError(str(lost)) from None
                        reconnected = True
                        pipeline.resend()
                        continue
                    used = pipeline.replies_used
                    pipeline.feed(data)
                    if pipeline.replies_used != used:
                        reconnected = False
            except BaseException:
                connection.close()
                raise
            finally:
                connection.requests_sent += pipeline.requests_sent
