# SPDX-License-Identifier: Apache-2.0
"""Clients given several hosts, against real servers on two loopback
addresses: a call that cannot reach one node goes to the next and stays
there, a pipelined call that loses its node midway sends what it had not
settled to the next, and with every node down the error is the one a client
of a single server gets."""

from __future__ import annotations

import os
from collections.abc import Callable, Iterator
from typing import Any

import pytest
from support import CLIENT_KINDS, AtomServer
from test_restart import new_journal

from atom_client import Association, AssociationStatus, ServerUnreachableError, intern_candidate

Make = Callable[..., Any]
FIRST, SECOND = "127.0.0.11", "127.0.0.12"
NODES = [FIRST, SECOND]


@pytest.fixture(params=CLIENT_KINDS)
def kind(request: pytest.FixtureRequest) -> str:
    return str(request.param)


def test_single_calls_go_to_the_node_that_answers_and_stay_there(
    start_server: Callable[..., AtomServer], make_client: Make, kind: str
) -> None:
    start_server("-bind", SECOND)
    atoms = make_client(kind, host=NODES)
    assert atoms.associate(7, b"foo").accepted
    assert atoms.lookup(b"foo") == 7 and atoms.name(7) == b"foo"
    assert atoms.intern(b"bar") == intern_candidate(b"bar", 0)
    assert make_client("tcp", host=SECOND).lookup_many([b"foo", b"bar"]) == [
        7, intern_candidate(b"bar", 0)]
    # The first node comes back, empty: the client stays with the second.
    start_server("-bind", FIRST)
    assert atoms.lookup(b"foo") == 7


def test_a_node_lost_between_calls_is_left_for_the_next(
    start_server: Callable[..., AtomServer], make_client: Make, kind: str
) -> None:
    first = start_server("-bind", FIRST)
    start_server("-bind", SECOND)
    atoms = make_client(kind, host=NODES)
    assert atoms.associate(1, b"one").accepted
    assert make_client("tcp", host=FIRST).lookup(b"one") == 1
    first.stop()
    assert atoms.associate(2, b"two").accepted
    assert make_client("tcp", host=SECOND).lookup_many([b"one", b"two"]) == [None, 2]


@pytest.mark.parametrize("pipelined_kind", ["tcp", "async-tcp", "udp"])
def test_pipelined_calls_go_to_the_node_that_answers(
    start_server: Callable[..., AtomServer], make_client: Make, pipelined_kind: str
) -> None:
    start_server("-bind", SECOND)
    atoms = make_client(pipelined_kind, host=NODES)
    count = 3000
    loaded = atoms.load((i, b"pair %d" % i) for i in range(count))
    assert [a.status for a in loaded] == [AssociationStatus.ACCEPTED] * count
    checker = make_client("tcp", host=SECOND)
    assert checker.lookup_many(b"pair %d" % i for i in range(count)) == list(range(count))


@pytest.mark.parametrize("pipelined_kind", ["tcp", "async-tcp", "udp"])
def test_a_load_that_loses_its_node_midway_goes_on_on_the_next(
    start_server: Callable[..., AtomServer], make_client: Make, pipelined_kind: str, tmp_path: Any
) -> None:
    journal = new_journal(os.path.join(tmp_path, "journal"))
    first = start_server("-bind", FIRST, "-journal", journal)
    start_server("-bind", SECOND)
    total, killed_at = 6000, 2000

    def pairs() -> Iterator[tuple[int, bytes]]:
        # Taken as the window frees: when item 2000 is taken many before it
        # are settled by the first node and hundreds are still in flight.
        for i in range(total):
            if i == killed_at:
                first.stop()  # SIGKILL: no reply more, no orderly close
            yield i, b"moved %d" % i

    loaded = make_client(pipelined_kind, host=NODES).load(pairs(), return_exceptions=True)
    assert len(loaded) == total
    assert all(isinstance(a, Association) and a.accepted for a in loaded)
    # Each pair confirmed is held by the node that confirmed it: those the
    # first settled are in its journal, the rest were sent to the second.
    start_server("-bind", FIRST, "-journal", journal)
    texts = [b"moved %d" % i for i in range(total)]
    on_first = make_client("tcp", host=FIRST).lookup_many(texts)
    on_second = make_client("tcp", host=SECOND).lookup_many(texts)
    assert all(i in (on_first[i], on_second[i]) for i in range(total))
    assert on_first[0] == 0 and on_second[-1] == total - 1


def test_with_every_node_down_the_error_is_a_single_servers(
    make_client: Make, kind: str, loopback_only: None
) -> None:
    atoms = make_client(kind, host=NODES)
    with pytest.raises(ServerUnreachableError) as single:
        atoms.lookup(b"x")
    assert FIRST in str(single.value) and SECOND in str(single.value)
    with pytest.raises(ServerUnreachableError):
        atoms.load([(1, b"one")])
    stopped = atoms.lookup_many([b"a", b"b"], return_exceptions=True)
    assert [type(r) for r in stopped] == [ServerUnreachableError] * 2
