# SPDX-License-Identifier: Apache-2.0
"""AsyncAtomClient: the asyncio client of atom_server, with the calls and the
promises of AtomClient, as coroutines."""

from __future__ import annotations

import asyncio
from collections.abc import Callable, Iterable, Iterator
from types import TracebackType
from typing import Any, Literal, overload

from ._asyncio_io import AsyncDatagramSocket, AsyncStreamConnection, drive, now
from ._calls import Conversation, Link, T
from ._options import ClientBase, Text
from ._policy import CallPolicy
from .errors import AtomError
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

    def _open_sockets(self) -> None:
        options = self.options
        self._policy = CallPolicy(
            options,
            self._cache,
            [AsyncStreamConnection(host, options.tcp_port) for host in options.hosts],
            [AsyncDatagramSocket(host, options.udp_port) for host in options.hosts],
            now,
        )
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
            self._policy.close()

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

    # ---- the driver: the policy's plans, run one at a time ----

    async def _call(self, make_talk: Callable[[Link], Conversation[T]]) -> T:
        async with self._lock:
            return await drive(self._policy.call(make_talk))

    async def _pipelined(
        self, talks: Iterator[Conversation[Any]], return_exceptions: bool
    ) -> list[Any]:
        async with self._lock:
            return await drive(self._policy.pipelined(talks, return_exceptions))
