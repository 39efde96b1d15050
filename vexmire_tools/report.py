"""`vexmire report`: compare two folders of PNG files and write a review report.

The report folder holds `index.html` (a static page that works from file://), `report.json`,
`junit.xml`, the difference images under `diff/`, copies of the compared files under
`baseline/` and `current/`, WebP thumbnails under `thumbs/`, and the marker that lets a later
run replace it. It is written into a temporary folder beside the target and swapped into place
at the end: a full disk, Ctrl-C, SIGTERM or SIGHUP leave the earlier report as it was and no
temporary folder.

Only regular files inside the compared folders are read (see `files`), the bytes compared are
the bytes copied into the report, and the pairs are judged in chunks that fit a memory budget.
"""

from __future__ import annotations

import base64
import contextlib
import ctypes
import errno
import importlib.resources
import json
import os
import secrets
import shutil
import signal
import sys
import tempfile
import threading
import time
import xml.etree.ElementTree as ET
from collections.abc import Generator, Iterable, Iterator, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any, Protocol, cast

from vexmire_tools import _native, files
from vexmire_tools.chunks import Outcome, Read, default_memory_budget, grouping, local_outcomes, plan_chunks, png_size
from vexmire_tools.const import (
    ACCEPTABLE,
    ACCEPTED_ONE_BY_ONE,
    ALWAYS_FAILING,
    EXIT_DIFFERS,
    EXIT_OK,
    STATUS_LABELS,
    STATUSES,
    CommandError,
    Status,
)
from vexmire_tools.verdict import Json, Options, from_json, junit_outcome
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
#: The statuses whose pairs are grouped by their change fingerprints.
GROUPED: tuple[Status, ...] = ("changed", "shifted")
# The file that marks a folder as a vexmire report, which a later run may replace.
MARKER = ".vexmire-report"
MARKER_FORMAT = "vexmire-report"
MARKER_VERSION = 1


@dataclass(frozen=True)
class Pairing:
    """The relative names present in each folder, with `/` separators, and the sub-folders of
    either that could not be listed (name with a trailing `/` -> why)."""

    baseline: frozenset[str]
    current: frozenset[str]
    unlisted: Mapping[str, str] = field(default_factory=dict[str, str])

    @property
    def names(self) -> list[str]:
        return sorted(self.baseline | self.current | set(self.unlisted))


def pair_up(baseline_dir: str, current_dir: str, skip: Sequence[str] = ()) -> Pairing:
    listings: list[files.Listing] = []
    for d in (baseline_dir, current_dir):
        if not os.path.isdir(d):
            raise CommandError(f"not a folder: {files.one_line(d)}")
        try:
            listings.append(files.list_pngs(d, skip, TEMP_PREFIX))
        except files.InputError as exc:
            raise CommandError(str(exc)) from None
    b, c = listings
    pairing = Pairing(frozenset(b.names), frozenset(c.names), {**c.unlisted, **b.unlisted})
    if not pairing.names:
        raise CommandError(f"no PNG files in {files.one_line(baseline_dir)} or {files.one_line(current_dir)}")
    return pairing


def read_pairs(names: Iterable[str], baseline_dir: str, current_dir: str, pairing: Pairing) -> Iterator[Read]:
    """Each pair's bytes as read from the folders, or why it cannot be read."""
    for name in names:
        if name in pairing.unlisted:
            yield Read(name, None, None, pairing.unlisted[name])
            continue
        sides: list[bytes | None] = []
        error = None
        for folder, present in ((baseline_dir, pairing.baseline), (current_dir, pairing.current)):
            data = None
            if name in present and error is None:
                try:
                    data = files.read_file(os.path.join(folder, *name.split("/")), within=folder)
                except files.InputError as exc:
                    error = str(exc)
            sides.append(data)
        yield Read(name, sides[0], sides[1], error)


def entry_name(name: str) -> Json:
    """The pair's name as report.json and the page show it: readable text, and the exact bytes
    (base64) when the name is not UTF-8."""
    if files.is_exact(name):
        return {"name": name}
    return {"name": files.readable(name), "name_bytes": base64.b64encode(os.fsencode(name)).decode("ascii")}


