"""What both clients are made with, checked once, and the shaping of the
pipelined calls' per-item results."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Literal

from . import _protocol as p
from .errors import AtomError

TransportName = Literal["tcp", "udp"]


@dataclass(frozen=True)
class ClientOptions:
    host: str = "127.0.0.1"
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


def collect(results: list[Any], return_exceptions: bool) -> list[Any]:
    """The results of a pipelined call: with return_exceptions an item's error
    stands in its place, otherwise the first one is raised (every item has
    been asked by then, so nothing is left half done)."""
    if not return_exceptions:
        for result in results:
            if isinstance(result, AtomError):
                raise result
    return results
