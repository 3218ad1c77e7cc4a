# SPDX-License-Identifier: Apache-2.0
"""The texts of atom_server's one-letter request language, as the client
writes and reads them: requests built from values and strings, replies taken
apart strictly, frames, and the values intern tries. No sockets here.
"""

from __future__ import annotations

from .errors import BadRequestError, ProtocolError, RequestTooLongError

DEFAULT_UDP_PORT = 4444
DEFAULT_TCP_PORT = 4445

# The server reads at most this many bytes of a datagram; a frame's length
# byte announces at most 255.
MAX_DATAGRAM_REQUEST = 99
MAX_FRAME_BODY = 255
# A reply is at most 100 characters: an "S" reply carries at most the first
# 99 bytes of a string, an "E" reply is cut to 99 characters in all.
MAX_RETURNED_STRING = 99
MAX_FORMATTED_REPLY = 99

MIN_VALUE = -(2**31)
MAX_VALUE = 2**31 - 1

# How many values intern tries for a string before it gives up.
MAX_INTERN_CANDIDATES = 64

PING_REQUEST = b"P"

# First bytes of the replies, as ints (indexing bytes gives ints).
VALUE_REPLY = ord("N")
STRING_REPLY = ord("S")
ALIVE_REPLY = ord("R")

_MASK32 = 0xFFFFFFFF


def as_bytes(text: bytes | bytearray | memoryview | str) -> bytes:
    """The bytes of a string argument: str is encoded as UTF-8."""
    if isinstance(text, bytes):
        return text
    if isinstance(text, str):
        return text.encode("utf-8")
    if isinstance(text, (bytearray, memoryview)):
        return bytes(text)
    raise TypeError(f"a string must be bytes or str, not {type(text).__name__}")


def check_value(value: int) -> int:
    """value itself, when it is a 32-bit signed value."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"a value must be an int, not {type(value).__name__}")
    if not MIN_VALUE <= value <= MAX_VALUE:
        raise BadRequestError(f"{value} is not a 32-bit signed value")
    return value


def string_lookup_request(text: bytes) -> bytes:
    return b"S" + text


def value_lookup_request(value: int) -> bytes:
    return b"N%d" % value


def association_request(value: int, text: bytes) -> bytes:
    return b"A%d %s" % (value, text)


def check_sendable(text: bytes, request: bytes, limit: int) -> None:
    """Raises when request cannot go to the server as it is: text holds a zero
    byte (which the server takes as the request's end), or the request is
    longer than the transport carries."""
    if b"\0" in text:
        raise BadRequestError("the string holds a zero byte, which the server takes as its end")
    if len(request) > limit:
        raise RequestTooLongError(
            f"the request would be {len(request)} bytes long; "
            f"this transport carries at most {limit}"
        )


def frame(request: bytes) -> bytes:
    """The frame that carries request over a connection: its length, then it."""
    return bytes((len(request),)) + request


def unreadable(reply: bytes, expected: str) -> ProtocolError:
    return ProtocolError(f"expected {expected} from the server, got {reply!r}")


def parse_value(digits: bytes) -> int | None:
    """A decimal 32-bit value with an optional minus sign, nothing around it."""
    body = digits[1:] if digits[:1] == b"-" else digits
    if not body.isdigit():  # bytes.isdigit is ASCII digits only, and False when empty
        return None
    value = int(digits)
    return value if MIN_VALUE <= value <= MAX_VALUE else None


def read_value_reply(reply: bytes) -> int:
    """The value of an "N" reply; anything else is not the answer to "S"."""
    if reply[:1] == b"N":
        value = parse_value(reply[1:])
        if value is not None:
            return value
    raise unreadable(reply, "N and a value")


def read_string_reply(reply: bytes) -> bytes:
    """The string of an "S" reply: at most the first 99 bytes of it."""
    if reply[:1] != b"S":
        raise unreadable(reply, "S and a string")
    return reply[1:]


def read_refusal_reply(reply: bytes) -> tuple[int, bytes] | None:
    """The pair in force that an "E" reply names, or None when it is none."""
    if reply[:1] != b"E":
        return None
    number, blank, text = reply[1:].partition(b" ")
    if not blank:
        return None
    value = parse_value(number)
    if value is None:
        return None
    return value, text


def same_string(returned: bytes, text: bytes) -> bool:
    """Whether a string the server returned (at most its first 99 bytes) is text."""
    if len(text) <= MAX_RETURNED_STRING:
        return returned == text
    return returned == text[:MAX_RETURNED_STRING]


def refusal_is_whole(value: int, text: bytes) -> bool:
    """Whether an "E" reply naming this pair was short of the server's longest
    reply, so that its string cannot have been cut."""
    return 2 + len(str(value)) + len(text) < MAX_FORMATTED_REPLY


def string_hash(text: bytes) -> int:
    """FNV-1a of the string: the root of its intern candidates."""
    h = 2166136261
    for byte in text:
        h = ((h ^ byte) * 16777619) & _MASK32
    return h


def candidate_from_hash(h: int, k: int) -> int:
    x = (h + k * 0x9E3779B9) & _MASK32
    x ^= x >> 16
    x = (x * 0x7FEB352D) & _MASK32
    x ^= x >> 15
    x = (x * 0x846CA68B) & _MASK32
    x ^= x >> 16
    positive = x & 0x7FFFFFFF
    return positive or 1


def intern_candidate(text: bytes | str, k: int) -> int:
    """The k-th value (k from 0) that intern tries for text: in 1 .. 2**31-1,
    derived from the string alone, the same as the C++ library's, so that
    clients in either language interning the same string try the same values
    in the same order.

    FNV-1a over the string, then a 32-bit mix of it with the round, so that
    candidates spread over the whole positive range: runs of values taken by
    bulk loads (1, 2, 3, ...) cost no more than scattered ones.
    """
    return candidate_from_hash(string_hash(as_bytes(text)), k)
