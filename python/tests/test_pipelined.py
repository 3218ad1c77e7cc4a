# SPDX-License-Identifier: Apache-2.0
"""The pipelined calls of both clients against the real server: they answer as
the single calls do, report each item, and survive a connection cut midway."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import pytest
from support import PEER_PORT, CuttingProxy, StreamPeer

from atom_client import (
    AssociationStatus,
    BadRequestError,
    ProtocolError,
    RequestTooLongError,
    ServerTimeoutError,
    ServerUnreachableError,
)

Make = Callable[..., Any]
ACCEPTED = AssociationStatus.ACCEPTED
REFUSED = AssociationStatus.REFUSED


@pytest.fixture(params=["tcp", "async-tcp", "udp"])
def kind(request: pytest.FixtureRequest) -> str:
    """Pipelined calls always go over TCP, also from a UDP client."""
    return str(request.param)


def test_pipelined_calls_answer_as_the_single_calls_do(
    server: object, make_client: Make, kind: str
) -> None:
    setup = make_client("tcp")
    stored = [(7, b"foo"), (-1, b"minus"), (5, b""), (99, b"9" * 99), (100, b"L" * 150)]
    assert all(a.accepted for a in setup.load(stored))
    atoms, single = make_client(kind), make_client("tcp")
    texts = [b"foo", b"minus", b"", b"9" * 99, b"L" * 150, b"absent"]
    assert atoms.lookup_many(texts) == [single.lookup(t) for t in texts] == [
        7, -1, 5, 99, 100, None]
    values = [7, -1, 5, 99, 100, 6, -2]
    names = atoms.name_many(values)
    assert names == [single.name(v) for v in values]
    assert [n.truncated for n in names if n is not None] == [False, False, False, False, True]
    fresh = [b"new %d" % i for i in range(50)]
    interned = atoms.intern_many([b"foo", b"minus", *fresh])
    assert interned == [7, -1, *(single.lookup(t) for t in fresh)]


def test_load_reports_each_pair(server: object, make_client: Make, kind: str) -> None:
    atoms = make_client(kind)
    pairs: list[tuple[int, Any]] = [
        (1, b"one"), (1, b"one"), (2, b"one"), (1, b"uno"), (3, "trois"),
        (4, b"nul\0"), (2**31, b"big"), (5, b"x" * 300),
    ]
    results = atoms.load(pairs, return_exceptions=True)
    assert [(r.status, r.value, r.text) for r in results[:5]] == [
        (ACCEPTED, 1, b"one"), (ACCEPTED, 1, b"one"), (REFUSED, 1, b"one"),
        (REFUSED, 1, b"one"), (ACCEPTED, 3, b"trois")]
    assert isinstance(results[5], BadRequestError)
    assert isinstance(results[6], BadRequestError)
    assert isinstance(results[7], RequestTooLongError)
    # Without return_exceptions the first error is raised once all are asked.
    with pytest.raises(BadRequestError):
        atoms.load([(10, b"ten"), (11, b"bad\0"), (12, b"twelve")])
    assert atoms.lookup_many([b"ten", b"twelve"]) == [10, 12]


def test_a_load_larger_than_the_window_is_all_confirmed(
    server: object, make_client: Make, kind: str
) -> None:
    atoms = make_client(kind)
    count = 5000
    results = atoms.load((i, b"pair %d" % i) for i in range(count))
    assert [r.status for r in results] == [ACCEPTED] * count
    assert atoms.lookup_many(b"pair %d" % i for i in range(count)) == list(range(count))


def test_the_cache_serves_pipelined_calls(server: object, make_client: Make, kind: str) -> None:
    atoms = make_client(kind, cache=True)
    atoms.load((i, b"c%d" % i) for i in range(100))
    sent = atoms.requests_sent
    assert atoms.lookup_many(b"c%d" % i for i in range(100)) == list(range(100))
    assert atoms.name_many(range(100)) == [b"c%d" % i for i in range(100)]
    assert atoms.requests_sent == sent


@pytest.mark.parametrize("tcp_kind", ["tcp", "async-tcp"])
def test_unanswered_requests_are_sent_again_after_the_connection_is_cut(
    server: object, make_client: Make, tcp_kind: str
) -> None:
    count = 5000
    with CuttingProxy(cut_after=20000) as proxy:  # well inside the first window
        atoms = make_client(tcp_kind, tcp_port=PEER_PORT, cache=True)
        results = atoms.load([(i, b"cut %d" % i) for i in range(count)] + [(0, b"taken")])
        assert proxy.connections == 2
    assert proxy.failures == []
    assert [r.status for r in results] == [ACCEPTED] * count + [REFUSED]
    assert (results[-1].value, results[-1].text) == (0, b"cut 0")
    checker = make_client("tcp")
    assert checker.lookup_many(b"cut %d" % i for i in range(count)) == list(range(count))


@pytest.mark.parametrize("tcp_kind", ["tcp", "async-tcp"])
def test_a_pipeline_fails_whole_on_silence_nonsense_or_no_server(
    make_client: Make, tcp_kind: str, loopback_only: None
) -> None:
    for reply, error in [(None, ServerTimeoutError), (b"Nxyz", ProtocolError)]:
        with StreamPeer(reply) as peer:
            atoms = make_client(tcp_kind, tcp_port=PEER_PORT, timeout=0.4)
            with pytest.raises(error):
                atoms.lookup_many([b"a", b"b"])
        assert peer.failures == []
    with pytest.raises(ServerUnreachableError):
        make_client(tcp_kind).load([(1, b"one")])
