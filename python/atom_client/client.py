# SPDX-License-Identifier: Apache-2.0
"""AtomClient: the blocking client of atom_server."""

from __future__ import annotations

import threading
import time
from collections.abc import Callable, Iterable, Iterator
from types import TracebackType
from typing import Any, Literal, overload

from ._blocking_io import DatagramSocket, StreamConnection, drive
from ._calls import Conversation, Link, T
from ._options import ClientBase, Text
from ._policy import CallPolicy
from .errors import AtomError
from .results import Ambiguous, Association, Name


class AtomClient(ClientBase):
    """A client of atom_server, over TCP (the default) or UDP.

    AtomClient(host="127.0.0.1", *, transport="tcp", tcp_port=4445,
    udp_port=4444, timeout=2.0, udp_attempts=4, cache=True).

    host is one host name or address, or a list of them: the nodes of a
    fleet, which share one table. A call that cannot reach a node (no server,
    the connection lost again after it was reopened, no answer within the
    time-out) is made again on the next, which then serves the client's
    calls; a pipelined call sends it every item not settled (an association
    sent again is the same pair again, confirmed by its lookup). With every
    node down the call raises as with one server, naming what each did.

    Strings are bytes; a str is encoded as UTF-8. Calls raise an AtomError
    (atom_client.errors) when they fail; a string not found or a refused
    association is an answer, not an error.

    TCP: one connection to port 4445, opened on first use and kept; a
    connection found lost is reopened once per call and the call repeated
    (every request of the language is idempotent). UDP: datagrams to port
    4444; each call's time-out is split evenly between udp_attempts attempts.
    timeout is in seconds, per call and node tried; for the pipelined calls
    it runs from the last request written or reply read.

    The cache (cache=True) keeps pairs the server confirmed, so asking again
    costs no round trip; absence is never cached. With a journal on the
    server a cached pair stays true for good. Without one a restarted server
    has forgotten every pair and may bind their values anew: the cache is
    dropped whenever a TCP connection of this client ends (each call first
    looks, without waiting, whether the server has closed it), so nothing
    cached from an old server is answered once a restart is seen. Over UDP a
    restart cannot be seen: with a server that may restart without a
    journal, use TCP or cache=False.

    The pipelined calls (lookup_many, name_many, intern_many, load) always
    go over TCP, with at most a window of requests unanswered at once, and
    answer a list in input order. An item that cannot be asked or settled
    (BadRequestError, NotStoredError, NoFreeValueError) does not stop the
    others; the first such error is raised once all are done, or with
    return_exceptions=True it stands in its item's place. A call that stops
    before the end (the server lost, no answer within the time-out, a reply
    out of step) raises that error, or with return_exceptions=True returns
    the answer of every item it settled and the error in the place of each
    item it took and could not settle; items it never took from the input
    are not in the list, so it may be shorter than the input.

    Thread-safety: an AtomClient may be shared between threads; its calls
    are serialised (one at a time on its connection), so threads that want
    to talk at the same time should each have their own client.

    Use it as a context manager, or call close(), to close its sockets.
    """

    def _open_sockets(self) -> None:
        options = self.options
        self._policy = CallPolicy(
            options,
            self._cache,
            [StreamConnection(host, options.tcp_port) for host in options.hosts],
            [DatagramSocket(host, options.udp_port) for host in options.hosts],
            time.monotonic,
        )
        self._lock = threading.Lock()

    def __enter__(self) -> AtomClient:
        return self

    def __exit__(
        self,
        kind: type[BaseException] | None,
        error: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self.close()

    def close(self) -> None:
        """Closes the sockets; a later call opens them again."""
        with self._lock:
            self._policy.close()

    # ---- single calls ----

    def ping(self) -> bool:
        """True when the server answers; raises when it does not."""
        return self._call(self._ping_call())

    def lookup(self, text: Text) -> int | Ambiguous | None:
        """The value bound to text, None when it has none, or Ambiguous when
        the server's replies cannot tell: a string of 99 bytes or more read
        back as -1 while -1's string begins with the same 99 bytes may be
        -1's or absent (intern() settles it by associating)."""
        return self._call(self._lookup_call(text))

    def name(self, value: int) -> Name | None:
        """The string bound to value, or None. The answer is bytes (a Name)
        whose truncated flag says that it is only the first 99 bytes of a
        longer string, all the server returns."""
        return self._call(self._name_call(value))

    def associate(self, value: int, text: Text) -> Association:
        """Binds text to value: ACCEPTED (also when so already), REFUSED with
        the pair in force, or NOT_STORED when the server allowed the pair
        but could not store it. Never ACCEPTED for a pair the server does
        not hold."""
        return self._call(self._associate_call(value, text))

    def intern(self, text: Text) -> int:
        """The value bound to text, binding a new one when it has none.
        Chooses the same value as the C++ library (intern_candidate), so
        clients in either language that intern the same string at the same
        time agree. Raises NotStoredError when the server could not store
        the pair, NoFreeValueError when every candidate is taken, and
        RequestTooLongError when the string is not stored and too long for a
        value to be given over this transport. A string that lookup() finds
        Ambiguous is settled by the association of a new value: the server
        refuses it naming -1 when the string is -1's, and otherwise binds the
        string to it (RequestTooLongError when that request is too long)."""
        return self._call(self._intern_call(text))

    # ---- pipelined calls over one TCP connection ----

    @overload
    def lookup_many(
        self, texts: Iterable[Text], *, return_exceptions: Literal[False] = False
    ) -> list[int | Ambiguous | None]: ...

    @overload
    def lookup_many(
        self, texts: Iterable[Text], *, return_exceptions: Literal[True]
    ) -> list[int | Ambiguous | None | AtomError]: ...

    def lookup_many(self, texts: Iterable[Text], *, return_exceptions: bool = False) -> list[Any]:
        """lookup() of each string, pipelined: values (or None, or
        Ambiguous) in input order."""
        return self._pipelined(self._lookup_talks(texts), return_exceptions)

    @overload
    def name_many(
        self, values: Iterable[int], *, return_exceptions: Literal[False] = False
    ) -> list[Name | None]: ...

    @overload
    def name_many(
        self, values: Iterable[int], *, return_exceptions: Literal[True]
    ) -> list[Name | None | AtomError]: ...

    def name_many(self, values: Iterable[int], *, return_exceptions: bool = False) -> list[Any]:
        """name() of each value, pipelined: strings (or None) in input order."""
        return self._pipelined(self._name_talks(values), return_exceptions)

    @overload
    def intern_many(
        self, texts: Iterable[Text], *, return_exceptions: Literal[False] = False
    ) -> list[int]: ...

    @overload
    def intern_many(
        self, texts: Iterable[Text], *, return_exceptions: Literal[True]
    ) -> list[int | AtomError]: ...

    def intern_many(self, texts: Iterable[Text], *, return_exceptions: bool = False) -> list[Any]:
        """intern() of each string, pipelined: values in input order."""
        return self._pipelined(self._intern_talks(texts), return_exceptions)

    @overload
    def load(
        self, pairs: Iterable[tuple[int, Text]], *, return_exceptions: Literal[False] = False
    ) -> list[Association]: ...

    @overload
    def load(
        self, pairs: Iterable[tuple[int, Text]], *, return_exceptions: Literal[True]
    ) -> list[Association | AtomError]: ...

    def load(
        self, pairs: Iterable[tuple[int, Text]], *, return_exceptions: bool = False
    ) -> list[Any]:
        """associate() of each (value, string) pair, pipelined: one
        Association per pair in input order. Every pair answered ACCEPTED was
        confirmed by a lookup after its association, so none is counted that
        the server did not store."""
        return self._pipelined(self._associate_talks(pairs), return_exceptions)

    # ---- the driver: the policy's plans, run one at a time ----

    def _call(self, make_talk: Callable[[Link], Conversation[T]]) -> T:
        with self._lock:
            return drive(self._policy.call(make_talk))

    def _pipelined(self, talks: Iterator[Conversation[Any]], return_exceptions: bool) -> list[Any]:
        with self._lock:
            return drive(self._policy.pipelined(talks, return_exceptions))
