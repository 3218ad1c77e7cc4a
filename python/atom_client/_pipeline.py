# SPDX-License-Identifier: Apache-2.0
"""Many conversations over one connection at once, without any I/O: requests
go out in large pieces, and each reply is handed to the conversation whose
step is at the front of the queue, since a connection answers in order.

A step's reply is its last one; only an "E" may come before it, for a step
that carries an association. A conversation whose step is answered either
asks again (its next step goes to the back of the queue) or is settled.

The server closes a client whose replies it cannot write at once, so at most
a window of requests is unanswered: their replies always fit the socket
buffers, and a writer that blocks never waits on a reader that does not read.
The window is refilled once half of it is answered, so that requests go out
many to a write instead of one for each reply read.
"""

from __future__ import annotations

from collections import deque
from collections.abc import Iterator
from typing import Any, Generic

from . import _protocol as p
from ._calls import Ask, Conversation, Refusal, T, take_reply
from .errors import BadRequestError, NoFreeValueError, NotStoredError

WINDOW_REQUESTS = 1024
WINDOW_BYTES = 128 * 1024

# What a single item may come to besides its answer; anything else stops the
# whole run (a reply out of step, a lost server).
ITEM_ERRORS = (BadRequestError, NotStoredError, NoFreeValueError)


class _Step:
    __slots__ = ("item", "talk", "ask", "refusal")

    def __init__(self, item: int, talk: Conversation[object], ask: Ask):
        self.item = item
        self.talk = talk
        self.ask = ask
        self.refusal: Refusal | None = None


class Pipeline(Generic[T]):
    """Drives the conversations of talks, in order, over one connection.

    The driver loops: send outgoing(), read what has come, feed() it, until
    done(). After a new connection, resend() queues again every unanswered
    step. results holds each item's answer, or its item error, in input order.
    """

    def __init__(
        self,
        talks: Iterator[Conversation[T]],
        window_requests: int = WINDOW_REQUESTS,
        window_bytes: int = WINDOW_BYTES,
    ):
        self._talks = talks
        self._exhausted = False
        self._window_requests = window_requests
        self._window_bytes = window_bytes
        # Each item's answer, or its item error, in input order.
        self.results: list[Any] = []
        self._awaited: deque[_Step] = deque()
        self._unanswered_requests = 0
        self._unanswered_bytes = 0
        self._out: list[bytes] = []
        self._partial = b""  # the start of a frame not yet whole
        self.requests_sent = 0
        # Grows with every reply used: the driver sees that replies flow.
        self.replies_used = 0

    def done(self) -> bool:
        return self._exhausted and not self._awaited

    def outgoing(self) -> bytes:
        """The frames to write now, after taking more items when due."""
        if not self._exhausted and self._unanswered_requests <= self._window_requests // 2:
            self._refill()
        out = b"".join(self._out)
        self._out.clear()
        return out

    def feed(self, data: bytes) -> None:
        """Uses the replies in data (any piece of the stream)."""
        buffer = self._partial + data if self._partial else data
        end = len(buffer)
        at = 0
        while at < end:
            stop = at + 1 + buffer[at]
            if stop > end:
                break
            self._use(buffer[at + 1 : stop])
            at = stop
        self._partial = buffer[at:]

    def resend(self) -> None:
        """After the connection was lost and a new one opened: every step not
        answered goes out again (every request of the language is
        idempotent), and what came of a reply is forgotten."""
        self._partial = b""
        self._out = []
        for step in self._awaited:
            step.refusal = None
            self._out.append(step.ask.frames)
            self.requests_sent += step.ask.count

    def stopped(self, error: Exception) -> list[Any]:
        """The results when the run stops before the end (its server lost,
        no answer in time, a reply out of step): each item settled keeps its
        answer, and error stands in the place of each item taken from the
        input and not settled. Items not yet taken have no place."""
        for step in self._awaited:
            self.results[step.item] = error
        self._awaited.clear()
        self._exhausted = True
        return self.results

    def _refill(self) -> None:
        while (
            self._unanswered_requests < self._window_requests
            and self._unanswered_bytes < self._window_bytes
        ):
            talk = next(self._talks, None)
            if talk is None:
                self._exhausted = True
                return
            item = len(self.results)
            self.results.append(None)  # filled when settled
            try:
                ask = next(talk)
            except StopIteration as settled:
                self.results[item] = settled.value
                continue
            except ITEM_ERRORS as error:
                self.results[item] = error
                continue
            self._queue(_Step(item, talk, ask))

    def _queue(self, step: _Step) -> None:
        ask = step.ask
        self._awaited.append(step)
        self._out.append(ask.frames)
        self._unanswered_requests += ask.count
        self._unanswered_bytes += ask.size
        self.requests_sent += ask.count

    def _use(self, reply: bytes) -> None:
        if not self._awaited:
            raise p.unreadable(reply, "no reply (every request is answered)")
        step = self._awaited[0]
        done, step.refusal = take_reply(step.ask, reply, step.refusal, ordered=True)
        if not done:
            return
        self._awaited.popleft()
        ask = step.ask
        self._unanswered_requests -= ask.count
        self._unanswered_bytes -= ask.size
        self.replies_used += 1
        try:
            step.ask = step.talk.send((reply, step.refusal))
        except StopIteration as settled:
            self.results[step.item] = settled.value
            return
        except ITEM_ERRORS as error:
            self.results[step.item] = error
            return
        step.refusal = None
        self._queue(step)
