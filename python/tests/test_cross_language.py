# SPDX-License-Identifier: Apache-2.0
"""The Python client and the C++ atom_client tool agree: intern chooses the
same values for the same strings, and a pair stored by one is read by the
other."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

from support import AtomServer, run_tool

from atom_client import intern_candidate

Make = Callable[..., Any]

STRINGS = [
    b"a", b"hello", b"with blanks inside ", "été ünïcode".encode(), bytes(range(1, 32)),
    bytes(range(128, 256)), b"\\backslash", b"-5", b"u" * 87, b"t" * 150,
]


def tool_intern(text: bytes) -> int:
    done = run_tool("--tcp", "intern", "--", text)
    assert done.returncode == 0, done.stderr
    return int(done.stdout)


def test_intern_chooses_the_same_values_from_both_languages(
    start_server: Callable[..., AtomServer], make_client: Make
) -> None:
    # Each side on a fresh server, so that neither finds the other's choice;
    # then again with every string's first candidate taken by another.
    for taken in (False, True):
        chosen = []
        for side in ("python", "tool"):
            server = start_server()
            if taken:
                squatters = [(intern_candidate(t, 0), b"squatter " + t) for t in STRINGS]
                assert all(a.accepted for a in make_client("tcp").load(squatters))
            if side == "python":
                chosen.append(make_client("tcp").intern_many(STRINGS))
            else:
                chosen.append([tool_intern(t) for t in STRINGS])
            server.stop()
        assert chosen[0] == chosen[1] == [intern_candidate(t, int(taken)) for t in STRINGS]


def test_a_pair_stored_by_one_is_read_by_the_other(server: AtomServer, make_client: Make) -> None:
    atoms = make_client("tcp")
    for value, text in enumerate(STRINGS, start=1):
        assert atoms.associate(value, text).accepted
        got = run_tool("--tcp", "get", "--", text)
        assert (got.returncode, got.stdout) == (0, b"%d\n" % value)
    for value, text in enumerate(STRINGS, start=-len(STRINGS) - 1):
        done = run_tool("--tcp", "set", "--", str(value), b"tool " + text)
        assert done.returncode == 0, done.stderr
    assert atoms.lookup_many(b"tool " + t for t in STRINGS) == list(range(-len(STRINGS) - 1, -1))
    assert atoms.name(-2) == b"tool " + STRINGS[-1][:94]
