"""`vexmire report`: compare two folders of PNG files and write a review report.

The report folder holds `index.html` (a static page that works from file://), `report.json`,
`junit.xml`, the difference images under `diff/`, copies of the compared files under
`baseline/` and `current/`, and WebP thumbnails under `thumbs/`. It is written into a
temporary folder beside the target and renamed into place at the end, so an interrupted run
leaves no half-written report.
"""

from __future__ import annotations

import hashlib
import importlib.resources
import json
import os
import secrets
import shutil
import sys
import tempfile
import xml.etree.ElementTree as ET
from collections.abc import Iterator, Mapping, Sequence
from dataclasses import dataclass
from typing import Protocol, cast

from vexmire_tools import _native
from vexmire_tools.chunks import Chunk, Item, Outcome, grouping, local_outcomes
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
from vexmire_tools.verdict import Json, Options, broken, from_json, junit_outcome, to_json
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
    pairing = Pairing(png_names(baseline_dir, skip), png_names(current_dir, skip))
    if not pairing.baseline and not pairing.current:
        raise CommandError(f"no PNG files in {baseline_dir} or {current_dir}")
    return pairing


def _read(path: str) -> bytes:
    with open(path, "rb") as f:
        return f.read()


def read_chunk(names: Sequence[str], baseline_dir: str, current_dir: str,
               pairing: Pairing, options: Options) -> Chunk:
    """The chunk's PNG bytes, and an "error" outcome for each file that cannot be read."""
    items: list[Item] = []
    unreadable: list[Outcome] = []
    for name in names:
        try:
            b = _read(os.path.join(baseline_dir, name)) if name in pairing.baseline else None
            c = _read(os.path.join(current_dir, name)) if name in pairing.current else None
        except OSError as exc:
            error = f"cannot read {exc.filename}: {exc.strerror}"
            unreadable.append(({"name": name, **to_json(broken(error, options))}, {}))
            continue
        items.append((name, b, c))
    return items, unreadable


def chunked(names: Sequence[str], size: int) -> Iterator[Sequence[str]]:
    for start in range(0, len(names), size):
        yield names[start:start + size]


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
        """Writes the images and copies the compared files; sets `fields["sha256"]` to the SHA-256 of
        each side's copy (None for a side without one), which approvals are checked against."""
        name = str(fields["name"])
        files: dict[str, str] = {}
        sha256: dict[str, str | None] = {"baseline": None, "current": None}
        fields["sha256"] = sha256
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
                data = _read(source)
                with open(os.path.join(self.root, *rel.split("/")), "wb") as f:
                    f.write(data)
            except OSError:
                continue
            files[kind] = rel
            sha256[kind] = hashlib.sha256(data).hexdigest()
        return files


def _sort_key(pair: Json) -> tuple[int, str]:
    return STATUSES.index(str(pair["status"])), str(pair["name"])


def junit_xml(pairs: Sequence[Json], options: Options) -> bytes:
    """One test case per pair: a failing pair is a failure, a broken file an error."""
    outcomes = {str(p["name"]): junit_outcome(from_json(p, options)) for p in pairs}
    failures = sum(1 for o in outcomes.values() if o is not None and o[0] == "failure")
    errors = sum(1 for o in outcomes.values() if o is not None and o[0] == "error")
    suites = ET.Element("testsuites", tests=str(len(pairs)), failures=str(failures), errors=str(errors))
    suite = ET.SubElement(suites, "testsuite", name="vexmire", tests=str(len(pairs)),
                          failures=str(failures), errors=str(errors), skipped="0")
    for p in pairs:
        case = ET.SubElement(suite, "testcase", classname="vexmire.report", name=str(p["name"]))
        outcome = outcomes[str(p["name"])]
        if outcome is not None:
            kind, message = outcome
            ET.SubElement(case, kind, message=message, type=str(p["status"]))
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
        "baseline_dir": os.path.relpath(os.path.abspath(baseline_dir), out),
        "current_dir": os.path.relpath(os.path.abspath(current_dir), out),
        "options": opts.to_dict(),
        "summary": summary,
    }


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
    """Compare the folders, write the report to `out` and return the exit status.

    Locally, `jobs` caps the pool's threads for the run (the cap is lifted again after it)."""
    if jobs is None or dask_address is not None:
        return _run(baseline_dir, current_dir, out, opts, jobs, chunk_size, dask_address)
    before = _native.pool_size()
    _native.limit_pool(jobs)
    try:
        return _run(baseline_dir, current_dir, out, opts, jobs, chunk_size, dask_address)
    finally:
        _native.limit_pool(before)