class _Writer:
    """Writes one pair's files into the report folder as its outcome arrives: the images made
    for it and the very bytes that were compared (never the files again, which may have changed
    or been swapped for a link since)."""

    def __init__(self, root: str) -> None:
        self.root = root

    def _put(self, kind: str, name: str, data: bytes) -> str:
        rel = f"{IMAGE_DIRS[kind]}/{files.artifact_name(name)}" + (".webp" if kind.endswith("_thumb") else "")
        path = os.path.join(self.root, *rel.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return rel

    def write(self, fields: Json, images: dict[str, bytes],
              sources: tuple[bytes | None, bytes | None]) -> dict[str, str]:
        """Writes the images and the compared bytes; sets `fields["sha256"]` to the SHA-256 of each
        side (None for a side without one), which approvals are checked against."""
        name = str(fields["name"])
        written = {kind: self._put(kind, name, data) for kind, data in images.items()}
        sha256: dict[str, str | None] = {"baseline": None, "current": None}
        for kind, data in zip(("baseline", "current"), sources, strict=True):
            if data is not None:
                written[kind] = self._put(kind, name, data)
                sha256[kind] = files.sha256_bytes(data)
        fields["sha256"] = sha256
        return written


def _sort_key(pair: Json) -> tuple[int, str]:
    return STATUSES.index(str(pair["status"])), str(pair["name"])


def junit_xml(pairs: Sequence[Json], options: Options, classname: str = "vexmire.report",
              cases: Mapping[str, Json] | None = None) -> bytes:
    """One test case per pair: a failing pair is a failure, a broken file an error. A pair's own
    "options" are used when present, and its entry in `cases` ({classname, file, time,
    attachments}); attachments become `[[ATTACHMENT|path]]` lines, which Jenkins and GitLab show
    inline."""
    def opts(p: Json) -> Options:
        own = p.get("options")
        return Options.from_dict(cast(dict[str, object], own)) if isinstance(own, dict) else options

    outcomes = {str(p["name"]): junit_outcome(from_json(p, opts(p))) for p in pairs}
    failures = sum(1 for o in outcomes.values() if o is not None and o[0] == "failure")
    errors = sum(1 for o in outcomes.values() if o is not None and o[0] == "error")
    suites = ET.Element("testsuites", tests=str(len(pairs)), failures=str(failures), errors=str(errors))
    suite = ET.SubElement(suites, "testsuite", name="vexmire", tests=str(len(pairs)),
                          failures=str(failures), errors=str(errors), skipped="0")
    for p in pairs:
        extra: Json = dict((cases or {}).get(str(p["name"]), {}))
        case = ET.SubElement(suite, "testcase", classname=files.xml_text(str(extra.get("classname", classname))),
                             name=files.xml_text(str(p["name"])),
                             time=f"{float(cast(float, extra.get('time') or 0.0)):.3f}")
        if "file" in extra:
            case.set("file", files.xml_text(str(extra["file"])))
        outcome = outcomes[str(p["name"])]
        if outcome is not None:
            kind, message = outcome
            ET.SubElement(case, kind, message=files.xml_text(message), type=str(p["status"]))
        attachments = [str(a) for a in cast(list[object], extra.get("attachments") or [])]
        if attachments:
            ET.SubElement(case, "system-out").text = files.xml_text(
                "".join(f"[[ATTACHMENT|{a}]]\n" for a in attachments))
    ET.indent(suites)
    text: bytes = ET.tostring(suites, encoding="utf-8", xml_declaration=True)
    return text + b"\n"


def change_fingerprint(pair: Mapping[str, object]) -> str | None:
    """A pair's change fingerprint: the distinct fingerprints of its change regions, sorted and joined
    by "+". None for a pair without regions, with a region that has no fingerprint, or whose list
    of regions was cut short (the regions left out are unknown)."""
    regions = cast(Sequence[Mapping[str, object]], pair.get("regions") or ())
    total = cast(int, pair.get("total_regions") or len(regions))
    words = {r.get("fingerprint") for r in regions}
    if not regions or total > len(regions) or None in words:
        return None
    return "+".join(sorted(cast(set[str], words)))


def group_pairs(pairs: Sequence[Json]) -> list[Json]:
    """The groups of pairs that show the same change: two or more pairs of one status in GROUPED
    with one change fingerprint. Sets each pair's "group" to the id of its group, or None.

    Returns the groups, largest first (then by their first member's name), each
    `{id, fingerprint, status, size, members, regions}`: `members` are the pair names in name order,
    `regions` those of the first member. Each pair needs `name`, `status`, `regions` (with their
    `fingerprint`) and `total_regions`, as `to_json` writes them; the plugin's run report groups its
    snapshots with this too.
    """
    found: dict[tuple[str, str], list[Json]] = {}
    for p in pairs:
        p["group"] = None
        fingerprint = change_fingerprint(p) if p.get("status") in GROUPED else None
        if fingerprint is not None:
            found.setdefault((str(p["status"]), fingerprint), []).append(p)
    sets = sorted((sorted(members, key=lambda p: str(p["name"])) for members in found.values()
                   if len(members) >= 2), key=lambda m: (-len(m), str(m[0]["name"])))
    groups: list[Json] = []
    for n, members in enumerate(sets, 1):
        gid = f"g{n}"
        for p in members:
            p["group"] = gid
        first = members[0]
        groups.append({"id": gid, "fingerprint": change_fingerprint(first), "status": first["status"],
                       "size": len(members), "members": [str(p["name"]) for p in members],
                       "regions": first.get("regions", [])})
    return groups


def group_entries(pairs: Sequence[Json], page_pairs: Sequence[Json]) -> list[Json]:
    """Groups report.json's `pairs` as `group_pairs` does, unless grouping is off (then no pair has
    a group), and gives each of `page_pairs` (the page's copies, by name) the group of its pair."""
    if grouping():
        groups = group_pairs(pairs)
    else:
        groups = []
        for p in pairs:
            p["group"] = None
    group_of = {str(p["name"]): p["group"] for p in pairs}
    for p in page_pairs:
        p["group"] = group_of.get(str(p["name"]))
    return groups


def index_html(page: Json) -> str:
    """The review page: its HTML, script and style inlined, with the pairs embedded as JSON (no
    fetch, so it works from file://)."""
    folder = importlib.resources.files("vexmire_tools").joinpath("page")

    def source(name: str) -> str:
        return folder.joinpath(name).read_text("utf-8")

    data = json.dumps(page, separators=(",", ":")).replace("<", "\\u003c")
    # </script> cannot occur in the sources' own text; the data escapes every "<".
    return (source("report.html")
            .replace("/*VEXMIRE_CSS*/", source("report.css"))
            .replace("/*VEXMIRE_JS*/", source("report.js"))
            .replace("/*VEXMIRE_REPORT_DATA*/null", data))


def page_head(baseline_dir: str, current_dir: str, out: str, opts: Options,
              summary: dict[str, int]) -> Json:
    """What the page and report.json say about the run; the folders relative to the report."""
    return {
        "baseline_dir": files.readable(os.path.relpath(os.path.abspath(baseline_dir), out)),
        "current_dir": files.readable(os.path.relpath(os.path.abspath(current_dir), out)),
        "options": opts.to_dict(),
        "summary": summary,
    }


def _is_marked(folder: str) -> bool:
    """True when `folder` holds the marker vexmire writes into each of its reports."""
    try:
        marker = json.loads(files.read_file(os.path.join(folder, MARKER), within=folder, limit=4096))
    except (files.InputError, ValueError):
        return False
    if not isinstance(marker, dict):
        return False
    fields = cast(dict[str, object], marker)
    return fields.get("format") == MARKER_FORMAT and isinstance(fields.get("version"), int)


def check_out(out: str, inputs: Sequence[str]) -> None:
    """Refuse a report folder that is or holds a compared folder, or that exists and is neither
    empty nor marked as a vexmire report."""
    real = os.path.realpath(out)
    for d in inputs:
        found = os.path.realpath(d)
        if found == real or found.startswith(real.rstrip(os.sep) + os.sep):
            raise CommandError(f"refusing to write the report to {files.one_line(out)}: "
                               f"it is or holds {files.one_line(d)}, a compared folder")
    if not os.path.lexists(out):
        return
    if os.path.islink(out) or not os.path.isdir(out) or (os.listdir(out) and not _is_marked(out)):
        raise CommandError(f"refusing to replace {files.one_line(out)}: it exists and is not a vexmire report")


def _exchange(a: str, b: str) -> bool:
    """Swap two paths in one step (Linux's renameat2); False where the system cannot."""
    try:
        swap = ctypes.CDLL(None, use_errno=True).renameat2
    except (OSError, AttributeError):
        return False
    swap.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint]
    at_fdcwd, rename_exchange = -100, 2
    if swap(at_fdcwd, os.fsencode(a), at_fdcwd, os.fsencode(b), rename_exchange) == 0:
        return True
    err = ctypes.get_errno()
    if err in (errno.EINVAL, errno.ENOSYS, errno.EOPNOTSUPP):
        return False
    raise OSError(err, os.strerror(err), b)


