# SPDX-License-Identifier: Apache-2.0
"""The exceptions of atom_client. Every one is an AtomError; those that have a
natural built-in kin derive from it too, so that code which already catches
ConnectionError, TimeoutError or ValueError catches them as well:

    AtomError
    +-- ServerUnreachableError (ConnectionError)  no server, or the connection could not be kept
    +-- ServerTimeoutError (TimeoutError)         no answer within the time-out
    +-- ProtocolError                             an answer that does not parse
    +-- BadRequestError (ValueError)              refused before anything was sent
    |   +-- RequestTooLongError                   longer than the transport carries
    +-- NotStoredError                            intern: the server could not store the pair
    +-- NoFreeValueError                          intern: every candidate value is taken

A refused association or a string not found is an answer, not an error.
"""

from __future__ import annotations


class AtomError(Exception):
    """Any failure of a call of atom_client."""


class ServerUnreachableError(AtomError, ConnectionError):
    """No server at the address (a refused connection, an ICMP port
    unreachable, a name that does not resolve), or the connection was lost
    again after it had been reopened."""


class ServerTimeoutError(AtomError, TimeoutError):
    """No answer came within the client's time-out."""


class ProtocolError(AtomError):
    """The server answered something that is not an answer to the request
    asked. Over a connection, the connection is closed, since it is out of
    step."""


class BadRequestError(AtomError, ValueError):
    """The request was refused before anything was sent: a string holding a
    zero byte, a value outside 32 bits, or a pair that cannot be confirmed."""


class RequestTooLongError(BadRequestError):
    """The request is longer than the transport carries: 99 bytes in a
    datagram, 255 in a frame."""


class NotStoredError(AtomError):
    """intern: the server allowed the association of a candidate value but
    could not store it (a full disk under its journal, its memory limit), so
    the string has no value."""


class NoFreeValueError(AtomError):
    """intern: every candidate value of the string belongs to another string."""
