# SPDX-License-Identifier: Apache-2.0
"""The call policy without sockets or waiting: nodes that say nothing are
played by stand-ins that raise their time-out at once, and the clock is one
that never moves, so the deadlines each node and attempt is given can be
read off exactly."""

from __future__ import annotations

from typing import Any

import pytest

from atom_client._blocking_io import drive
from atom_client._calls import Ask, PairCache, lookup_talk
from atom_client._options import ClientOptions
from atom_client._policy import CallPolicy, DatagramTimeout
from atom_client.errors import ServerTimeoutError

NOW = 1000.0


class Node:
    """A stand-in for one node's stream port or datagram port: answers every
    lookup with "N5", or, silent, runs out of time at once. Records the
    deadline of every wait."""

    def __init__(self, host: str, ordered: bool, silent: bool):
        self.host, self.port, self.ordered, self.silent = host, 4445, ordered, silent
        self.requests_sent = 0
        self.ends = 0
        self.deadlines: list[float] = []
        self._replies: list[bytes] = []

    def send_ask(self, ask: Ask, deadline: float) -> None:
        self.requests_sent += ask.count
        self._replies += [b"N5" for _ in ask.requests]

    def next_reply(self, deadline: float) -> bytes:
        self.deadlines.append(deadline)
        if not self.silent:
            return self._replies.pop(0)
        if not self.ordered:
            raise DatagramTimeout
        raise ServerTimeoutError(f"no reply from {self.host} port {self.port} within the time-out")

    def open(self, deadline: float) -> None: ...
    def send(self, data: bytes, deadline: float) -> None: ...
    def read_some(self, deadline: float) -> bytes:
        raise NotImplementedError

    def close(self) -> None: ...
    def close_if_ended(self) -> None: ...
    def reset(self) -> None: ...


def policy_over(transport: Any, silent: list[bool]) -> tuple[CallPolicy, list[Node]]:
    options = ClientOptions(
        tuple(f"127.0.0.{11 + i}" for i in range(len(silent))), transport, timeout=2.0,
        udp_attempts=4,
    )
    nodes = [Node(h, transport == "tcp", s) for h, s in zip(options.hosts, silent)]
    policy = CallPolicy(options, PairCache(False), nodes, nodes, lambda: NOW)
    return policy, nodes


def lookup(policy: CallPolicy) -> Any:
    return drive(policy.call(lambda link: lookup_talk(b"x", link, policy.cache)))


# Each node tried has the whole time-out; over datagrams it is split evenly
# between the attempts, each a conversation of its own.
WAITS = {"tcp": [NOW + 2.0], "udp": [NOW + 0.5, NOW + 1.0, NOW + 1.5, NOW + 2.0]}


@pytest.mark.parametrize("transport", ["tcp", "udp"])
def test_a_silent_node_is_left_for_the_next_after_its_time_out(transport: str) -> None:
    policy, nodes = policy_over(transport, [True, False, True])
    assert lookup(policy) == 5
    assert nodes[0].deadlines == WAITS[transport]
    assert nodes[1].deadlines == WAITS[transport][:1]  # answered at the first wait
    assert nodes[2].deadlines == []  # the second answered
    # The next call begins where the last one was answered.
    assert lookup(policy) == 5 and nodes[0].deadlines == WAITS[transport]


@pytest.mark.parametrize("transport", ["tcp", "udp"])
def test_when_no_node_answers_in_time_the_error_says_what_each_did(transport: str) -> None:
    policy, nodes = policy_over(transport, [True])
    with pytest.raises(ServerTimeoutError) as alone:
        lookup(policy)
    assert "127.0.0.11 port 4445" in str(alone.value)
    assert "no node answered" not in str(alone.value)  # one node: a single server's words
    policy, nodes = policy_over(transport, [True, True])
    with pytest.raises(ServerTimeoutError) as both:
        lookup(policy)
    assert str(both.value).startswith("no node answered: ")
    assert "127.0.0.11" in str(both.value) and "127.0.0.12" in str(both.value)
    assert [n.deadlines for n in nodes] == [WAITS[transport]] * 2
