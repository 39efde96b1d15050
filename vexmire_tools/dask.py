"""Run the chunks of `vexmire report` on a Dask distributed cluster.

Each chunk travels to a worker as names and PNG bytes, runs `judge_chunk` there (the
workers need vexmire installed, the same version as here), and comes back as plain dicts and
bytes: the same function on the same bytes, so the report equals a local run's.
"""

from __future__ import annotations

import importlib
from collections.abc import Iterable, Iterator
from typing import Any

from vexmire_tools.chunks import Chunk, Outcome, judge_chunk
from vexmire_tools.const import CommandError
from vexmire_tools.verdict import Json

# Seconds to wait for the scheduler to answer.
CONNECT_TIMEOUT = 10


def outcomes(
    address: str,
    chunks: Iterable[Chunk],
    options: Json,
    jobs: int | None = None,
) -> Iterator[list[Outcome]]:
    """Yield the outcomes of each chunk as the cluster at `address` finishes it.

    At most `jobs` chunks (default: twice the number of workers) are on the cluster at once,
    so the files are read only a little ahead of the work and memory stays bounded.
    """
    # distributed is an optional dependency (the `dask` extra) and ships without type hints.
    try:
        distributed: Any = importlib.import_module("distributed")
    except ImportError:
        raise CommandError("--dask needs the distributed package: pip install 'vexmire[dask]'") from None
    try:
        client = distributed.Client(address, set_as_default=False, timeout=CONNECT_TIMEOUT)
    except (OSError, TimeoutError) as exc:
        raise CommandError(f"cannot reach the Dask scheduler at {address}: {exc}") from None
    interrupted = False
    try:
        workers = len(client.scheduler_info().get("workers", {})) or 1
        in_flight = jobs or 2 * workers
        source = iter(chunks)
        pending = distributed.as_completed(loop=client.loop)

        def submit_next() -> list[Outcome] | None:
            """Submit the next chunk with files to compare; None when there is none left.

            Files that could not be read are answered here and come back at once.
            """
            unreadable: list[Outcome] = []
            for items, failed in source:
                unreadable.extend(failed)
                if items:
                    # the worker uses as many threads as its machine has CPUs
                    pending.add(client.submit(judge_chunk, items, options, pure=False))
                    return unreadable
            return unreadable or None

        early: list[Outcome] = []
        for _ in range(in_flight):
            got = submit_next()
            if got is None:
                break
            early.extend(got)
        if early:
            yield early
        for future in pending:
            result: list[Outcome] = future.result()
            got = submit_next()
            yield result + (got or [])
    except KeyboardInterrupt:
        # Ctrl-C: the command leaves at once; the connection drops with the process and the
        # scheduler forgets its chunks, so closing politely is not worth the wait.
        interrupted = True
        raise
    finally:
        if not interrupted:
            client.close()
