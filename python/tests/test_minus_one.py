# SPDX-License-Identifier: Apache-2.0
"""The value -1 and strings longer than a reply carries. "S" answers "N-1"
both for an absent string and for -1's, and "N-1" answers 99 bytes of -1's
string, so a string of 99 bytes or more that shares them cannot be told by
lookups. No answer may claim what the server does not hold: each case starts
its own server, binds -1 to the string asked (present) or to another string
with the same first 99 bytes (absent), makes one call, single or pipelined,
through either client over either transport, and compares the answer with
what the server holds afterwards."""

from __future__ import annotations

import socket
from collections.abc import Callable
from typing import Any

import pytest
from support import TCP_PORT

from atom_client import (
    Ambiguous,
    Association,
    AssociationStatus,
    RequestTooLongError,
    intern_candidate,
)

Make = Callable[..., Any]

LENGTHS = [98, 99, 100, 180, 243, 244, 251, 252, 253]
# The longest string an association can bind to -1 ("A-1 " and the string
# in a 255-byte frame): longer ones are -1's in no table.
LONGEST_MINUS_ONE_STRING = 251
OTHER = b"p" * 99 + b"X" * 150  # -1's string in the absent cases
WAYS = ["tcp", "udp", "async-tcp", "async-udp", "pipelined", "async-pipelined"]
CASES = [
    (length, present, call, way)
    for length in LENGTHS
    for present in (False, True)
    if not present or length <= LONGEST_MINUS_ONE_STRING
    for call in ("lookup", "intern", "set 5")
    for way in WAYS
]


def asked(length: int) -> bytes:
    return (b"p" * min(length, 99)).ljust(length, b"Y")


def held(text: bytes, present: bool) -> int | None:
    """The value the server holds for text, knowing who holds -1."""
    with socket.create_connection(("127.0.0.1", TCP_PORT), timeout=2) as connection:
        request = b"S" + text
        connection.sendall(bytes((len(request),)) + request)
        reply = b""
        for _ in range(16):  # a frame of at most 12 bytes, in any pieces
            reply += connection.recv(256)
            if reply and len(reply) >= 1 + reply[0]:
                break
    assert reply[1:2] == b"N", reply
    value = int(reply[2 : 1 + reply[0]])
    return None if value == -1 and not present else value


def expected(call: str, way: str, length: int, present: bool) -> object:
    """What the call answers: a value, None, Ambiguous, an Association's
    (status, value), or RequestTooLongError. Over UDP a lookup carries 98
    bytes of string, over TCP 254; only a lookup over TCP of 99 bytes or more
    meets the doubt, which intern settles by associating where it fits."""
    text = asked(length)
    limit = 99 if way.endswith("udp") else 255
    candidate = intern_candidate(text, 0)
    if call == "set 5":
        if len(b"A5 " + text) > limit:
            return RequestTooLongError
        return (AssociationStatus.REFUSED, -1) if present else (AssociationStatus.ACCEPTED, 5)
    if 1 + length > limit:
        return RequestTooLongError
    if call == "lookup":
        if length >= 99:
            return Ambiguous
        return -1 if present else None
    if limit == 99:  # the 98-byte string, too long for a value, is looked up
        return -1 if present else RequestTooLongError
    if len(b"A%d " % candidate + text) > limit:
        return RequestTooLongError
    return -1 if present else candidate


def make_call(atoms: Any, call: str, way: str, text: bytes) -> object:
    try:
        if way.endswith("pipelined"):
            many = {"lookup": atoms.lookup_many, "intern": atoms.intern_many}
            if call == "set 5":
                [answer] = atoms.load([(5, text)], return_exceptions=True)
            else:
                [answer] = many[call]([text], return_exceptions=True)
            if isinstance(answer, Exception):
                raise answer
        elif call == "lookup":
            answer = atoms.lookup(text)
        elif call == "intern":
            answer = atoms.intern(text)
        else:
            answer = atoms.associate(5, text)
    except RequestTooLongError:
        return RequestTooLongError
    if isinstance(answer, Association):
        return (answer.status, answer.value)
    if isinstance(answer, Ambiguous):
        return Ambiguous
    return answer


@pytest.mark.parametrize("length, present, call, way", CASES)
def test_no_answer_claims_what_the_server_does_not_hold(
    start_server: Callable[..., Any],
    make_client: Make,
    length: int,
    present: bool,
    call: str,
    way: str,
) -> None:
    start_server()
    text = asked(length)
    assert make_client("tcp").associate(-1, text if present else OTHER).accepted
    kind = {"pipelined": "tcp", "async-pipelined": "async-tcp"}.get(way, way)
    answer = make_call(make_client(kind), call, way, text)
    assert answer == expected(call, way, length, present)
    now = held(text, present)
    if isinstance(answer, int) or answer is None:
        assert now == answer
    elif isinstance(answer, tuple):
        assert now == answer[1]
    else:  # claims nothing, and changed nothing
        assert now == (-1 if present else None)