def _publish(tmp: str, out: str) -> None:
    """Put the finished report in place; `out` always holds the old report or the new one."""
    if not os.path.lexists(out):
        os.rename(tmp, out)
    elif _exchange(tmp, out):
        shutil.rmtree(tmp)  # now the old report
    else:
        old = tempfile.mkdtemp(prefix=TEMP_PREFIX + "old-", dir=os.path.dirname(out))
        os.rename(out, os.path.join(old, "report"))
        os.rename(tmp, out)
        shutil.rmtree(old)


class Stopped(KeyboardInterrupt):
    """SIGINT, SIGTERM or SIGHUP arrived; the command leaves with 128 + `signum`."""

    def __init__(self, signum: int) -> None:
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


class _Signals:
    """Turns SIGINT, SIGTERM and SIGHUP into `Stopped` in the main thread, except inside
    `deferred()` blocks (putting the report in place, cleaning up), at whose end it is raised."""

    HANDLED = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

    def __init__(self) -> None:
        self.depth = 0
        self.pending: int | None = None

    def _handle(self, signum: int, frame: object) -> None:
        if self.depth:
            self.pending = self.pending or signum
            return
        raise Stopped(signum)

    @contextlib.contextmanager
    def installed(self) -> Generator[_Signals]:
        previous: dict[int, Any] = {}
        if threading.current_thread() is threading.main_thread():
            for sig in self.HANDLED:
                # leave alone a signal that is ignored (nohup) or handled by someone else
                if signal.getsignal(sig) in (signal.SIG_DFL, signal.default_int_handler):
                    previous[sig] = signal.signal(sig, self._handle)
        try:
            yield self
        finally:
            for signum, handler in previous.items():
                signal.signal(signum, handler)

    @contextlib.contextmanager
    def deferred(self) -> Generator[None]:
        self.depth += 1
        try:
            yield
        finally:
            self.depth -= 1
        if not self.depth and self.pending is not None:
            signum, self.pending = self.pending, None
            raise Stopped(signum)