def _run(baseline_dir: str, current_dir: str, out: str, opts: Options, jobs: int | None,
         chunk_size: int, dask_address: str | None) -> int:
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
        chunks = (read_chunk(c, baseline_dir, current_dir, pairing, opts) for c in chunked(names, chunk_size))
        options = opts.to_dict()
        if dask_address is not None:
            from vexmire_tools import dask

            stream = dask.outcomes(dask_address, chunks, options, jobs)
        else:
            stream = local_outcomes(chunks, options)
        writer = _Writer(tmp, baseline_dir, current_dir)
        bar = _progress(len(names))
        pairs: list[Json] = []
        page_pairs: list[Json] = []
        for outcomes in stream:
            for fields, images in outcomes:
                files = writer.write(fields, images)
                pairs.append(fields)
                diff_size = png_size(images["diff"]) if "diff" in images else None
                page_pairs.append({**fields, "files": files, "diff_size": diff_size})
            if bar is not None:
                bar.update(len(outcomes))
        if bar is not None:
            bar.close()
        pairs.sort(key=lambda p: str(p["name"]))
        page_pairs.sort(key=_sort_key)
        groups = group_pairs(pairs) if grouping() else []
        if not groups:
            for p in pairs:
                p["group"] = None
        group_of = {str(p["name"]): p.get("group") for p in pairs}
        for p in page_pairs:
            p["group"] = group_of.get(str(p["name"]))
        summary: dict[str, int] = {s: sum(1 for p in pairs if p["status"] == s) for s in STATUSES}
        failing = failing_statuses(opts)
        head = {"report_id": secrets.token_hex(16), **page_head(baseline_dir, current_dir, out, opts, summary)}
        _write(tmp, "report.json", (json.dumps({**head, "groups": groups, "pairs": pairs}, indent=1) + "\n").encode())
        _write(tmp, "junit.xml", junit_xml(pairs, opts))
        page: Json = {**head, "statuses": list(STATUSES), "labels": STATUS_LABELS,
                      "failing": sorted(failing, key=STATUSES.index),
                      "accept": {"statuses": list(ACCEPTABLE), "one_by_one": sorted(ACCEPTED_ONE_BY_ONE)},
                      "groups": groups, "pairs": page_pairs}
        _write(tmp, "index.html", index_html(page).encode("utf-8"))
        os.chmod(tmp, 0o777 & ~_umask())
        _publish(tmp, out)
    except BaseException:
        shutil.rmtree(tmp, ignore_errors=True)
        raise
    shown = {s: n for s, n in summary.items() if n}
    print(f"{len(pairs)} pairs: " + ", ".join(f"{n} {s}" for s, n in shown.items())
          + f"; report: {os.path.join(out, 'index.html')}")
    return EXIT_DIFFERS if any(summary[s] for s in failing) else EXIT_OK


def png_size(data: bytes) -> tuple[int, int] | None:
    """Width and height from a PNG's header, or None when it has no PNG header."""
    if len(data) < 24 or data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        return None
    return int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")


def failing_statuses(opts: Options) -> frozenset[Status]:
    """The statuses that fail the run: "shifted" too unless shifts are absorbed."""
    shifted: frozenset[Status] = frozenset() if opts.shifts == "absorb" else frozenset({"shifted"})
    return ALWAYS_FAILING | shifted


def _write(folder: str, name: str, data: bytes) -> None:
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask
