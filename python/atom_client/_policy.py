# SPDX-License-Identifier: Apache-2.0
"""The call policy of both clients, written once and without any I/O: which
node a call goes to and when it moves on to the next, the time-outs, the
attempts over datagrams, when a lost connection is reopened, and what a
pipelined call sends again.

A plan is a generator, as a conversation is one level down. It yields an Io
(a method of a connection or a datagram socket, and its arguments); the
client's driver calls it (and awaits it, in the asyncio client), then sends
the result back into the plan, or throws in what the call raised. So the
blocking and the asyncio client differ only in their sockets and in a driver
of a few lines (_blocking_io.drive, _asyncio_io.drive).

Several nodes: a client may be given several hosts, the nodes of a fleet
that share one table. A call that cannot reach a node (no server there, the
connection lost again after it was reopened, no answer within the time-out)
is made again on the next one, and the client stays with the node that
answered. Every request of the language may be sent twice: a lookup asks
again, and an association sent again is the same pair again, accepted
without a reply and then confirmed by its lookup, or refused naming the pair
in force. So a call is repeated whole on the next node, and a pipelined call
sends there every step it has not had answered; a step carries its
association together with the lookup that confirms it, so no pair is
counted that the node answering has not shown.
"""

from __future__ import annotations

from collections.abc import Callable, Generator, Iterator, Sequence
from typing import TYPE_CHECKING, Any, Protocol

from ._calls import (
    STREAM_LINK,
    Ask,
    AssociationLost,
    Conversation,
    Link,
    PairCache,
    Refusal,
    T,
    datagram_link,
    take_reply,
)
from ._pipeline import ITEM_ERRORS, Pipeline
from .errors import AtomError, ServerTimeoutError, ServerUnreachableError

if TYPE_CHECKING:
    from ._options import ClientOptions


class ConnectionLost(Exception):
    """The connection ended or was reset under us; a call may reopen it."""


class DatagramTimeout(Exception):
    """No reply within an attempt's share of the time-out."""


# What makes a call leave a node for the next one. Anything else is an
# answer from the node (a reply out of step, a request it cannot take).
UNREACHED = (ServerUnreachableError, ServerTimeoutError)


class Io:
    """One piece of I/O that a plan asks of its driver: call(*args)."""

    __slots__ = ("call", "args")

    def __init__(self, call: Callable[..., Any], *args: Any):
        self.call = call
        self.args = args


# Yields the I/O to do, is sent its result, returns the call's answer.
Plan = Generator[Io, Any, T]


class Carrier(Protocol):
    """A way for a conversation's requests: a connection or a datagram socket.
    Its I/O methods may be coroutines: a plan only hands them to a driver."""

    host: str
    port: int
    ordered: bool
    requests_sent: int

    def send_ask(self, ask: Ask, deadline: float) -> Any: ...
    def next_reply(self, deadline: float) -> Any: ...


class Connection(Carrier, Protocol):
    """A connection to a node's stream port; ends counts those that ended."""

    ends: int

    def open(self, deadline: float) -> Any: ...
    def send(self, data: bytes, deadline: float) -> Any: ...
    def read_some(self, deadline: float) -> Any: ...
    def close(self) -> None: ...
    def close_if_ended(self) -> None: ...


class Datagrams(Carrier, Protocol):
    """A socket for a node's datagram port."""

    def reset(self) -> None: ...


def converse(talk: Conversation[T], carrier: Carrier, deadline: float) -> Plan[T]:
    """Runs a conversation to its answer over carrier; nothing is sent when
    it needs no request (a cache hit)."""
    try:
        ask = next(talk)
    except StopIteration as settled:
        return settled.value  # type: ignore[no-any-return]
    while True:
        yield Io(carrier.send_ask, ask, deadline)
        refusal: Refusal | None = None
        done = False
        while not done:
            reply: bytes = yield Io(carrier.next_reply, deadline)
            done, refusal = take_reply(ask, reply, refusal, carrier.ordered)
        try:
            ask = talk.send((reply, refusal))
        except StopIteration as settled:
            return settled.value  # type: ignore[no-any-return]


def unreached(failures: Sequence[AtomError]) -> AtomError:
    """The error of a call that no node answered: with one node, that node's
    own error; with several, of the last one's kind, saying what each did."""
    if len(failures) == 1:
        return failures[0]
    said = "; ".join(str(failure) for failure in failures)
    return type(failures[-1])(f"no node answered: {said}")


