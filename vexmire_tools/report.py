"""`vexmire report`: compare two folders of PNG files and write a review report.

The report folder holds `index.html` (a static page that works from file://), `report.json`,
`junit.xml`, the difference images under `diff/`, copies of the compared files under
`baseline/` and `current/`, and WebP thumbnails under `thumbs/`. It is written into a
temporary folder beside the target and renamed into place at the end, so an interrupted run
leaves no half-written report.
"""

from __future__ import annotations

import importlib.resources
import json
import os
import queue
import shutil
import sys
import tempfile
import threading
import xml.etree.ElementTree as ET
from collections.abc import Iterable, Iterator, Sequence
from dataclasses import dataclass
from typing import Protocol, cast

from vexmire_tools.cli import EXIT_DIFFERS, EXIT_OK, CommandError
from vexmire_tools.verdict import STATUSES, Item, Json, Options, Outcome, compare_chunk, empty_fields, png_size

FAILING = frozenset({"changed", "added", "removed", "error"})
# Where each kind of image goes in the report folder, relative to it.
IMAGE_DIRS = {
    "baseline": "baseline",
    "current": "current",
    "diff": "diff",
    "baseline_thumb": "thumbs/baseline",
    "current_thumb": "thumbs/current",
    "diff_thumb": "thumbs/diff",
}
TEMP_PREFIX = ".vexmire-report-"


@dataclass(frozen=True)
class Pairing:
    """The relative names present in each folder, with `/` separators."""

    baseline: frozenset[str]
    current: frozenset[str]

    @property
    def names(self) -> list[str]:
        return sorted(self.baseline | self.current)


def png_names(root: str, skip: Sequence[str] = ()) -> frozenset[str]:
    """Relative paths of the PNG files under `root`, recursively, leaving out the `skip` folders."""
    skipped = {os.path.realpath(s) for s in skip}
    names: set[str] = set()
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if not d.startswith(TEMP_PREFIX)
                   and os.path.realpath(os.path.join(folder, d)) not in skipped]
        rel = os.path.relpath(folder, root)
        for f in files:
            if f.lower().endswith(".png"):
                path = f if rel == "." else os.path.join(rel, f)
                names.add(path.replace(os.sep, "/"))
    return frozenset(names)


def pair_up(baseline_dir: str, current_dir: str, skip: Sequence[str] = ()) -> Pairing:
    for d in (baseline_dir, current_dir):
        if not os.path.isdir(d):
            raise CommandError(f"not a folder: {d}")
    return Pairing(png_names(baseline_dir, skip), png_names(current_dir, skip))


def _read(path: str) -> bytes:
    with open(path, "rb") as f:
        return f.read()


def read_chunk(names: Sequence[str], baseline_dir: str, current_dir: str,
               pairing: Pairing) -> tuple[list[Item], list[Outcome]]:
    """The chunk's PNG bytes, and an "error" outcome for each file that cannot be read."""
    items: list[Item] = []
    unreadable: list[Outcome] = []
    for name in names:
        try:
            b = _read(os.path.join(baseline_dir, name)) if name in pairing.baseline else None
            c = _read(os.path.join(current_dir, name)) if name in pairing.current else None
        except OSError as exc:
            error = f"cannot read {exc.filename}: {exc.strerror}"
            unreadable.append(({"name": name, "status": "error", **empty_fields(), "error": error}, {}))
            continue
        items.append((name, b, c))
    return items, unreadable


def chunked(names: Sequence[str], size: int) -> Iterator[Sequence[str]]:
    for start in range(0, len(names), size):
        yield names[start:start + size]


ChunkSource = Iterable[tuple[list[Item], list[Outcome]]]


