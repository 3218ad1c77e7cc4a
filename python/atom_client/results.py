# SPDX-License-Identifier: Apache-2.0
"""What the calls of atom_client answer, besides plain ints and None."""

from __future__ import annotations

import enum
from dataclasses import dataclass


class Name(bytes):
    """The string bound to a value, as name() answers it: bytes, with a flag.

    The server returns at most the first 99 bytes of a string. truncated is
    True when these bytes are only the start of a longer string (which only a
    client over TCP can store). Over TCP a 99-byte answer is checked with a
    lookup, so the flag means the string is longer; over UDP that lookup does
    not fit in a datagram, so every 99-byte answer is flagged.
    """

    truncated: bool

    def __new__(cls, text: bytes, truncated: bool = False) -> Name:
        self = super().__new__(cls, text)
        self.truncated = truncated
        return self

    def __repr__(self) -> str:
        return f"Name({bytes(self)!r}, truncated={self.truncated})"


class AssociationStatus(enum.Enum):
    """How an association came out."""

    ACCEPTED = "accepted"
    """The server holds the pair now (also when it held it already)."""
    REFUSED = "refused"
    """The string or the value is bound otherwise: the answer holds the pair in force."""
    NOT_STORED = "not stored"
    """The server allowed the pair but could not store it (a full disk under
    its journal, its memory limit): it holds neither the string nor the value."""


@dataclass(frozen=True, slots=True)
class Association:
    """The answer to associate(value, text), and to each pair of load().

    ACCEPTED and NOT_STORED carry the pair asked for; REFUSED carries the
    pair in force: the string's own value with the string, or the value with
    the string that holds it. truncated says that a refusal's string is only
    the first bytes of the string in force, as the server cuts its replies.
    """

    status: AssociationStatus
    value: int
    text: bytes
    truncated: bool = False

    @property
    def accepted(self) -> bool:
        return self.status is AssociationStatus.ACCEPTED


@dataclass(frozen=True, slots=True)
class Ambiguous:
    """lookup's answer for a string that is absent or bound to -1, when the
    server's replies cannot tell which: the string is 99 bytes or longer, the
    server answers -1 for it ("N-1", as for an absent string), and -1's
    string begins with the same 99 bytes, all that a reply carries of it.
    Neither a value nor None, so that it is never taken for either; intern()
    settles it by associating (see AtomClient.intern). reason says the same
    in words."""

    reason: str