class CallPolicy:
    """How a client's calls use its nodes. streams and datagrams hold one
    socket per node, in the order the hosts were given; clock is the time the
    deadlines are in (the driver's own, so that tests may move it)."""

    def __init__(
        self,
        options: ClientOptions,
        cache: PairCache,
        streams: Sequence[Connection],
        datagrams: Sequence[Datagrams],
        clock: Callable[[], float],
    ):
        self.options = options
        self.cache = cache
        self.streams = streams
        self.datagrams = datagrams
        self.clock = clock
        self.current = 0  # the node that answered last; calls begin there

    @property
    def requests_sent(self) -> int:
        return sum(s.requests_sent for s in self.streams) + sum(
            d.requests_sent for d in self.datagrams
        )

    def close(self) -> None:
        for stream in self.streams:
            stream.close()
        for datagrams in self.datagrams:
            datagrams.reset()

    def _connections_ended(self) -> int:
        ended = 0
        for stream in self.streams:
            ended += stream.ends
        return ended

    def _nodes_in_turn(self) -> list[int]:
        count = len(self.streams)
        return [(self.current + k) % count for k in range(count)]

    # ---- single calls ----

    def call(self, make_talk: Callable[[Link], Conversation[T]]) -> Plan[T]:
        """A single call: on the current node, else on each other in turn."""
        failures: list[AtomError] = []
        for node in self._nodes_in_turn():
            try:
                if self.options.transport == "tcp":
                    answer = yield from self._stream_call(node, make_talk)
                else:
                    answer = yield from self._datagram_call(node, make_talk)
            except UNREACHED as error:
                failures.append(error)
                continue
            self.current = node
            return answer
        raise unreached(failures)

    def _stream_call(self, node: int, make_talk: Callable[[Link], Conversation[T]]) -> Plan[T]:
        # A connection found lost is reopened once and the call made again.
        connection = self.streams[node]
        connection.close_if_ended()
        self.cache.sync(self._connections_ended())
        deadline = self.clock() + self.options.timeout
        for attempt in (1, 2):
            try:
                return (yield from converse(make_talk(STREAM_LINK), connection, deadline))
            except ConnectionLost as lost:
                self.cache.sync(self._connections_ended())
                if attempt == 2:
                    raise ServerUnreachableError(str(lost)) from None
            except ITEM_ERRORS:
                raise  # settled with every reply read: the connection is in step
            except BaseException:
                connection.close()
                raise
        raise AssertionError("unreachable")

    def _datagram_call(self, node: int, make_talk: Callable[[Link], Conversation[T]]) -> Plan[T]:
        # The time-out is split evenly between the attempts; each attempt
        # asks the whole conversation again on a fresh socket.
        self.cache.sync(self._connections_ended())
        datagrams = self.datagrams[node]
        attempts = self.options.udp_attempts
        start = self.clock()
        for attempt in range(1, attempts + 1):
            deadline = start + self.options.timeout * attempt / attempts
            talk = make_talk(datagram_link(final_attempt=attempt == attempts))
            try:
                answer = yield from converse(talk, datagrams, deadline)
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
            return answer
        raise ServerTimeoutError(
            f"no reply from {datagrams.host} port {datagrams.port} "
            f"within the time-out ({attempts} attempts)"
        )

    # ---- pipelined calls ----

    def pipelined(
        self, talks: Iterator[Conversation[Any]], return_exceptions: bool
    ) -> Plan[list[Any]]:
        """Runs the conversations of talks over a connection, as a Pipeline.
        A connection lost is reopened once, and the steps not answered sent
        again; a node that cannot be reached (lost again before any reply came
        on the new connection, no server, no answer in time) is left for the
        next one not tried since a reply last came, which is sent them in
        turn. When none is left the call stops: it raises, or with
        return_exceptions returns what it settled (Pipeline.stopped)."""
        node = self.current
        connection = self.streams[node]
        connection.close_if_ended()
        self.cache.sync(self._connections_ended())
        pipeline: Pipeline[Any] = Pipeline(talks)
        tried = {node}  # since a reply was last used
        failures: list[AtomError] = []
        reconnected = False  # reopened, and no reply has come on the new one yet
        try:
            while True:
                out = pipeline.outgoing()
                if pipeline.done():
                    break
                failure: AtomError
                try:
                    deadline = self.clock() + self.options.timeout
                    yield Io(connection.open, deadline)
                    if out:
                        yield Io(connection.send, out, deadline)
                    data: bytes = yield Io(connection.read_some, deadline)
                except ConnectionLost as lost:
                    self.cache.sync(self._connections_ended())
                    if not reconnected:
                        reconnected = True
                        pipeline.resend()
                        continue
                    failure = ServerUnreachableError(str(lost))
                except UNREACHED as unreachable:
                    failure = unreachable
                else:
                    used = pipeline.replies_used
                    pipeline.feed(data)
                    if pipeline.replies_used != used:
                        reconnected = False
                        tried = {node}
                        failures = []
                        self.current = node
                    continue
                failures.append(failure)
                untried = [n for n in self._nodes_in_turn() if n not in tried]
                if not untried:
                    raise unreached(failures)
                connection.close()
                self.cache.sync(self._connections_ended())
                node = untried[0]
                connection = self.streams[node]
                tried.add(node)
                reconnected = False
                pipeline.resend()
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


def collect(results: list[Any], return_exceptions: bool) -> list[Any]:
    """The results of a pipelined call: with return_exceptions an item's error
    stands in its place, otherwise the first one is raised (every item has
    been asked by then, so nothing is left half done)."""
    if not return_exceptions:
        for result in results:
            if isinstance(result, AtomError):
                raise result
    return results
