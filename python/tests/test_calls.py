# SPDX-License-Identifier: Apache-2.0
"""Every call of both clients, blocking and asyncio, over both transports,
against the real server: answers, the ambiguous replies, cut answers,
refusals, and the failures that are errors."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import pytest
from support import CLIENT_KINDS, PEER_PORT, DatagramPeer, LossyProxy, StreamPeer, run_tool

from atom_client import (
    AssociationStatus,
    BadRequestError,
    ProtocolError,
    RequestTooLongError,
    ServerTimeoutError,
    ServerUnreachableError,
    intern_candidate,
)

ACCEPTED = AssociationStatus.ACCEPTED
REFUSED = AssociationStatus.REFUSED

Make = Callable[..., Any]


@pytest.fixture(params=CLIENT_KINDS)
def kind(request: pytest.FixtureRequest) -> str:
    return str(request.param)


def test_every_call_answers(server: object, make_client: Make, kind: str) -> None:
    atoms = make_client(kind)
    assert atoms.ping() is True
    assert atoms.lookup(b"foo") is None
    assert atoms.name(7) is None
    for _ in range(2):  # the second time it is so already
        answer = atoms.associate(7, b"foo")
        assert (answer.status, answer.value, answer.text) == (ACCEPTED, 7, b"foo")
    assert atoms.lookup(b"foo") == 7
    assert atoms.name(7) == b"foo" and not atoms.name(7).truncated
    assert atoms.associate(-3, " blanks inside ").accepted
    assert atoms.name(-3) == b" blanks inside "
    assert atoms.associate(12, "été").accepted  # a str goes as UTF-8
    assert atoms.lookup("été".encode()) == 12
    assert atoms.intern(b"foo") == 7


def test_refusals_name_the_pair_in_force(server: object, make_client: Make, kind: str) -> None:
    atoms = make_client(kind)
    assert atoms.associate(7, b"foo").accepted
    for value, text in [(8, b"foo"), (7, b"bar")]:
        answer = atoms.associate(value, text)
        assert (answer.status, answer.value, answer.text) == (REFUSED, 7, b"foo")
        assert not answer.truncated


def test_minus_one_and_the_empty_string_are_told_from_absence(
    server: object, make_client: Make, kind: str
) -> None:
    atoms = make_client(kind)
    assert atoms.lookup(b"minus") is None
    assert atoms.associate(-1, b"minus").accepted
    assert atoms.lookup(b"minus") == -1
    assert atoms.name(-1) == b"minus"
    assert atoms.lookup(b"other") is None  # "N-1" too, but -1 is another string's
    assert atoms.name(5) is None
    assert atoms.associate(5, b"").accepted
    assert atoms.name(5) == b""
    assert atoms.lookup(b"") == 5
    assert atoms.name(6) is None  # "S" alone too, but the empty string is 5's


def test_the_empty_string_with_minus_one_is_never_asked(
    start_server: Callable[..., Any], make_client: Make, kind: str
) -> None:
    # The one pair neither side can show: a server that cannot store it
    # (-max_atoms 0) answers as one that did, so no answer could confirm it.
    start_server("-max_atoms", "0")
    atoms = make_client(kind)
    with pytest.raises(BadRequestError) as refused:
        atoms.associate(-1, b"")
    loaded = atoms.load([(-1, b""), (1, b"one")], return_exceptions=True)
    assert isinstance(loaded[0], BadRequestError)
    assert loaded[1].status is AssociationStatus.NOT_STORED
    assert atoms.requests_sent == 2  # the second pair's association and lookup
    # The C++ library refuses it alike, in the same words.
    tool = run_tool("--tcp", "set", "-1", "")
    assert tool.returncode == 2 and str(refused.value).encode() in tool.stderr


def test_cut_answers_are_flagged(server: object, make_client: Make, kind: str) -> None:
    setup = make_client("tcp")
    long, exact = b"L" * 150, b"9" * 99
    assert setup.associate(100, long).accepted and setup.associate(99, exact).accepted
    assert setup.associate(101, b"K" * 250).accepted
    atoms = make_client(kind)
    name = atoms.name(100)
    assert name == long[:99] and name.truncated
    # Over TCP the 99 bytes are checked with a lookup; a datagram cannot carry it.
    assert atoms.name(99).truncated == kind.endswith("udp")
    refusal = atoms.associate(100, b"short")
    assert (refusal.status, refusal.value) == (REFUSED, 100)
    assert long.startswith(refusal.text) and refusal.truncated
    if kind.endswith("tcp"):
        assert atoms.lookup(long) == 100
        # Too long for any candidate's association: found by a lookup, when stored.
        assert atoms.intern(b"K" * 250) == 101
        with pytest.raises(RequestTooLongError):
            atoms.intern(b"J" * 250)
    else:
        with pytest.raises(RequestTooLongError):
            atoms.lookup(long)


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda a: a.lookup(b"a\0b"), BadRequestError),
        (lambda a: a.associate(2**31, b"x"), BadRequestError),
        (lambda a: a.name(-(2**31) - 1), BadRequestError),
        (lambda a: a.lookup(b"x" * 255), RequestTooLongError),
        (lambda a: a.associate(1, b"x" * 253), RequestTooLongError),
        (lambda a: a.lookup(42), TypeError),
    ],
)
def test_requests_the_server_cannot_take_are_refused_before_sending(
    server: object, make_client: Make, kind: str, call: Callable[[Any], Any], error: type
) -> None:
    atoms = make_client(kind)
    with pytest.raises(error):
        call(atoms)
    assert atoms.requests_sent == 0


def test_datagrams_carry_less(server: object, make_client: Make) -> None:
    for kind in ("udp", "async-udp"):
        atoms = make_client(kind)
        with pytest.raises(RequestTooLongError):
            atoms.lookup(b"x" * 99)  # "S" and 99 bytes: 100
        assert atoms.lookup(b"x" * 98) is None
        # Interned over UDP: stored strings of up to 98 bytes, new ones of
        # up to 87 (88 and more only where the candidate is short enough).
        with pytest.raises(RequestTooLongError):
            atoms.intern(b"u" * 97)
        assert atoms.intern(b"u" * 87) == intern_candidate(b"u" * 87, 0)


def test_intern_tries_the_candidates_in_order(server: object, make_client: Make, kind: str) -> None:
    atoms = make_client(kind)
    assert atoms.intern(b"fresh") == intern_candidate(b"fresh", 0)
    assert atoms.associate(intern_candidate(b"taken", 0), b"squatter").accepted
    assert atoms.intern(b"taken") == intern_candidate(b"taken", 1)
    assert atoms.associate(5, b"known").accepted
    assert atoms.intern(b"known") == 5
    assert atoms.lookup(b"taken") == intern_candidate(b"taken", 1)


def test_found_pairs_are_cached_and_absence_is_not(
    server: object, make_client: Make, kind: str
) -> None:
    atoms = make_client(kind, cache=True)
    other = make_client("tcp")
    assert atoms.associate(7, b"foo").accepted
    sent = atoms.requests_sent
    assert atoms.lookup(b"foo") == 7 and atoms.name(7) == b"foo" and atoms.intern(b"foo") == 7
    assert atoms.associate(8, b"foo").status is REFUSED
    assert atoms.requests_sent == sent
    assert atoms.lookup(b"later") is None
    assert other.associate(9, b"later").accepted
    assert atoms.lookup(b"later") == 9


def test_a_missing_server_is_unreachable(make_client: Make, kind: str, loopback_only: None) -> None:
    with pytest.raises(ServerUnreachableError):
        make_client(kind, timeout=2.0).lookup(b"x")


@pytest.mark.parametrize("reply", [None, b"Nxyz", b"R"])
def test_silence_times_out_and_nonsense_is_a_protocol_error(
    make_client: Make, kind: str, reply: bytes | None, loopback_only: None
) -> None:
    peer = DatagramPeer(reply) if kind.endswith("udp") else StreamPeer(reply)
    with peer:
        atoms = make_client(kind, udp_port=PEER_PORT, tcp_port=PEER_PORT, timeout=0.4)
        # Over datagrams a reply of another kind is a left-over, skipped.
        expected = ProtocolError if reply == b"Nxyz" or (reply and kind.endswith("tcp")) else None
        with pytest.raises(expected or ServerTimeoutError):
            atoms.lookup(b"x")
    assert peer.failures == []


LOSS_CASES = [
    # what is lost: (to the server, letters), association, answer (status, value, text)
    ("association", True, b"A", (20, b"twenty"), (ACCEPTED, 20, b"twenty")),
    ("association of -1", True, b"A", (-1, b"x"), (REFUSED, -1, b"minus")),
    ("lookup reply", False, b"N", (21, b"twenty-one"), (ACCEPTED, 21, b"twenty-one")),
    ("refusal, string taken", False, b"E", (8, b"foo"), (REFUSED, 7, b"foo")),
    ("refusal, value taken", False, b"E", (7, b"bar"), (REFUSED, 7, b"foo")),
    ("refusal, string bound to -1", False, b"E", (9, b"minus"), (REFUSED, -1, b"minus")),
]


@pytest.mark.parametrize("to_server, letters, pair, answer", [c[1:] for c in LOSS_CASES],
                         ids=[c[0] for c in LOSS_CASES])
@pytest.mark.parametrize("udp_kind", ["udp", "async-udp"])
def test_associations_are_decided_although_datagrams_are_lost(
    server: object,
    make_client: Make,
    udp_kind: str,
    to_server: bool,
    letters: bytes,
    pair: tuple[int, bytes],
    answer: tuple[AssociationStatus, int, bytes],
) -> None:
    setup = make_client("tcp")
    assert setup.associate(7, b"foo").accepted and setup.associate(-1, b"minus").accepted
    with LossyProxy(to_server, letters) as proxy:
        atoms = make_client(udp_kind, udp_port=PEER_PORT, timeout=0.8)
        got = atoms.associate(*pair)
        assert (got.status, got.value, got.text) == answer
        assert proxy.dropped == 1
    assert proxy.failures == []
