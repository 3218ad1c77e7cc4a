# SPDX-License-Identifier: Apache-2.0
"""Fixtures of the Python client's tests (see support.py): servers started for
a test and stopped after it, and clients closed after it. A test that starts
a server or opens a socket runs only inside a private network namespace
holding nothing but loopback (tests/in_netns.sh)."""

from __future__ import annotations

from collections.abc import Callable, Iterator
from typing import Any

import pytest
from support import AtomServer, new_client, only_loopback_network


@pytest.fixture(scope="session")
def loopback_only() -> None:
    if not only_loopback_network():
        pytest.exit("these tests run only inside tests/in_netns.sh", returncode=2)


@pytest.fixture
def start_server(loopback_only: None) -> Iterator[Callable[..., AtomServer]]:
    """start_server(*args): a server with the arguments given; every one is
    stopped at the end of the test."""
    started: list[AtomServer] = []

    def start(*args: str) -> AtomServer:
        started.append(AtomServer(*args).start())
        return started[-1]

    yield start
    for server in started:
        server.stop()


@pytest.fixture
def server(start_server: Callable[..., AtomServer]) -> AtomServer:
    return start_server()


@pytest.fixture
def make_client(loopback_only: None) -> Iterator[Callable[..., Any]]:
    """make_client(kind, **options): a client (support.new_client), closed at
    the end of the test."""
    made: list[Any] = []

    def make(kind: str, **options: Any) -> Any:
        made.append(new_client(kind, **options))
        return made[-1]

    yield make
    for client in made:
        client.close()
