# SPDX-License-Identifier: Apache-2.0
"""The calls of atom_client as conversations with the server, without any I/O:
the one home of the reply rules, used alike by the blocking client, the
asyncio client and the pipelined calls.

A conversation is a generator. It yields an Ask (requests to send, and the
kind of reply it awaits), is sent back the reply with the refusal ("E") read
on the way, if any, and returns the call's answer or raises. A driver moves
the bytes: over a connection replies come in order and none is lost unless
the connection is; over datagrams any may be lost, and replies of another
kind are left-overs of an earlier exchange that the driver skips.

What the rules must work around in the protocol:

- An accepted association gets no reply, so "A value text" is followed by
  "S text", and the two replies decide; over datagrams further lookups tell
  a lost datagram from a lost refusal. A server that allowed the pair but
  could not store it sends nothing either: the lookup then finds the string
  absent, and the answer is NOT_STORED. No call reports a pair accepted
  that the server does not hold.
- "N-1" answers both an unknown string and one bound to -1, and "S" alone
  both an unknown value and one bound to the empty string: the other lookup
  ("N-1", "S") tells them apart. The empty string bound to -1 reads as
  absent from both sides; over datagrams associating it is refused before
  sending, since its acceptance could never be confirmed.
- Replies carry at most the first 99 bytes of a string. Where this meets
  "N-1", a string of 99 bytes or more read back as -1 while -1's string
  begins with the same 99 bytes, no lookup can tell -1's string from an
  absent one: a lookup answers Ambiguous, and intern settles it by
  associating.
"""

from __future__ import annotations

from collections.abc import Generator
from typing import TypeVar

from . import _protocol as p
from .errors import BadRequestError, NoFreeValueError, NotStoredError, RequestTooLongError
from .results import Ambiguous, Association, AssociationStatus, Name

T = TypeVar("T")

ACCEPTED = AssociationStatus.ACCEPTED
REFUSED = AssociationStatus.REFUSED
NOT_STORED = AssociationStatus.NOT_STORED


class Ask:
    """Requests to send, in order, and the first byte of the reply awaited.
    collects_refusal: an "E" may come first and belongs to this step."""

    __slots__ = ("requests", "frames", "count", "size", "letter", "collects_refusal")

    def __init__(self, requests: tuple[bytes, ...], letter: int, collects_refusal: bool = False):
        self.requests = requests
        self.count = len(requests)
        if self.count == 1:  # most steps: built inline, as they are many
            self.frames = bytes((len(requests[0]),)) + requests[0]
        else:
            self.frames = b"".join([p.frame(r) for r in requests])
        self.size = len(self.frames)
        self.letter = letter
        self.collects_refusal = collects_refusal


# The reply awaited, and the pair in force of a refusal read before it.
Refusal = tuple[int, bytes]
Reply = tuple[bytes, Refusal | None]
Conversation = Generator[Ask, Reply, T]


def take_reply(
    ask: Ask, reply: bytes, refusal: Refusal | None, ordered: bool
) -> tuple[bool, Refusal | None]:
    """Whether reply ends the step ask (it is the reply awaited, or over a
    connection the one in its place), and the refusal read for the step so
    far. Over a connection only one "E" may come first, for a step that
    carries an association; over datagrams a reply of another kind is a
    left-over of an earlier exchange, skipped."""
    if ordered:
        if ask.collects_refusal and refusal is None and reply[:1] == b"E":
            read = p.read_refusal_reply(reply)
            if read is not None:
                return False, read
        return True, refusal
    if reply[:1] and reply[0] == ask.letter:
        return True, refusal
    if ask.collects_refusal and reply[:1] == b"E":
        return False, p.read_refusal_reply(reply) or refusal
    return False, refusal


class Link:
    """What a conversation must know of the way its requests travel."""

    __slots__ = ("ordered", "limit", "final_attempt")

    def __init__(self, ordered: bool, limit: int, final_attempt: bool = True):
        self.ordered = ordered  # replies in order, none lost but with the connection
        self.limit = limit  # the longest request carried whole
        self.final_attempt = final_attempt  # datagrams: no attempt follows this one


STREAM_LINK = Link(True, p.MAX_FRAME_BODY)


def datagram_link(final_attempt: bool) -> Link:
    return Link(False, p.MAX_DATAGRAM_REQUEST, final_attempt)


class AssociationLost(Exception):
    """Over datagrams: after an association, the server holds neither the
    string nor the value. The "A" datagram may have been lost, so the
    attempt is repeated; after the last attempt the answer is NOT_STORED."""


