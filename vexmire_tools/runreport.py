"""The plugin's run report: every snapshot of a pytest session on one review page.

Each process (each pytest-xdist worker, or pytest alone) stages its snapshots as they are taken:
the compared baseline and the current image, in the report's own layout, under
`<run folder>/<worker>/`. When that process ends it judges them as `vexmire report` judges a pair
(`judge_chunk`) and writes their difference images and thumbnails there too. The process that
ends the session merges the stages into one report folder with the report's own writers, so the
page is the page of `vexmire report`, with the snapshots that fail with the same change grouped as
it groups its pairs. Each pair is named by its baseline's path relative to the root directory,
which is where `vexmire approve` writes an accepted image.
"""

from __future__ import annotations

import json
import os
import secrets
import shutil
import tempfile
import xml.etree.ElementTree as ET
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import Any, cast

import pytest

from vexmire_tools import report
from vexmire_tools.chunks import judge_chunk
from vexmire_tools.const import STATUS_LABELS, STATUSES
from vexmire_tools.chunks import png_size
from vexmire_tools.files import TEMP_PREFIX, sha256_bytes, umask, variants
from vexmire_tools.snapshot import SnapshotRecord, platform_name
from vexmire_tools.verdict import Json, Options

__all__ = ["finish_stage", "publish", "stage", "summary_lines", "unused_baselines"]

_PAIRS = "pairs.json"
_OUTCOMES = ("passed", "failed", "written", "updated")


def _relative(rootdir: Path) -> Callable[[Path], str]:
    """A path relative to `rootdir` once both are resolved (absolute when outside it), with `/`.
    The root is resolved once, and paths are compared as text: pathlib's comparisons cost a
    snapshot more than staging its images."""
    root = os.path.realpath(rootdir)
    inside = root if root.endswith(os.sep) else root + os.sep

    def rel(path: Path) -> str:
        resolved = os.path.realpath(path)
        if resolved == root:
            return "."
        return resolved.removeprefix(inside).replace(os.sep, "/")

    return rel


def _classname(item: pytest.Item) -> str:
    """The test's module and class, as pytest's JUnit report names them."""
    parts = item.nodeid.split("::")
    module = parts[0].removesuffix(".py").replace("/", ".")
    return ".".join([module, *parts[1:-1]])


def stage(folder: Path, rootdir: Path, item: pytest.Item, record: SnapshotRecord) -> dict[str, Any]:
    """Keep a snapshot's images for the report; the JSON-ready record of it."""
    rel = _relative(rootdir)
    name = rel(record.baseline)
    for side, data in (("baseline", record.compared), ("current", record.current)):
        if data is not None:
            path = folder / side / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(data)
    verdict = record.verdict
    # The image compared was hashed as an accepted one, and a passing snapshot's current image is
    # mostly the same bytes: each digest is taken once.
    baseline = None
    if record.compared is not None:
        known = record.accepted.get(record.compared_path) if record.compared_path is not None else None
        baseline = known or sha256_bytes(record.compared)
    current = baseline if baseline and record.compared == record.current else sha256_bytes(record.current)
    return {
        "name": name,
        "snapshot": record.name,
        "test": item.nodeid,
        "file": rel(Path(str(item.path))),
        "classname": _classname(item),
        "outcome": record.outcome,
        "status": None if verdict is None else verdict.status,
        "count": None if verdict is None else verdict.count,
        "seconds": record.seconds,
        "options": record.options.to_dict(),
        "message": record.message,
        "artifacts": [rel(p) for p in record.files],
        "sha256": {"baseline": baseline, "current": current},
        # The accepted images (the baseline and its variants) and the one compared, for approve.
        "compared_path": None if record.compared_path is None else rel(record.compared_path),
        "accepted": {rel(p): digest for p, digest in record.accepted.items()},
        "notes": [f"snapshot {record.name!r} ({item.nodeid}): {n}" for n in record.notes],
    }


def finish_stage(folder: Path, records: Sequence[dict[str, Any]]) -> None:
    """Judge this process's snapshots as the report does, and write their images and entries."""
    if not records:
        return
    writer = report.Writer(str(folder))
    entries: list[Json] = []
    for r in records:
        name = str(r["name"])
        sides = {s: (folder / s / name).read_bytes() if r["sha256"][s] is not None else None
                 for s in ("baseline", "current")}
        [(fields, images)] = judge_chunk([(name, sides["baseline"], sides["current"])], r["options"])
        files = writer.write(fields, images, (None, None))  # the sources are already in place
        for side in ("baseline", "current"):
            if sides[side] is not None:
                files[side] = f"{side}/{name}"
        diff_size = png_size(images["diff"]) if "diff" in images else None
        fields.update({
            "sha256": r["sha256"], "baseline_path": name, "test": r["test"], "outcome": r["outcome"],
            "compared_path": r.get("compared_path"), "accepted": r.get("accepted", {}),
            "options": r["options"], "time": round(float(r["seconds"]), 6),
            "junit": {"classname": r["classname"], "file": r["file"],
                      "attachments": [a for a in r["artifacts"] if a.endswith(("/diff.png", "/diff_boxes.png"))]},
        })
        entries.append({"fields": fields, "files": files, "diff_size": diff_size})
    (folder / _PAIRS).write_text(json.dumps(entries))


def _merge(src: Path, dst: Path) -> None:
    for path in sorted(src.rglob("*")):
        if path.is_file() and path.name != _PAIRS:
            target = dst / path.relative_to(src)
            target.parent.mkdir(parents=True, exist_ok=True)
            os.replace(path, target)


