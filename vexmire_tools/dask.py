"""Run the chunks of `vexmire report` on a Dask distributed cluster.

Each chunk travels to a worker as names and PNG bytes, runs `judge_chunk` there (the
workers need vexmire installed, the same version as here), and comes back as plain dicts and
bytes: the same function on the same bytes, so the report equals a local run's.
"""

from __future__ import annotations

import asyncio
import importlib
import logging
import time
from collections.abc import Generator, Iterable
from typing import Any, cast

from vexmire_tools.chunks import Chunk, Outcome, judge_chunk
from vexmire_tools.const import DASK_TIMEOUT, CommandError
from vexmire_tools.files import one_line
from vexmire_tools.verdict import Json

#: Seconds within which the scheduler must answer and have a worker (`--dask-timeout`).
DEFAULT_TIMEOUT = DASK_TIMEOUT
# Seconds between two questions to a scheduler without workers.
_POLL = 0.25


def _probe(distributed: Any, address: str, timeout: float) -> None:
    """Ask the scheduler at `address` who it is until it has a worker, all within `timeout`
    seconds; CommandError when the address is malformed, nothing answers, what answers is not a
    scheduler, or no worker joins in time.

    Each question is a connection of its own under one deadline, so a listener that accepts
    and then says nothing cannot hold the command (the client's own timeout covers only the
    connection, not the handshake after it).
    """
    shown = one_line(address)
    deadline = time.monotonic() + timeout

    async def identity() -> Any:
        comm = await distributed.comm.connect(address, timeout=max(deadline - time.monotonic(), 0.1))
        try:
            await comm.write({"op": "identity", "reply": True})
            return await comm.read()
        finally:
            comm.abort()

    while True:
        left = deadline - time.monotonic()
        try:
            if left <= 0:
                raise TimeoutError
            answer = asyncio.run(asyncio.wait_for(identity(), left))
        except (ValueError, TypeError) as exc:  # raised before any connection is tried
            raise CommandError(f"not a Dask scheduler address: {shown} ({exc})") from None
        except (OSError, TimeoutError, asyncio.TimeoutError):
            # refused, unresolvable and silent all end here once the deadline passes
            raise CommandError(f"cannot reach the Dask scheduler at {shown} within {timeout:g} s") from None
        except Exception as exc:  # what answered speaks another protocol
            raise CommandError(f"no Dask scheduler answers at {shown}: {type(exc).__name__}: {exc}") from None
        info = cast(dict[str, object], answer) if isinstance(answer, dict) else {}
        if info.get("type") != "Scheduler":
            raise CommandError(f"no Dask scheduler answers at {shown}")
        if info.get("n_workers"):
            return
        if deadline - time.monotonic() <= _POLL:
            raise CommandError(f"the Dask scheduler at {shown} has no workers (waited {timeout:g} s)")
        time.sleep(_POLL)


def outcomes(
    address: str,
    chunks: Iterable[Chunk],
    options: Json,
    jobs: int | None = None,
    timeout: float | None = None,
) -> Generator[list[Outcome]]:
    """Yield the outcomes of each chunk as the cluster at `address` finishes it.

    At most `jobs` chunks (default: twice the number of workers) are on the cluster at once,
    so the files are read only a little ahead of the work and memory stays bounded. The
    scheduler must answer and have a worker within `timeout` seconds (default
    `DEFAULT_TIMEOUT`).
    """
    # distributed is an optional dependency (the `dask` extra) and ships without type hints.
    try:
        distributed: Any = importlib.import_module("distributed")
    except ImportError:
        raise CommandError("--dask needs the distributed package: pip install 'vexmire[dask]'") from None
    timeout = DEFAULT_TIMEOUT if timeout is None else timeout
    _probe(distributed, address, timeout)
    try:
        client = distributed.Client(address, set_as_default=False, timeout=timeout)
    except (OSError, TimeoutError) as exc:
        raise CommandError(f"cannot reach the Dask scheduler at {one_line(address)}: {exc}") from None
    # A chunk lost with its worker is gathered again by the client, which says so as a warning
    # on stderr; the report comes out the same, so the command lets only the client's errors
    # through while it runs.
    client_log = logging.getLogger("distributed.client")
    level = client_log.level
    client_log.setLevel(max(level, logging.ERROR))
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
            try:
                result: list[Outcome] = future.result()
            except Exception as exc:  # a chunk failed on every worker it was tried on
                raise CommandError(f"the Dask cluster could not compare a chunk: {type(exc).__name__}: {exc}") from None
            got = submit_next()
            yield result + (got or [])
    except KeyboardInterrupt:
        # Ctrl-C: the command leaves at once; the connection drops with the process and the
        # scheduler forgets its chunks, so closing politely is not worth the wait.
        interrupted = True
        raise
    finally:
        client_log.setLevel(level)
        if not interrupted:
            client.close()
