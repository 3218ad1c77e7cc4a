"""AtomClient: the blocking client of atom_server."""

from __future__ import annotations

import threading
import time
from collections.abc import Callable, Iterable
from types import TracebackType
from typing import Any, Literal, overload

from ._blocking import (
    ConnectionLost,
    DatagramSocket,
    DatagramTimeout,
    StreamConnection,
    run,
)
from ._calls import (
    STREAM_LINK,
    AssociationLost,
    Conversation,
    Link,
    T,
    datagram_link,
)
from ._options import ClientBase, Text, collect
from ._pipeline import ITEM_ERRORS, Pipeline
from .errors import AtomError, ServerTimeoutError, ServerUnreachableError
from .results import Ambiguous, Association, Name



class AtomClient(ClientBase):
    """A client of atom_server, over TCP (the default) or UDP.

    AtomClient(host="127.0.0.1", *, transport="tcp", tcp_port=4445,
    udp_port=4444, timeout=2.0, udp_attempts=4, cache=True).

    Strings are bytes; a str is encoded as UTF-8. Calls raise an AtomError
    (atom_client.errors) when they fail; a string not found or a refused
    association is an answer, not an error.

    TCP: one connection to port 4445, opened on first use and kept; a
    connection found lost is reopened once per call and the call repeated
    (every request of the language is idempotent). UDP: datagrams to port
    4444; each call's time-out is split evenly between udp_attempts attempts.
    timeout is in seconds, per call; for the pipelined calls it runs from the
    last request written or reply read.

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

    _stream: StreamConnection
    _datagrams: DatagramSocket

    def _open_sockets(self) -> None:
        self._stream = StreamConnection(self.options.host, self.options.tcp_port)
        self._datagrams = DatagramSocket(self.options.host, self.options.udp_port)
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
            self._stream.close()
            self._datagrams.reset()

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

    # ---- drivers ----

    def _call(self, make_talk: Callable[[Link], Conversation[T]]) -> T:
        with self._lock:
            if self.options.transport == "tcp":
                return self._call_stream(make_talk)
            return self._call_datagrams(make_talk)

    def _call_stream(self, make_talk: Callable[[Link], Conversation[T]]) -> T:
        connection = self._stream
        connection.close_if_ended()
        self._cache.sync(connection.ends)
        deadline = time.monotonic() + self.options.timeout
        for attempt in (1, 2):
            try:
                return run(make_talk(STREAM_LINK), connection, deadline)
            except ConnectionLost as lost:
                self._cache.sync(connection.ends)
                if attempt == 2:
                    raise ServerUnreachableError(str(lost)) from None
            except ITEM_ERRORS:
                raise  # settled with every reply read: the connection is in step
            except BaseException:
                connection.close()
                raise
        raise AssertionError("unreachable")

    def _call_datagrams(self, make_talk: Callable[[Link], Conversation[T]]) -> T:
        self._cache.sync(self._stream.ends)
        datagrams = self._datagrams
        attempts = self.options.udp_attempts
        start = time.monotonic()
        for attempt in range(1, attempts + 1):
            deadline = start + self.options.timeout * attempt / attempts
            talk = make_talk(datagram_link(final_attempt=attempt == attempts))
            try:
                result = run(talk, datagrams, deadline)
            except (DatagramTimeout, AssociationLost):
                # A late reply must not be read as the answer to a later request.
                datagrams.reset()
                continue
            except BaseException:
                datagrams.reset()
                raise
            # A refusal may still be on its way after an association was
            # settled by lookups: it must not be taken for a later one's.
            datagrams.reset()
            return result
        raise ServerTimeoutError(
            f"no reply from {self.options.host} port {self.options.udp_port} "
            f"within the time-out ({attempts} attempts)"
        )

    def _pipelined(self, talks: Any, return_exceptions: bool) -> list[Any]:
        with self._lock:
            connection = self._stream
            connection.close_if_ended()
            self._cache.sync(connection.ends)
            pipeline: Pipeline[Any] = Pipeline(talks)
            reconnected = False  # reopened, and no reply has come on the new one yet
            try:
                while True:
                    out = pipeline.outgoing()
                    if pipeline.done():
                        break
                    try:
                        deadline = time.monotonic() + self.options.timeout
                        connection.open(deadline)
                        if out:
                            connection.send(out, deadline)
                        data = connection.read_some(deadline)
                    except ConnectionLost as lost:
                        self._cache.sync(connection.ends)
                        if reconnected:
                            raise ServerUnreachableError(str(lost)) from None
                        reconnected = True
                        pipeline.resend()
                        continue
                    used = pipeline.replies_used
                    pipeline.feed(data)
                    if pipeline.replies_used != used:
                        reconnected = False
            except AtomError as error:
                # The run stopped: what was settled stands, each item not
                # settled carries the error in its place.
                connection.close()
                if not return_exceptions:
                    raise
                return pipeline.stopped(error)
            except BaseException:
                connection.close()
                raise
            finally:
                connection.requests_sent += pipeline.requests_sent
        return collect(pipeline.results, return_exceptions)