class PairCache:
    """Pairs the server confirmed. Absence is never cached, since the string or
    value may be bound later. A pair cached stays true as long as the server
    keeps its table: for good with a journal, and without one until it
    restarts. A restart ends every connection, so the pairs are dropped
    whenever a connection has ended since they were learnt (sync)."""

    __slots__ = ("enabled", "value_of", "string_of", "_ends_seen")

    def __init__(self, enabled: bool):
        self.enabled = enabled
        self.value_of: dict[bytes, int] = {}
        self.string_of: dict[int, bytes] = {}
        self._ends_seen = 0

    def sync(self, connections_ended: int) -> None:
        if connections_ended != self._ends_seen:
            self._ends_seen = connections_ended
            self.clear()

    def clear(self) -> None:
        self.value_of.clear()
        self.string_of.clear()

    def remember(self, value: int, text: bytes) -> None:
        if self.enabled:
            self.value_of.setdefault(text, value)
            self.string_of.setdefault(value, text)


def ping_talk() -> Conversation[bool]:
    reply, _ = yield Ask((p.PING_REQUEST,), p.ALIVE_REPLY)
    if reply != b"R":
        raise p.unreadable(reply, "R")
    return True


MINUS_ONE_DOUBT = (
    f"the server answers -1 for it, and -1's string begins with the same "
    f"{p.MAX_RETURNED_STRING} bytes, all that its replies carry: whether this string "
    f"is -1's or absent cannot be told by looking it up"
)


def lookup_talk(
    text: bytes, link: Link, cache: PairCache
) -> Conversation[int | Ambiguous | None]:
    """string_to_atom: the string's value, None, or Ambiguous."""
    request = p.string_lookup_request(text)
    p.check_sendable(text, request, link.limit)
    cached = cache.value_of.get(text)
    if cached is not None:
        return cached
    reply, _ = yield Ask((request,), p.VALUE_REPLY)
    value = p.read_value_reply(reply)
    if value != -1:
        cache.remember(value, text)
        return value
    # "N-1" is also the answer for a string bound to -1: ask who holds -1.
    reply, _ = yield Ask((p.value_lookup_request(-1),), p.STRING_REPLY)
    holder = p.read_string_reply(reply)
    if not text or not p.same_string(holder, text):
        return None
    # The same 99 bytes, all a reply carries: -1's string may be this one or
    # a longer one that begins alike, and this one may be absent.
    if len(holder) == p.MAX_RETURNED_STRING:
        return Ambiguous(MINUS_ONE_DOUBT)
    cache.remember(-1, text)
    return -1


def name_talk(value: int, link: Link, cache: PairCache) -> Conversation[Name | None]:
    """atom_to_string: the value's string, or None."""
    p.check_value(value)
    cached = cache.string_of.get(value)
    if cached is not None:
        return Name(cached)
    reply, _ = yield Ask((p.value_lookup_request(value),), p.STRING_REPLY)
    text = p.read_string_reply(reply)
    if len(text) == p.MAX_RETURNED_STRING:
        # 99 bytes may be the whole string or its start. Its lookup says
        # which, where it fits in a request.
        lookup = p.string_lookup_request(text)
        if len(lookup) > link.limit:
            return Name(text, truncated=True)
        reply, _ = yield Ask((lookup,), p.VALUE_REPLY)
        whole = p.read_value_reply(reply)
        # -1 cannot tell its own 99-byte string from an unknown start.
        truncated = whole != value or value == -1
        if not truncated:
            cache.remember(value, text)
        return Name(text, truncated)
    if text:
        cache.remember(value, text)
        return Name(text)
    # "S" alone is also the answer for a value bound to the empty string.
    if value == -1:
        return None
    reply, _ = yield Ask((p.string_lookup_request(b""),), p.VALUE_REPLY)
    if p.read_value_reply(reply) == value:
        cache.remember(value, b"")
        return Name(b"")
    return None


def _refused_by(refusal: Refusal, value: int, text: bytes) -> Association:
    # A refusal names the requested value when that value has another string,
    # and the string's own value otherwise. Its string may be cut short by
    # the server; the requested string is whole.
    in_force_value, in_force_text = refusal
    if in_force_value == value:
        return Association(REFUSED, value, in_force_text)
    return Association(REFUSED, in_force_value, text)


def _settle_in_order(value: int, text: bytes, bound: int) -> Conversation[Association]:
    # Every refusal is answered, and before the lookup's reply: none came.
    if bound == -1 and value != -1:
        # Not refused, yet not held: the server could not store it.
        return Association(NOT_STORED, value, text)
    if bound == -1:
        # "N-1" once more: held with -1, or not held at all; -1's string says
        # which. The empty string cannot be told apart this way: not refused,
        # it is taken as accepted.
        reply, _ = yield Ask((p.value_lookup_request(-1),), p.STRING_REPLY)
        holder = p.read_string_reply(reply)
        if p.same_string(holder, text):
            return Association(ACCEPTED, value, text)
        return Association(NOT_STORED, value, text)
    # Not refused, yet bound to another value: the pair was not stored, and
    # another client bound the string in between. That pair is in force.
    return Association(REFUSED, bound, text)


