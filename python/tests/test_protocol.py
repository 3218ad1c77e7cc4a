# SPDX-License-Identifier: Apache-2.0
"""The texts and the pipeline engine without a server: replies are read
strictly, and a pipeline settles every item whatever pieces the replies
arrive in."""

from __future__ import annotations

import random
from collections.abc import Iterator
from typing import Any

import pytest

from atom_client import AssociationStatus, ProtocolError
from atom_client import _protocol as p
from atom_client._calls import (
    STREAM_LINK,
    Conversation,
    PairCache,
    associate_talk,
    intern_talk,
    lookup_talk,
    name_talk,
)
from atom_client._pipeline import Pipeline


@pytest.mark.parametrize(
    "reply, value",
    [
        (b"N7", 7),
        (b"N-1", -1),
        (b"N-2147483648", -(2**31)),
        (b"N2147483647", 2**31 - 1),
        (b"N007", 7),
        (b"N+7", None),
        (b"N 7", None),
        (b"N7 ", None),
        (b"N", None),
        (b"N-", None),
        (b"N2147483648", None),
        (b"N\xd9\xa3", None),  # a digit, but not an ASCII one
        (b"S7", None),
        (b"", None),
    ],
)
def test_value_replies_are_read_strictly(reply: bytes, value: int | None) -> None:
    if value is None:
        with pytest.raises(ProtocolError):
            p.read_value_reply(reply)
    else:
        assert p.read_value_reply(reply) == value


@pytest.mark.parametrize(
    "reply, pair",
    [
        (b"E7 foo", (7, b"foo")),
        (b"E-1 a b ", (-1, b"a b ")),
        (b"E7 ", (7, b"")),
        (b"E7", None),
        (b"Ex foo", None),
        (b"E+7 foo", None),
        (b"N7", None),
    ],
)
def test_refusals_are_read_strictly(reply: bytes, pair: tuple[int, bytes] | None) -> None:
    assert p.read_refusal_reply(reply) == pair


def test_intern_candidates_are_positive_and_distinct_per_round() -> None:
    for text in (b"", b"a", b"hello", bytes(range(1, 256))):
        candidates = [p.intern_candidate(text, k) for k in range(p.MAX_INTERN_CANDIDATES)]
        assert all(1 <= c <= p.MAX_VALUE for c in candidates)
        assert len(set(candidates)) == len(candidates)
    assert p.intern_candidate("été", 3) == p.intern_candidate("été".encode(), 3)


class ModelServer:
    """The request language over dictionaries, answering frames as the real
    server would (one-to-one, only growing, replies cut to 100 bytes)."""

    def __init__(self) -> None:
        self.value_of: dict[bytes, int] = {}
        self.string_of: dict[int, bytes] = {}

    def answer(self, request: bytes) -> bytes | None:
        letter, rest = request[:1], request[1:]
        if letter == b"S":
            return b"N%d" % self.value_of.get(rest, -1)
        if letter == b"N":
            return b"S" + self.string_of.get(int(rest), b"")[:99]
        if letter == b"A":
            number, _, text = rest.partition(b" ")
            value = int(number)
            if text in self.value_of and self.value_of[text] != value:
                return (b"E%d %s" % (self.value_of[text], text))[:99]
            if value in self.string_of and self.string_of[value] != text:
                return (b"E%d %s" % (value, self.string_of[value]))[:99]
            self.value_of[text], self.string_of[value] = value, text
            return None
        return b"R" if letter == b"P" else None

    def serve(self, frames: bytes) -> bytes:
        replies, at = [], 0
        while at < len(frames):
            stop = at + 1 + frames[at]
            reply = self.answer(frames[at + 1 : stop])
            if reply is not None:
                replies.append(p.frame(reply))
            at = stop
        return b"".join(replies)


def run_in_pieces(
    talks: Iterator[Conversation[object]], model: ModelServer, round_number: int
) -> list[Any]:
    """Drives a pipeline with a small window, handing it the replies cut at
    random places; bounded by the number of rounds."""
    chance = random.Random(round_number)
    pipeline: Pipeline[object] = Pipeline(talks, window_requests=16, window_bytes=512)
    pending = b""
    for _ in range(100_000):
        pending += model.serve(pipeline.outgoing())
        if pipeline.done():
            assert not pending
            return pipeline.results
        cut = chance.randint(1, max(1, len(pending)))
        piece, pending = pending[:cut], pending[cut:]
        pipeline.feed(piece)
    raise AssertionError("the pipeline did not finish")


def test_a_pipeline_settles_every_item_whatever_pieces_replies_come_in() -> None:
    cache = PairCache(False)
    texts = [b"w%d" % i for i in range(200)] + [b"", b"x" * 150, b"minus"]
    pairs = [(i, t) for i, t in enumerate(texts)] + [(-1, b"minus"), (3, b"other")]
    for round_number in range(5):
        model = ModelServer()
        loaded = run_in_pieces(
            (associate_talk(v, t, STREAM_LINK, cache) for v, t in pairs), model, round_number
        )
        statuses = [a.status for a in loaded]
        assert statuses[: len(texts)] == [AssociationStatus.ACCEPTED] * len(texts)
        assert statuses[len(texts) :] == [AssociationStatus.REFUSED] * 2
        found = run_in_pieces(
            (lookup_talk(t, STREAM_LINK, cache) for t in texts + [b"absent"]), model, round_number
        )
        assert found == list(range(len(texts))) + [None]
        names = run_in_pieces((name_talk(v, STREAM_LINK, cache) for v in (1, 0, 201)), model, round_number)
        assert names == [b"w1", b"w0", b"x" * 99] and names[2].truncated
        interned = run_in_pieces((intern_talk(t, STREAM_LINK, cache) for t in texts), model, round_number)
        assert interned == list(range(len(texts)))


def test_a_reply_nobody_asked_for_stops_the_pipeline() -> None:
    pipeline: Pipeline[object] = Pipeline(iter([lookup_talk(b"a", STREAM_LINK, PairCache(False))]))
    assert pipeline.outgoing() == p.frame(b"Sa")
    with pytest.raises(ProtocolError):
        pipeline.feed(p.frame(b"N1") + p.frame(b"N2"))