def publish(run_dir: Path, out: Path, rootdir: Path) -> Path | None:
    """Merge the stages under `run_dir` into the report folder `out` (replacing an earlier report)."""
    entries: list[Json] = []
    for part in sorted(run_dir.glob(f"*/{_PAIRS}")):
        entries += json.loads(part.read_text())
    if not entries:
        return None
    report.check_out(str(out), [])
    out.parent.mkdir(parents=True, exist_ok=True)
    tmp = Path(tempfile.mkdtemp(prefix=report.TEMP_PREFIX, dir=out.parent))
    try:
        for part in sorted(run_dir.glob(f"*/{_PAIRS}")):
            _merge(part.parent, tmp)
        pairs = sorted((cast(Json, e["fields"]) for e in entries), key=lambda p: str(p["name"]))
        page_pairs = sorted(({**cast(Json, e["fields"]), "files": e["files"], "diff_size": e["diff_size"]}
                             for e in entries), key=report.sort_key)
        groups = report.group_entries(pairs, page_pairs)
        summary = {s: sum(1 for p in pairs if p["status"] == s) for s in STATUSES}
        opts = Options()
        failing = report.failing_statuses(opts)
        head: Json = {"report_id": secrets.token_hex(16), "kind": "run",
                      "root": os.path.relpath(rootdir, out), "baseline_dir": os.path.relpath(rootdir, out),
                      "current_dir": "current", "options": opts.to_dict(), "summary": summary}
        (tmp / "report.json").write_text(json.dumps({**head, "groups": groups, "pairs": pairs}, indent=1) + "\n")
        cases = {str(p["name"]): {**cast(Json, p["junit"]), "time": p["time"]} for p in pairs}
        (tmp / "junit.xml").write_bytes(report.junit_xml(pairs, opts, cases=cases))
        from vexmire_tools import const

        page: Json = {**head, "statuses": list(STATUSES), "labels": STATUS_LABELS,
                      "failing": sorted(failing, key=STATUSES.index),
                      "accept": {"statuses": list(const.ACCEPTABLE), "one_by_one": sorted(const.ACCEPTED_ONE_BY_ONE)},
                      "groups": groups, "pairs": page_pairs}
        (tmp / "index.html").write_text(report.index_html(page), encoding="utf-8")
        (tmp / report.MARKER).write_text(
            json.dumps({"format": report.MARKER_FORMAT, "version": report.MARKER_VERSION}) + "\n")
        os.chmod(tmp, 0o777 & ~umask())
        report.publish(str(tmp), str(out))
    except BaseException:
        shutil.rmtree(tmp, ignore_errors=True)
        raise
    return out


def summary_lines(records: Sequence[dict[str, Any]], unused: Sequence[Path], pruned: bool,
                  rootdir: Path) -> list[str]:
    counts = {o: sum(1 for r in records if r["outcome"] == o) for o in _OUTCOMES}
    head = ", ".join(f"{counts[o]} {o}" for o in _OUTCOMES) + f", {len(unused)} unused"
    lines = [f"snapshots: {head}"]
    lines += [f"  {note}" for r in records for note in r.get("notes", [])]
    if unused:
        verb = "deleted" if pruned else "unused (--vexmire-prune deletes them)"
        rel = _relative(rootdir)
        lines += [f"  {verb}: {rel(p)}" for p in unused]
    return lines


def unused_baselines(rootdir: Path, records: Sequence[dict[str, Any]], template: str,
                     config: pytest.Config) -> list[Path]:
    """PNG files in the folders the baselines of this run live in that no snapshot asked for.

    Only files of this platform, and of browsers this run used, are considered: a baseline named
    "-firefox-darwin" belongs to another run.
    """
    del template, config
    used = {(rootdir / r["name"]).resolve() for r in records}
    used |= {v.resolve() for path in list(used) for v in variants(path)}  # accepted variants
    browsers = {str(r["name"]).rsplit("-", 2)[-2] for r in records
                if str(r["name"]).endswith(f"-{platform_name()}.png") and str(r["name"]).count("-") >= 2}
    known_platforms = {"linux", "darwin", "windows"}
    unused: list[Path] = []
    for folder in sorted({p.parent for p in used}):
        for path in sorted(folder.glob("*.png")):
            if path.resolve() in used or path.name.startswith((TEMP_PREFIX, ".")):
                continue
            parts = path.stem.rsplit("-", 2)
            if len(parts) == 3 and parts[2] in known_platforms:
                if parts[2] != platform_name() or parts[1] not in browsers:
                    continue
            unused.append(path)
    return unused


def junit_attachments(xml_path: Path, records: Sequence[dict[str, Any]], rootdir: Path) -> None:
    """Add a `file` attribute and `[[ATTACHMENT|path]]` lines (the diff and boxes images) to the
    cases of pytest's JUnit file that took snapshots; Jenkins and GitLab show them inline."""
    by_case: dict[tuple[str, str], list[dict[str, Any]]] = {}
    for r in records:
        test = str(r["test"])
        by_case.setdefault((str(r["classname"]), test.split("::")[-1]), []).append(r)
    try:
        tree = ET.parse(xml_path)
    except (OSError, ET.ParseError):
        return
    for case in tree.iter("testcase"):
        found = by_case.get((case.get("classname", ""), case.get("name", "")))
        if not found:
            continue
        case.set("file", str(found[0]["file"]))
        attachments = [str((rootdir / a).resolve()) for r in found for a in r["artifacts"]
                       if a.endswith(("/diff.png", "/diff_boxes.png"))]
        if attachments:
            out = case.find("system-out")
            if out is None:
                out = ET.SubElement(case, "system-out")
            out.text = (out.text or "") + "".join(f"[[ATTACHMENT|{a}]]\n" for a in attachments)
    tree.write(xml_path, encoding="utf-8", xml_declaration=True)