def _settle_by_datagrams(
    value: int, text: bytes, bound: int, link: Link
) -> Conversation[Association]:
    # Any of the datagrams may be lost, so the table is asked until it shows
    # the pair or its conflict.
    if bound != -1:
        return Association(REFUSED, bound, text)
    # "N-1": the string is unknown or bound to -1. Either the association was
    # lost, or refused and the refusal lost or still on its way, or not
    # stored. The table says which: who holds the value, and who holds -1.
    if value != -1:
        reply, refusal = yield Ask(
            (p.value_lookup_request(value),), p.STRING_REPLY, collects_refusal=True
        )
        if refusal is not None:
            return _refused_by(refusal, value, text)
        held = p.read_string_reply(reply)
        # "S" alone: the value is free (had the empty string held it, the
        # lookup of the empty string would have shown it).
        if held:
            if held == text:
                return Association(ACCEPTED, value, text)
            return Association(REFUSED, value, held)
    reply, refusal = yield Ask((p.value_lookup_request(-1),), p.STRING_REPLY, collects_refusal=True)
    if refusal is not None:
        return _refused_by(refusal, value, text)
    held = p.read_string_reply(reply)
    if text and held == text:
        if value == -1:
            return Association(ACCEPTED, value, text)
        return Association(REFUSED, -1, text)
    if value == -1 and held:
        return Association(REFUSED, -1, held)
    # Neither the string nor the value is held.
    if link.final_attempt:
        return Association(NOT_STORED, value, text)
    raise AssociationLost()


def associate_talk(
    value: int, text: bytes, link: Link, cache: PairCache
) -> Conversation[Association]:
    """Records the pair: ACCEPTED, REFUSED with the pair in force, or NOT_STORED."""
    p.check_value(value)
    request = p.association_request(value, text)
    p.check_sendable(text, request, link.limit)
    if value == -1 and not text:
        raise BadRequestError(
            "the empty string bound to -1 reads back as unknown from both sides, so whether "
            "the server stored it could never be confirmed"
        )
    cached = cache.value_of.get(text)
    if cached is not None:
        return Association(ACCEPTED if cached == value else REFUSED, cached, text)
    cached_text = cache.string_of.get(value)
    if cached_text is not None:
        # The string differs, or the lookup above would have found it.
        return Association(REFUSED, value, cached_text)
    reply, refusal = yield Ask(
        (request, p.string_lookup_request(text)), p.VALUE_REPLY, collects_refusal=True
    )
    bound = p.read_value_reply(reply)
    if refusal is not None:
        answer = _refused_by(refusal, value, text)
    elif bound == value and value != -1:
        answer = Association(ACCEPTED, value, text)
    elif link.ordered:
        answer = yield from _settle_in_order(value, text, bound)
    else:
        answer = yield from _settle_by_datagrams(value, text, bound, link)
    whole = answer.text == text or p.refusal_is_whole(answer.value, answer.text)
    if answer.status is REFUSED and not whole:
        answer = Association(REFUSED, answer.value, answer.text, truncated=True)
    if answer.status is not NOT_STORED and whole:
        cache.remember(answer.value, answer.text)
    return answer


def intern_talk(text: bytes, link: Link, cache: PairCache) -> Conversation[int]:
    """Get-or-create: the value bound to the string, or a new one. Candidates
    come from the string alone (intern_candidate), so clients interning the
    same strings at the same time try the same values in the same order and
    the server's first acceptance decides for all."""
    p.check_sendable(text, p.string_lookup_request(text), link.limit)
    cached = cache.value_of.get(text)
    if cached is not None:
        return cached
    # A string too long for some candidate's association may be stored
    # already (by a client over TCP): a lookup finds it.
    in_doubt = False
    if len(p.association_request(p.MAX_VALUE, text)) > link.limit:
        known = yield from lookup_talk(text, link, cache)
        if isinstance(known, int):
            return known
        # Absent, or perhaps -1's: the association of a candidate settles
        # it, since the server refuses it naming the string's own pair (-1)
        # when there is one, and otherwise binds the string, which the lookup
        # after it confirms.
        in_doubt = known is not None
    root = p.string_hash(text)
    for k in range(p.MAX_INTERN_CANDIDATES):
        candidate = p.candidate_from_hash(root, k)
        # Candidates are tried in the same order by every client, so one that
        # does not fit ends the search instead of being skipped.
        if len(p.association_request(candidate, text)) > link.limit:
            over = "TCP" if link.ordered else "UDP (TCP takes longer strings)"
            if in_doubt:
                raise RequestTooLongError(
                    f"{MINUS_ONE_DOUBT}; at {len(text)} bytes it is too long for the "
                    f"association that would tell, over {over}"
                )
            raise RequestTooLongError(
                f"the string is not stored, and at {len(text)} bytes "
                f"it is too long to be given a value over {over}"
            )
        answer = yield from associate_talk(candidate, text, link, cache)
        if answer.status is ACCEPTED:
            return candidate
        if answer.status is NOT_STORED:
            raise NotStoredError(
                f"the server could not store {candidate} {text!r}: it holds neither"
            )
        if answer.value != candidate:
            return answer.value  # the string's own value, bound before
        # The candidate value belongs to another string: try the next.
    raise NoFreeValueError(f"no free value among {p.MAX_INTERN_CANDIDATES} candidates")
