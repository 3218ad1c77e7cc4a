# SPDX-License-Identifier: Apache-2.0
"""A restarted server: connections are reopened, the cache is dropped where a
restart can be seen, and a journal keeps what was confirmed."""

from __future__ import annotations

import os
import struct
from collections.abc import Callable
from typing import Any

import pytest
from support import AtomServer

from atom_client import Association, ServerUnreachableError

Make = Callable[..., Any]


def new_journal(path: str) -> str:
    """An empty journal: the header alone (its magic, version 1, reserved 0)."""
    with open(path, "wb") as journal:
        journal.write(b"ATOMJRNL" + struct.pack("<II", 1, 0))
    return path


@pytest.mark.parametrize("kind", ["tcp", "async-tcp"])
def test_a_restart_seen_on_the_connection_drops_the_cache(
    start_server: Callable[..., AtomServer], make_client: Make, kind: str
) -> None:
    first = start_server()
    atoms = make_client(kind, cache=True)
    assert atoms.associate(1, b"old").accepted
    assert atoms.lookup(b"old") == 1 and atoms.cached_pairs == 1
    first.stop()
    start_server()  # without a journal: everything forgotten
    assert make_client("udp").associate(1, b"new").accepted
    assert atoms.name(1) == b"new"
    assert atoms.lookup(b"old") is None


@pytest.mark.parametrize("kind", ["udp", "async-udp"])
def test_over_udp_without_the_cache_a_restarted_server_is_asked(
    start_server: Callable[..., AtomServer], make_client: Make, kind: str
) -> None:
    first = start_server()
    atoms = make_client(kind, cache=False)
    assert atoms.associate(1, b"old").accepted and atoms.lookup(b"old") == 1
    first.stop()
    start_server()
    assert make_client("tcp").associate(1, b"new").accepted
    assert atoms.lookup(b"old") is None and atoms.name(1) == b"new"


@pytest.mark.parametrize("kind", ["tcp", "async-tcp", "udp"])
def test_with_a_journal_confirmed_pairs_outlive_the_server(
    start_server: Callable[..., AtomServer], make_client: Make, kind: str, tmp_path: Any
) -> None:
    journal = new_journal(os.path.join(tmp_path, "journal"))
    first = start_server("-journal", journal)
    atoms = make_client(kind, cache=True)
    loaded = atoms.load((i, b"kept %d" % i) for i in range(300))
    assert all(a.accepted for a in loaded)
    assert atoms.intern(b"interned") >= 1
    first.stop()
    start_server("-journal", journal)
    assert atoms.ping()  # the connection is reopened
    checker = make_client("tcp")
    assert checker.lookup_many(b"kept %d" % i for i in range(300)) == list(range(300))
    assert checker.lookup(b"interned") == atoms.intern(b"interned")


@pytest.mark.parametrize("kind", ["tcp", "async-tcp"])
def test_a_load_that_loses_its_server_returns_what_it_settled(
    start_server: Callable[..., AtomServer], make_client: Make, kind: str, tmp_path: Any
) -> None:
    journal = new_journal(os.path.join(tmp_path, "journal"))
    first = start_server("-journal", journal)
    total, killed_at = 6000, 2000

    def pairs() -> Any:
        # The input is taken as the window frees, so by the time item 2000 is
        # taken many before it are settled and hundreds are still in flight.
        for i in range(total):
            if i == killed_at:
                first.stop()  # SIGKILL: no reply more, no orderly close
            yield i, b"under load %d" % i

    loaded = make_client(kind).load(pairs(), return_exceptions=True)
    taken = len(loaded)
    assert killed_at < taken < total
    accepted = [i for i, a in enumerate(loaded) if isinstance(a, Association) and a.accepted]
    lost = [a for a in loaded if isinstance(a, ServerUnreachableError)]
    assert accepted and lost and len(accepted) + len(lost) == taken
    assert accepted == list(range(len(accepted)))  # settled in order up to the loss
    start_server("-journal", journal)
    now = make_client("tcp").lookup_many(b"under load %d" % i for i in range(taken))
    # Every pair answered ACCEPTED is held; the others may or may not have
    # reached the server, but none is held otherwise.
    assert all(now[i] == i for i in accepted)
    assert all(value in (i, None) for i, value in enumerate(now))