@contextlib.contextmanager
def _writing(out: str) -> Generator[None]:
    """A failed write (a full disk, a lost mount) is one line naming the report."""
    try:
        yield
    except OSError as exc:
        raise CommandError(f"cannot write the report to {files.one_line(out)}: {exc.strerror or exc}") from None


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
        jobs: int | None = None, chunk_size: int = 16, dask_address: str | None = None,
        memory_budget: int | None = None, dask_timeout: float | None = None) -> int:
    """Compare the folders, write the report to `out` and return the exit status.

    Locally, `jobs` caps the pool's threads for the run (the cap is lifted again after it)."""
    local_cap = jobs is not None and dask_address is None
    before = _native.pool_size()
    if local_cap:
        _native.limit_pool(jobs or 0)
    try:
        with _Signals().installed() as signals:
            return _run(signals, baseline_dir, current_dir, os.path.abspath(out), opts, jobs=jobs,
                        chunk_size=chunk_size, dask_address=dask_address,
                        memory_budget=memory_budget or default_memory_budget(), dask_timeout=dask_timeout)
    finally:
        if local_cap:
            _native.limit_pool(before)


def _run(signals: _Signals, baseline_dir: str, current_dir: str, out: str, opts: Options, *,
         jobs: int | None, chunk_size: int, dask_address: str | None, memory_budget: int,
         dask_timeout: float | None) -> int:
    pairing = pair_up(baseline_dir, current_dir, skip=[out])
    check_out(out, [baseline_dir, current_dir])
    parent = os.path.dirname(out)
    tmp: str | None = None
    stream: Generator[list[Outcome]] | None = None
    try:
        with _writing(out), signals.deferred():
            os.makedirs(parent, exist_ok=True)
            tmp = tempfile.mkdtemp(prefix=TEMP_PREFIX, dir=parent)
        names = pairing.names
        # the bytes compared, kept until their pair's outcome is written into the report
        sources: dict[str, tuple[bytes | None, bytes | None]] = {}

        def kept(reads: Iterable[Read]) -> Iterator[Read]:
            for r in reads:
                sources[r.name] = (r.baseline, r.current)
                yield r

        reads = kept(read_pairs(names, baseline_dir, current_dir, pairing))
        chunks = plan_chunks(reads, opts, memory_budget, chunk_size)
        options = opts.to_dict()
        if dask_address is not None:
            from vexmire_tools import dask

            stream = dask.outcomes(dask_address, chunks, options, jobs, timeout=dask_timeout)
        else:
            stream = local_outcomes(chunks, options)
        writer = _Writer(tmp)
        bar = _progress(len(names))
        pairs: list[Json] = []
        page_pairs: list[Json] = []
        classname = os.path.basename(out)
        cases: dict[str, Json] = {}
        started = time.perf_counter()
        for outcomes in stream:
            now = time.perf_counter()
            each, started = (now - started) / max(len(outcomes), 1), now
            for fields, images in outcomes:
                name = str(fields["name"])
                with _writing(out):
                    written = writer.write(fields, images, sources.pop(name, (None, None)))
                entry = {**fields, **entry_name(name)}
                cases[str(entry["name"])] = {
                    "classname": classname, "time": each,
                    "file": written.get("current", written.get("baseline", "")),
                    "attachments": [written["diff"]] if "diff" in written and fields["status"] != "unchanged" else []}
                pairs.append(entry)
                diff_size = png_size(images["diff"]) if "diff" in images else None
                page_pairs.append({**entry, "files": written, "diff_size": diff_size})
            if bar is not None:
                bar.update(len(outcomes))
        if bar is not None:
            bar.close()
        pairs.sort(key=lambda p: str(p["name"]))
        page_pairs.sort(key=_sort_key)
        groups = group_entries(pairs, page_pairs)
        summary: dict[str, int] = {s: sum(1 for p in pairs if p["status"] == s) for s in STATUSES}
        failing = failing_statuses(opts)
        head = {"report_id": secrets.token_hex(16), **page_head(baseline_dir, current_dir, out, opts, summary)}
        page: Json = {**head, "statuses": list(STATUSES), "labels": STATUS_LABELS,
                      "failing": sorted(failing, key=STATUSES.index),
                      "accept": {"statuses": list(ACCEPTABLE), "one_by_one": sorted(ACCEPTED_ONE_BY_ONE)},
                      "groups": groups, "pairs": page_pairs}
        with _writing(out):
            _write(tmp, "report.json", (json.dumps({**head, "groups": groups, "pairs": pairs}, indent=1) + "\n").encode())
            _write(tmp, "junit.xml", junit_xml(pairs, opts, classname, cases))
            _write(tmp, "index.html", index_html(page).encode("utf-8"))
            _write(tmp, MARKER, (json.dumps({"format": MARKER_FORMAT, "version": MARKER_VERSION}) + "\n").encode())
            os.chmod(tmp, 0o777 & ~files.umask())
            with signals.deferred():
                _publish(tmp, out)
    except BaseException as exc:
        if stream is not None and not isinstance(exc, KeyboardInterrupt):
            stream.close()  # Ctrl-C leaves at once instead
        if tmp is not None:
            with signals.deferred():
                shutil.rmtree(tmp, ignore_errors=True)
        raise
    from vexmire_tools import ci

    ci.github("vexmire report", [ci.Failure(str(p["name"]), os.path.relpath(os.path.join(current_dir, str(p["name"])))
                                            if p["status"] != "removed" else
                                            os.path.relpath(os.path.join(baseline_dir, str(p["name"]))),
                                            str(p["status"]), cast(int | None, p.get("count")),
                                            str(p.get("error") or p["status"]))
                                 for p in pairs if p["status"] in failing])
    shown = {s: n for s, n in summary.items() if n}
    print(f"{len(pairs)} pairs: " + ", ".join(f"{n} {s}" for s, n in shown.items())
          + f"; report: {files.one_line(os.path.join(out, 'index.html'))}")
    return EXIT_DIFFERS if any(summary[s] for s in failing) else EXIT_OK


def failing_statuses(opts: Options) -> frozenset[Status]:
    """The statuses that fail the run: "shifted" too unless shifts are absorbed."""
    shifted: frozenset[Status] = frozenset() if opts.shifts == "absorb" else frozenset({"shifted"})
    return ALWAYS_FAILING | shifted


def _write(folder: str, name: str, data: bytes) -> None:
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# The pytest plugin's run report (`runreport`) is written with these same functions.
Writer = _Writer
sort_key = _sort_key
publish = _publish
