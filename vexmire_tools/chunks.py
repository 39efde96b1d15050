"""The unit of work of `vexmire report`: a chunk of pairs judged at once.

`judge_chunk` takes names and PNG bytes and returns plain dicts and bytes, so the same function
runs on a local thread or on a Dask worker and gives the same answers. `plan_chunks` forms the
chunks so that the pairs of one chunk, decoded at once, fit the memory budget.
`local_outcomes` runs the chunks on a background thread and hands their outcomes to the caller
as they finish.
"""

from __future__ import annotations

import os
import queue
import threading
from collections.abc import Generator, Iterable, Iterator, Mapping, Sequence
from dataclasses import dataclass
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
    want = REPORT if grouping() else REPORT.replace(fingerprints=False)
    judged = judge_many([(items[i][1] or b"", items[i][2] or b"") for i in both], opts, want)
    found = dict(zip(both, judged, strict=True))
    out: list[Outcome] = []
    for i, (name, baseline, current) in enumerate(items):
        if i in found:
            verdict, images = found[i]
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


@dataclass(frozen=True)
class Read:
    """One pair as read from the folders: its bytes (None for a side without the file), or why
    it cannot be compared."""

    name: str
    baseline: bytes | None
    current: bytes | None
    error: str | None = None


# Bytes per canvas pixel that comparing a pair needs beside its two decoded images: the
# difference image and its encoder's rows, the masks and labels of the regions, the SSIM and
# row-alignment buffers, and the thumbnails' resampling.
WORK_BYTES_PER_PIXEL = 16
# Bytes per pixel of one decoded side: RGBA, and the decoder's own rows at up to 16 bits.
DECODED_BYTES_PER_PIXEL = 12


def png_size(data: bytes | None) -> tuple[int, int] | None:
    """Width and height from a PNG's header, or None when it has no PNG header."""
    if data is None or len(data) < 24 or data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        return None
    return int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")


def pair_cost(baseline: bytes | None, current: bytes | None) -> int:
    """About the most memory comparing the pair takes, from the sizes in the PNG headers: each
    side decoded, and the working buffers on the canvas. A side without a PNG header fails at
    its signature and costs nothing."""
    sizes = [s for s in (png_size(baseline), png_size(current)) if s is not None]
    if not sizes:
        return 0
    decoded = sum(w * h for w, h in sizes) * DECODED_BYTES_PER_PIXEL
    canvas = max(w for w, _ in sizes) * max(h for _, h in sizes)
    work = canvas * WORK_BYTES_PER_PIXEL if baseline is not None and current is not None else 0
    return decoded + work + sum(len(d) for d in (baseline, current) if d is not None)


def _mib(n: int) -> str:
    return f"{(n + (1 << 20) - 1) >> 20} MiB"


def plan_chunks(pairs: Iterable[Read], options: Options, budget: int, size: int) -> Iterator[Chunk]:
    """Group the pairs into chunks of at most `size` pairs whose costs add up to at most
    `budget` bytes, in the order given. A pair that cannot fit the budget even alone is held
    back as an "error" pair saying so; pairs that could not be read become "error" pairs."""
    items: list[Item] = []
    failed: list[Outcome] = []
    used = 0
    for pair in pairs:
        if pair.error is not None:
            failed.append(({"name": pair.name, **to_json(broken(pair.error, options))}, {}))
            continue
        cost = pair_cost(pair.baseline, pair.current)
        if cost > budget:
            error = (f"comparing it needs about {_mib(cost)}, more than the memory budget of "
                     f"{_mib(budget)} (--memory-budget)")
            failed.append(({"name": pair.name, **to_json(broken(error, options))}, {}))
            continue
        if items and (len(items) == size or used + cost > budget):
            yield items, failed
            items, failed, used = [], [], 0
        items.append((pair.name, pair.baseline, pair.current))
        used += cost
    if items or failed:
        yield items, failed


def machine_memory() -> int | None:
    """The memory this process may use: the machine's, or its control group's limit if lower."""
    try:
        total = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (ValueError, OSError):
        return None
    try:
        with open("/sys/fs/cgroup/memory.max") as f:
            limit = f.read().strip()
        if limit.isdigit():
            total = min(total, int(limit))
    except OSError:
        pass
    return total


#: The budget when the machine's memory cannot be found.
FALLBACK_BUDGET = 2 << 30


def default_memory_budget() -> int:
    """Half the memory this process may use: room for the rest of the machine and for the
    files read ahead and the images on their way to the report."""
    total = machine_memory()
    return FALLBACK_BUDGET if total is None else total // 2


def local_outcomes(chunks: Iterable[Chunk], options: Json) -> Generator[list[Outcome]]:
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

    worker = threading.Thread(target=work, name="vexmire-report", daemon=True)
    worker.start()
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
    except GeneratorExit:
        # Closed by a caller that failed (not interrupted): let the batch under way finish, so
        # that no thread is inside a native call when the interpreter exits.
        stop.set()
        while worker.is_alive():
            try:
                results.get(timeout=0.1)
            except queue.Empty:
                pass
        raise
    finally:
        stop.set()
