# SPDX-License-Identifier: Apache-2.0
"""A client shared by threads (blocking) or by tasks (asyncio): calls are
serialised, so each gets its own answer."""

from __future__ import annotations

import asyncio
import threading

from support import AtomServer

from atom_client import AsyncAtomClient, AtomClient, intern_candidate

WORKERS = 4
CALLS = 50


def test_threads_share_a_blocking_client(server: AtomServer) -> None:
    failures: list[str] = []
    with AtomClient(cache=False) as atoms:

        def work(worker: int) -> None:
            for i in range(CALLS):
                text = b"t%d-%d" % (worker, i)
                value = worker * 1000 + i
                if not atoms.associate(value, text).accepted or atoms.lookup(text) != value:
                    failures.append(text.decode())
                if atoms.intern_many([text, b"common"])[0] != value:
                    failures.append("many " + text.decode())

        threads = [threading.Thread(target=work, args=(w,)) for w in range(WORKERS)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=60)
        assert failures == []
        assert atoms.lookup(b"common") == intern_candidate(b"common", 0)


def test_tasks_share_an_asyncio_client(server: AtomServer) -> None:
    async def main() -> list[object]:
        async with AsyncAtomClient(cache=False) as atoms:

            async def work(worker: int) -> bool:
                for i in range(CALLS):
                    text = b"a%d-%d" % (worker, i)
                    value = worker * 1000 + i
                    if not (await atoms.associate(value, text)).accepted:
                        return False
                    if await atoms.name(value) != text:
                        return False
                return (await atoms.lookup_many([b"a%d-0" % worker]))[0] == worker * 1000

            return list(await asyncio.gather(*(work(w) for w in range(WORKERS)),
                                             atoms.intern_many([b"x", b"y"])))

    results = asyncio.run(main())
    assert results == [True] * WORKERS + [[intern_candidate(b"x", 0), intern_candidate(b"y", 0)]]