def local_outcomes(chunks: ChunkSource, options: Json, jobs: int) -> Iterator[list[Outcome]]:
    """Compare the chunks on a background thread, one at a time, and yield their outcomes.

    The calling thread only waits on a queue with a timeout, so Ctrl-C reaches it at once even
    while a batch call is running; the worker is a daemon and does not hold up the exit.
    """
    results: queue.Queue[tuple[str, object]] = queue.Queue(maxsize=1)
    stop = threading.Event()

    def work() -> None:
        try:
            for items, unreadable in chunks:
                if stop.is_set():
                    return
                results.put(("chunk", unreadable + compare_chunk(items, options, jobs)))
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


class _Writer:
    """Writes one pair's files into the report folder as its outcome arrives."""

    def __init__(self, root: str, baseline_dir: str, current_dir: str) -> None:
        self.root = root
        self.sources = {"baseline": baseline_dir, "current": current_dir}

    def _path(self, kind: str, name: str) -> str:
        rel = f"{IMAGE_DIRS[kind]}/{name}" + (".webp" if kind.endswith("_thumb") else "")
        path = os.path.join(self.root, *rel.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        return rel

    def write(self, fields: Json, images: dict[str, bytes]) -> dict[str, str]:
        name = str(fields["name"])
        files: dict[str, str] = {}
        for kind, data in images.items():
            rel = self._path(kind, name)
            with open(os.path.join(self.root, *rel.split("/")), "wb") as f:
                f.write(data)
            files[kind] = rel
        for kind, folder in self.sources.items():
            source = os.path.join(folder, *name.split("/"))
            if not os.path.isfile(source):
                continue
            rel = self._path(kind, name)
            # a copy, not a link: a file rewritten in place later must not change the report
            try:
                shutil.copyfile(source, os.path.join(self.root, *rel.split("/")))
            except OSError:
                continue
            files[kind] = rel
        return files


def _sort_key(pair: Json) -> tuple[int, str]:
    return STATUSES.index(str(pair["status"])), str(pair["name"])


def junit_xml(pairs: Sequence[Json]) -> bytes:
    """One test case per pair: changed, added and removed fail; a broken file is an error."""
    failures = sum(1 for p in pairs if p["status"] in ("changed", "added", "removed"))
    errors = sum(1 for p in pairs if p["status"] == "error")
    suites = ET.Element("testsuites", tests=str(len(pairs)), failures=str(failures), errors=str(errors))
    suite = ET.SubElement(suites, "testsuite", name="vexmire", tests=str(len(pairs)),
                          failures=str(failures), errors=str(errors), skipped="0")
    for p in pairs:
        case = ET.SubElement(suite, "testcase", classname="vexmire.report", name=str(p["name"]))
        status = p["status"]
        if status == "changed":
            message = f"{p['diff_count']} differing pixels"
            alignment = p.get("alignment")
            if isinstance(alignment, dict) and alignment["aligned"]:
                message += f", {alignment['residual_count']} after row alignment"
            clusters = cast(list[object], p["clusters"])
            message += f"; {len(clusters)} change regions" + ("; sizes differ" if p["size_mismatch"] else "")
            ET.SubElement(case, "failure", message=message, type="changed")
        elif status in ("added", "removed"):
            ET.SubElement(case, "failure", message=f"only in the {'current' if status == 'added' else 'baseline'} folder",
                          type=str(status))
        elif status == "error":
            ET.SubElement(case, "error", message=str(p.get("error", "")), type="error")
    ET.indent(suites)
    text: bytes = ET.tostring(suites, encoding="utf-8", xml_declaration=True)
    return text + b"\n"


def index_html(page: Json) -> str:
    """The review page: the template with the pairs embedded as JSON (no fetch, works from file://)."""
    template = importlib.resources.files("vexmire_tools").joinpath("report.html").read_text("utf-8")
    data = json.dumps(page, separators=(",", ":")).replace("<", "\\u003c")
    return template.replace("/*VEXMIRE_REPORT_DATA*/null", data)


def _check_out(out: str) -> None:
    if not os.path.exists(out):
        return
    if not os.path.isdir(out) or (os.listdir(out) and not os.path.isfile(os.path.join(out, "report.json"))):
        raise CommandError(f"refusing to replace {out}: it exists and is not a vexmire report")


def _publish(tmp: str, out: str) -> None:
    """Put the finished report in place: the old one (if any) moves aside, then goes."""
    old = None
    if os.path.exists(out):
        old = tempfile.mkdtemp(prefix=TEMP_PREFIX + "old-", dir=os.path.dirname(out))
        os.rename(out, os.path.join(old, "report"))
    os.rename(tmp, out)
    if old is not None:
        shutil.rmtree(old, ignore_errors=True)


class _Progress(Protocol):
    def update(self, n: float | None = 1) -> bool | None: ...

    def close(self) -> None: ...


def _progress(total: int) -> _Progress | None:
    """A progress bar on stderr when it is a terminal; None otherwise or without tqdm."""
    if not sys.stderr.isatty():
        return None
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm(total=total, unit="pair", file=sys.stderr, dynamic_ncols=True, leave=False)


def run(baseline_dir: str, current_dir: str, out: str, opts: Options, *,
        jobs: int | None = None, chunk_size: int = 16, dask_address: str | None = None) -> int:
    """Compare the folders, write the report to `out` and return the exit status."""
    out = os.path.abspath(out)
    pairing = pair_up(baseline_dir, current_dir, skip=[out])
    _check_out(out)
    parent = os.path.dirname(out)
    try:
        os.makedirs(parent, exist_ok=True)
        tmp = tempfile.mkdtemp(prefix=TEMP_PREFIX, dir=parent)
    except OSError as exc:
        raise CommandError(f"cannot write the report to {out}: {exc.strerror or exc}") from None
    try:
        names = pairing.names
        chunks = (read_chunk(c, baseline_dir, current_dir, pairing) for c in chunked(names, chunk_size))
        options = opts.to_dict()
        if dask_address is not None:
            from vexmire_tools import dask

            stream = dask.outcomes(dask_address, chunks, options, jobs)
        else:
            stream = local_outcomes(chunks, options, jobs or os.cpu_count() or 1)
        writer = _Writer(tmp, baseline_dir, current_dir)
        bar = _progress(len(names))
        pairs: list[Json] = []
        page_pairs: list[Json] = []
        for outcomes in stream:
            for fields, images in outcomes:
                files = writer.write(fields, images)
                diff_size = png_size(images["diff"]) if "diff" in images else None
                pairs.append(fields)
                page_pairs.append({**fields, "files": files, "diff_size": diff_size})
            if bar is not None:
                bar.update(len(outcomes))
        if bar is not None:
            bar.close()
        pairs.sort(key=lambda p: str(p["name"]))
        page_pairs.sort(key=_sort_key)
        summary = {s: sum(1 for p in pairs if p["status"] == s) for s in STATUSES}
        head: Json = {
            "baseline_dir": os.path.abspath(baseline_dir),
            "current_dir": os.path.abspath(current_dir),
            "options": options,
            "summary": summary,
        }
        with open(os.path.join(tmp, "report.json"), "w", encoding="utf-8") as f:
            json.dump({**head, "pairs": pairs}, f, indent=1)
            f.write("\n")
        with open(os.path.join(tmp, "junit.xml"), "wb") as fb:
            fb.write(junit_xml(pairs))
        with open(os.path.join(tmp, "index.html"), "w", encoding="utf-8") as f:
            f.write(index_html({**head, "pairs": page_pairs}))
        os.chmod(tmp, 0o777 & ~_umask())
        _publish(tmp, out)
    except BaseException:
        shutil.rmtree(tmp, ignore_errors=True)
        raise
    shown = {s: n for s, n in summary.items() if n}
    print(f"{len(pairs)} pairs: " + ", ".join(f"{n} {s}" for s, n in shown.items())
          + f"; report: {os.path.join(out, 'index.html')}")
    return EXIT_DIFFERS if any(summary[s] for s in FAILING) else EXIT_OK


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask
