# SPDX-License-Identifier: Apache-2.0
"""Associations the server allows but cannot store (its journal on a full
disk): every path answers NOT_STORED, never ACCEPTED, and every pair counted
accepted is held. The disk is a small tmpfs mounted in the test's own mount
namespace (tests/in_netns.sh makes one)."""

from __future__ import annotations

import os
import subprocess
from collections.abc import Callable, Iterator
from typing import Any

import pytest
from support import CLIENT_KINDS, AtomServer
from test_restart import new_journal

from atom_client import AssociationStatus, NotStoredError

Make = Callable[..., Any]
ACCEPTED = AssociationStatus.ACCEPTED
NOT_STORED = AssociationStatus.NOT_STORED


@pytest.fixture
def full_journal(
    start_server: Callable[..., AtomServer], make_client: Make, tmp_path: Any
) -> Iterator[list[tuple[int, bytes]]]:
    """A server whose journal has no room left for any record; yields the
    pairs it holds."""
    disk = os.path.join(tmp_path, "disk")
    os.mkdir(disk)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8k", "tmpfs", disk],
                             capture_output=True)
    if mounted.returncode != 0:
        pytest.fail(f"cannot mount a tmpfs: {mounted.stderr.decode()}")
    try:
        start_server("-journal", new_journal(os.path.join(disk, "journal")))
        filler = make_client("tcp")
        held: list[tuple[int, bytes]] = []
        # Strings of falling length, each until one is not stored, fill even
        # the last bytes: a record takes its string and 10 bytes.
        for length in (200, 60, 12, 1):
            for n in range(100):
                text = bytes((33 + n,)) if length == 1 else (b"%d:%d:" % (length, n)).ljust(length, b"x")
                pair = (1000 * length + n, text)
                answer = filler.associate(*pair)
                if answer.status is NOT_STORED:
                    break
                assert answer.accepted
                held.append(pair)
        assert held
        yield held
    finally:
        subprocess.run(["umount", "-l", disk], check=False)


@pytest.mark.parametrize("kind", CLIENT_KINDS)
def test_a_pair_not_stored_is_said_so(
    full_journal: list[tuple[int, bytes]], make_client: Make, kind: str
) -> None:
    atoms = make_client(kind)
    for value, text in [(77, b"no room"), (-1, b"no room for -1")]:
        answer = atoms.associate(value, text)
        assert (answer.status, answer.value, answer.text) == (NOT_STORED, value, text)
    with pytest.raises(NotStoredError):
        atoms.intern(b"no room either")
    value, text = full_journal[-1]  # short enough for a datagram
    assert atoms.associate(value, text).accepted  # held before the disk filled
    assert atoms.lookup(b"no room") is None and atoms.name(77) is None


@pytest.mark.parametrize("kind", ["tcp", "async-tcp"])
def test_a_load_counts_only_what_the_server_holds(
    full_journal: list[tuple[int, bytes]], make_client: Make, kind: str
) -> None:
    atoms = make_client(kind)
    pairs = full_journal + [(5000 + i, b"late %d" % i) for i in range(200)]
    results = atoms.load(pairs)
    assert [r.status for r in results] == [ACCEPTED] * len(full_journal) + [NOT_STORED] * 200
    interned = atoms.intern_many([full_journal[0][1], b"late"], return_exceptions=True)
    assert interned[0] == full_journal[0][0] and isinstance(interned[1], NotStoredError)
    checker = make_client("tcp")
    found = checker.lookup_many(text for _, text in pairs)
    assert found == [v for v, _ in full_journal] + [None] * 200
