"""The unit of work of `vexmire report`: a chunk of pairs judged at once.

`judge_chunk` takes names and PNG bytes and returns plain dicts and bytes, so the same function
runs on a local thread or on a Dask worker and gives the same answers. `local_outcomes` runs the
chunks on a background thread and hands their outcomes to the caller as they finish.
"""

from __future__ import annotations

import dataclasses
import os
import queue
import threading
from collections.abc import Iterable, Iterator, Mapping, Sequence
from typing import TypeAlias

import vexmire

from vexmire_tools.const import THUMB_HEIGHT, THUMB_WIDTH
from vexmire_tools.verdict import REPORT, Images, Json, Options, broken, judge_many, one_sided, to_json

#: (relative name, baseline PNG bytes or None when added, current PNG bytes or None when removed)
Item: TypeAlias = tuple[str, bytes | None, bytes | None]
#: (the pair's JSON fields with its name, its images: diff and thumbnails)
Outcome: TypeAlias = tuple[Json, Images]
#: A chunk read from the folders: the pairs to judge, and the outcomes of files that could not be read.
Chunk: TypeAlias = tuple[list[Item], list[Outcome]]


def grouping() -> bool:
    """Whether reports fingerprint changes and group them: VEXMIRE_GROUPS=0 turns it off, only so that
    bench/group_speed.py can time a report without it."""
    return os.environ.get("VEXMIRE_GROUPS", "1") != "0"


def _one_sided(name: str, data: bytes, opts: Options, added: bool) -> Outcome:
    side = "current" if added else "baseline"
    try:
        thumb = vexmire.thumbnail(data, THUMB_WIDTH, THUMB_HEIGHT)
    except ValueError as exc:
        return {"name": name, **to_json(broken(f"{side}: {exc}", opts))}, {}
    verdict = one_sided("added" if added else "removed", opts)
    return {"name": name, **to_json(verdict)}, {f"{side}_thumb": thumb}


def _valid_side(broken_side: str | None, baseline: bytes, current: bytes) -> Images:
    """The thumbnail of the side of a broken pair that can still be decoded."""
    for side, data in (("baseline", baseline), ("current", current)):
        if side != broken_side:
            try:
                return {f"{side}_thumb": vexmire.thumbnail(data, THUMB_WIDTH, THUMB_HEIGHT)}
            except ValueError:
                pass
    return {}


def judge_chunk(items: Sequence[Item], options: Mapping[str, object]) -> list[Outcome]:
    """Judge a chunk of pairs in one native call, in the order given.

    `options` is `Options.to_dict()`. Pairs present on one side only get a thumbnail of that
    side. A pair that cannot be decoded becomes an "error" outcome naming the side at fault.
    """
    opts = Options.from_dict(options)
    both = [i for i, (_, b, c) in enumerate(items) if b is not None and c is not None]
    want = REPORT if grouping() else dataclasses.replace(REPORT, fingerprints=False)
    judged = judge_many([(items[i][1] or b"", items[i][2] or b"") for i in both], opts, want)
    found = dict(zip(both, judged, strict=True))
    out: list[Outcome] = []
    for i, (name, baseline, current) in enumerate(items):
        if i in found:
            verdict, images = found[i]
            images.pop("plain_diff", None)  # the report shows the deciding difference image
            if verdict.plain_count == 0 and not verdict.size_mismatch:
                images.pop("baseline_thumb", None)  # one thumbnail shows both sides
            if verdict.status == "error":
                images = _valid_side(verdict.error_side, baseline or b"", current or b"")
            out.append(({"name": name, **to_json(verdict)}, images))
        elif baseline is None:
            out.append(_one_sided(name, current or b"", opts, added=True))
        else:
            out.append(_one_sided(name, baseline, opts, added=False))
    return out


def local_outcomes(chunks: Iterable[Chunk], options: Json) -> Iterator[list[Outcome]]:
    """Judge the chunks on a background thread, one at a time, and yield their outcomes.

    The calling thread only waits on a queue with a timeout, so Ctrl-C reaches it at once even
    while a native call is running; the worker is a daemon and does not hold up the exit.
    """
    results: queue.Queue[tuple[str, object]] = queue.Queue(maxsize=1)
    stop = threading.Event()

    def work() -> None:
        try:
            for items, unreadable in chunks:
                if stop.is_set():
                    return
                results.put(("chunk", unreadable + judge_chunk(items, options)))
            results.put(("done", None))
        except BaseException as exc:  # handed to the caller, who re-raises it
            results.put(("error", exc))

    threading.Thread(target=work, name="vexmire-report", daemon=True).start()
    try:
        while True:
            try:
                kind, value = results.get(timeout=0.1)
            except queue.Empty:
                continue
            if kind == "done":
                return
            if kind == "error":
                assert isinstance(value, BaseException)
                raise value
            assert isinstance(value, list)
            yield value
    finally:
        stop.set()
