# SPDX-License-Identifier: Apache-2.0
"""What both clients are made with and share: their options, checked once,
which conversation each call is, and the policy that carries them."""

from __future__ import annotations

from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass
from typing import TYPE_CHECKING, Literal

from . import _protocol as p
from ._calls import (
    STREAM_LINK,
    Conversation,
    Link,
    PairCache,
    associate_talk,
    intern_talk,
    lookup_talk,
    name_talk,
    ping_talk,
)
from .results import Ambiguous, Association, Name

if TYPE_CHECKING:
    from ._policy import CallPolicy

TransportName = Literal["tcp", "udp"]
# A string argument: str is encoded as UTF-8.
Text = bytes | bytearray | memoryview | str


def host_list(host: str | Iterable[str]) -> tuple[str, ...]:
    """The nodes a client may use, in the order they are tried: one host
    name or address, or several."""
    hosts = (host,) if isinstance(host, str) else tuple(host)
    if not hosts:
        raise ValueError("a client needs at least one host")
    for one in hosts:
        if not isinstance(one, str) or not one:
            raise ValueError(f"{one!r} is not a host")
    return hosts


@dataclass(frozen=True)
class ClientOptions:
    hosts: tuple[str, ...] = ("127.0.0.1",)
    transport: TransportName = "tcp"
    tcp_port: int = p.DEFAULT_TCP_PORT
    udp_port: int = p.DEFAULT_UDP_PORT
    timeout: float = 2.0
    udp_attempts: int = 4
    cache: bool = True

    def __post_init__(self) -> None:
        if self.transport not in ("tcp", "udp"):
            raise ValueError(f'transport must be "tcp" or "udp", not {self.transport!r}')
        for port in (self.tcp_port, self.udp_port):
            if not 0 < port < 65536:
                raise ValueError(f"{port} is not a port")
        if not self.timeout > 0:
            raise ValueError("the time-out must be a positive number of seconds")
        if self.udp_attempts < 1:
            raise ValueError("udp_attempts must be at least 1")


class ClientBase:
    """What AtomClient and AsyncAtomClient share: their options and cache,
    and which conversation each call is; they add the sockets that carry
    them and the policy over those (_open_sockets), and a driver."""

    _policy: CallPolicy

    def __init__(
        self,
        host: str | Iterable[str] = "127.0.0.1",
        *,
        transport: TransportName = "tcp",
        tcp_port: int = p.DEFAULT_TCP_PORT,
        udp_port: int = p.DEFAULT_UDP_PORT,
        timeout: float = 2.0,
        udp_attempts: int = 4,
        cache: bool = True,
    ):
        self.options = ClientOptions(
            host_list(host), transport, tcp_port, udp_port, timeout, udp_attempts, cache
        )
        self._cache = PairCache(cache)
        self._open_sockets()

    def _open_sockets(self) -> None:
        raise NotImplementedError

    @property
    def requests_sent(self) -> int:
        """Requests sent so far (a cache hit sends none)."""
        return self._policy.requests_sent

    @property
    def cached_pairs(self) -> int:
        return len(self._cache.value_of)

    # Single calls: the conversation for the link the driver chooses. The
    # arguments are checked here, before any socket is touched, so that a
    # caller's mistake costs no connection (and with it the cache).

    def _ping_call(self) -> Callable[[Link], Conversation[bool]]:
        return lambda link: ping_talk()

    def _lookup_call(self, text: Text) -> Callable[[Link], Conversation[int | Ambiguous | None]]:
        data = p.as_bytes(text)
        return lambda link: lookup_talk(data, link, self._cache)

    def _name_call(self, value: int) -> Callable[[Link], Conversation[Name | None]]:
        p.check_value(value)
        return lambda link: name_talk(value, link, self._cache)

    def _associate_call(
        self, value: int, text: Text
    ) -> Callable[[Link], Conversation[Association]]:
        p.check_value(value)
        data = p.as_bytes(text)
        return lambda link: associate_talk(value, data, link, self._cache)

    def _intern_call(self, text: Text) -> Callable[[Link], Conversation[int]]:
        data = p.as_bytes(text)
        return lambda link: intern_talk(data, link, self._cache)

    # Pipelined calls: one conversation per item, made as the window takes it.

    def _lookup_talks(
        self, texts: Iterable[Text]
    ) -> Iterator[Conversation[int | Ambiguous | None]]:
        return (lookup_talk(p.as_bytes(t), STREAM_LINK, self._cache) for t in texts)

    def _name_talks(self, values: Iterable[int]) -> Iterator[Conversation[Name | None]]:
        return (name_talk(v, STREAM_LINK, self._cache) for v in values)

    def _intern_talks(self, texts: Iterable[Text]) -> Iterator[Conversation[int]]:
        return (intern_talk(p.as_bytes(t), STREAM_LINK, self._cache) for t in texts)

    def _associate_talks(
        self, pairs: Iterable[tuple[int, Text]]
    ) -> Iterator[Conversation[Association]]:
        return (associate_talk(v, p.as_bytes(t), STREAM_LINK, self._cache) for v, t in pairs)
