"""AsyncAtomClient: the asyncio client of atom_server, with the calls and the
promises of AtomClient, as coroutines."""

from __future__ import annotations

import asyncio
from collections.abc import Callable, Iterable
from types import TracebackType
from typing import Any, Literal, overload

from ._blocking import ConnectionLost, DatagramTimeout
from ._calls import (
    STREAM_LINK,
    AssociationLost,
    Conversation,
    Link,
    T,
    datagram_link,
)
from ._nonblocking import (
    AsyncDatagramSocket,
    AsyncStreamConnection,
    run,
)
from ._options import ClientBase, Text, collect
from ._pipeline import ITEM_ERRORS, Pipeline
from .errors import AtomError, ServerTimeoutError, ServerUnreachableError
from .results import Ambiguous, Association, Name


class AsyncAtomClient(ClientBase):
    """A client of atom_server for asyncio programs, over TCP (the default,
    on asyncio streams) or UDP (a datagram endpoint).

    Every call of AtomClient is here as a coroutine, with the same answers,
    errors, cache and time-outs (see AtomClient). The calls of one client are
    serialised by an asyncio.Lock, so tasks may share it; it belongs to the
    event loop that first uses it and is not for use from other threads.

    Use it as an async context manager, or await aclose().
    """

    _stream: AsyncStreamConnection
    _datagrams: AsyncDatagramSocket

    def _open_sockets(self) -> None:
        self._stream = AsyncStreamConnection(self.options.host, self.options.tcp_port)
        self._datagrams = AsyncDatagramSocket(self.options.host, self.options.udp_port)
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

    # ---- single calls ----

    async def ping(self) -> bool:
        """True when the server answers; raises when it does not."""
        return await self._call(self._ping_call())

    async def lookup(self, text: Text) -> int | Ambiguous | None:
        """The value bound to text, None when it has none, or Ambiguous when
        the server's replies cannot tell: a string of 99 bytes or more read
        back as -1 while -1's string begins with the same 99 bytes may be
        -1's or absent (intern() settles it by associating)."""
        return await self._call(self._lookup_call(text))

    async def name(self, value: int) -> Name | None:
        """The string bound to value, or None (a Name: bytes with truncated)."""
        return await self._call(self._name_call(value))

    async def associate(self, value: int, text: Text) -> Association:
        """Binds text to value: ACCEPTED, REFUSED with the pair in force, or
        NOT_STORED."""
        return await self._call(self._associate_call(value, text))

    async def intern(self, text: Text) -> int:
        """The value bound to text, binding the C++ library's choice when it
        has none."""
        return await self._call(self._intern_call(text))

    # ---- pipelined calls over one TCP connection ----

    @overload
    async def lookup_many(
        self, texts: Iterable[Text], *, return_exceptions: Literal[False] = False
    ) -> list[int | Ambiguous | None]: ...

    @overload
    async def lookup_many(
        self, texts: Iterable[Text], *, return_exceptions: Literal[True]
    ) -> list[int | Ambiguous | None | AtomError]: ...

    async def lookup_many(
        self, texts: Iterable[Text], *, return_exceptions: bool = False
    ) -> list[Any]:
        return await self._pipelined(self._lookup_talks(texts), return_exceptions)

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
        return await self._pipelined(self._name_talks(values), return_exceptions)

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
        return await self._pipelined(self._intern_talks(texts), return_exceptions)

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
        return await self._pipelined(self._associate_talks(pairs), return_exceptions)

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
                return await run(make_talk(STREAM_LINK), connection, deadline)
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
                result = await run(talk, datagrams, deadline)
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

    async def _pipelined(self, talks: Any, return_exceptions: bool) -> list[Any]:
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
                        break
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
            except AtomError as error:
                # The run stopped: what was settled stands, each item not
                # settled carries the error in its place.
                connection.close()
                if not return_exceptions:
                    raise
                return pipeline.stopped(error)
            except BaseException:
                connection.close()
                raise
            finally:
                connection.requests_sent += pipeline.requests_sent
        return collect(pipeline.results, return_exceptions)
