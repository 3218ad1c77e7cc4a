# SPDX-License-Identifier: Apache-2.0
"""The Python client of atom_server, which keeps a table of atoms: byte strings
bound one to one to 32-bit signed values, never changed once made.

    from atom_client import AtomClient

    with AtomClient("127.0.0.1") as atoms:            # TCP; transport="udp" for datagrams
        atoms.associate(7, b"foo")                     # Association(ACCEPTED, 7, b"foo")
        atoms.lookup("foo")                            # 7 (a str is sent as UTF-8)
        atoms.name(7)                                  # b"foo"
        atoms.intern(b"bar")                           # get-or-create, the C++ library's choice
        atoms.lookup_many([b"foo", b"baz"])            # [7, None], pipelined

AsyncAtomClient (atom_client.aio) has the same calls as coroutines. The
promises, in short: no pair is reported accepted that the server does not
hold; the protocol's ambiguous replies ("N-1", an empty "S") are settled by
asking the other way round; a string the server returns cut to 99 bytes is
flagged; cached pairs are dropped whenever a connection ends.
"""

from ._protocol import DEFAULT_TCP_PORT, DEFAULT_UDP_PORT, MAX_INTERN_CANDIDATES, intern_candidate
from .aio import AsyncAtomClient
from .client import AtomClient
from .errors import (
    AtomError,
    BadRequestError,
    NoFreeValueError,
    NotStoredError,
    ProtocolError,
    RequestTooLongError,
    ServerTimeoutError,
    ServerUnreachableError,
)
from .results import Ambiguous, Association, AssociationStatus, Name

__version__ = "0.1"

__all__ = [
    "Ambiguous",
    "AsyncAtomClient",
    "Association",
    "AssociationStatus",
    "AtomClient",
    "AtomError",
    "BadRequestError",
    "DEFAULT_TCP_PORT",
    "DEFAULT_UDP_PORT",
    "MAX_INTERN_CANDIDATES",
    "Name",
    "NoFreeValueError",
    "NotStoredError",
    "ProtocolError",
    "RequestTooLongError",
    "ServerTimeoutError",
    "ServerUnreachableError",
    "intern_candidate",
]
