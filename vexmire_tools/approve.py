"""`vexmire approve`: copy the accepted current images of a review report over their baselines.

A report records, for each pair, the SHA-256 of both sides as they were reviewed. An image is
copied only when the report's current image still has its hash (and the approvals file's, when
one is given), and when the baseline on disk is still the one that was reviewed; otherwise that
pair is refused and named, and the others go ahead. Everything that makes the command itself
wrong (no report, approvals of another report, unknown names, a folder that cannot be written) is
found before any baseline is touched. Each baseline is written to a temporary file and renamed
into place, so Ctrl-C leaves every baseline either old or new.

Exit status: 0 when everything asked for was done, 1 when a pair was refused, 2 on errors.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path, PurePosixPath
from typing import TYPE_CHECKING, Literal, cast

if TYPE_CHECKING:
    import zipfile

from vexmire_tools.const import ACCEPTABLE, EXIT_DIFFERS, EXIT_OK, CommandError
from vexmire_tools.files import atomic_write, next_variant, sha256_bytes, sha256_file, variants

__all__ = ["run"]

APPROVALS_FORMAT = "vexmire-approvals"
Json = dict[str, object]


class _Report:
    """A report folder or zip: its report.json and its files, by their path in the report."""

    def __init__(self, where: str) -> None:
        self.where = where
        self.folder: Path | None = None
        self.zip: zipfile.ZipFile | None = None
        self.prefix = ""
        if os.path.isdir(where):
            self.folder = Path(where)
            if not (self.folder / "report.json").is_file():
                raise CommandError(f"{where} is not a vexmire report (it has no report.json)")
        elif os.path.isfile(where):
            import zipfile  # only for a report downloaded as a zip

            try:
                self.zip = zipfile.ZipFile(where)
            except (zipfile.BadZipFile, OSError):
                raise CommandError(f"{where} is neither a report folder nor a zip of one") from None
            found = sorted((n for n in self.zip.namelist() if n == "report.json" or
                            (n.endswith("/report.json") and n.count("/") == 1)), key=len)
            if not found:
                raise CommandError(f"{where} is not a zip of a vexmire report (it has no report.json)")
            self.prefix = found[0].removesuffix("report.json")
        else:
            raise CommandError(f"no such report: {where}")
        try:
            data: object = json.loads(self.read("report.json"))
        except (ValueError, OSError, KeyError):
            raise CommandError(f"{where}: report.json cannot be read as JSON") from None
        if not isinstance(data, dict) or not isinstance(cast(Json, data).get("pairs"), list):
            raise CommandError(f"{where} is not a vexmire report (report.json has no pairs)")
        self.data = cast(Json, data)
        if not isinstance(self.data.get("report_id"), str):
            raise CommandError(f"{where} has no report_id and no hashes to check against "
                               "(made by an older vexmire); make the report again")
        self.pairs = {str(p["name"]): p for p in cast(list[Json], self.data["pairs"])}

    @property
    def is_run(self) -> bool:
        return self.data.get("kind") == "run"

    def read(self, rel: str) -> bytes:
        path = PurePosixPath(rel)
        if path.is_absolute() or ".." in path.parts:
            raise CommandError(f"{self.where}: refusing the path {rel!r} in the report")
        if self.zip is not None:
            return self.zip.read(self.prefix + rel)
        assert self.folder is not None
        with open(self.folder.joinpath(*path.parts), "rb") as f:
            return f.read()


Action = Literal["write", "delete"]


@dataclass
class _Step:
    name: str
    action: Action
    target: Path
    data: bytes = b""
    refused: str | None = None
    done: bool = False  # the baseline is already what was accepted


def _root(report: _Report, given: str | None) -> Path:
    if given is not None:
        root = Path(given)
        if not root.is_dir():
            raise CommandError(f"--root {given} is not a folder")
        return root.resolve()
    if report.is_run:
        junit = [cast(Json, p.get("junit") or {}) for p in report.pairs.values()]
        tests = sorted({str(j.get("file", "")) for j in junit} - {""})
        candidates = [Path.cwd()]
        if report.folder is not None:
            candidates.append(report.folder / str(report.data.get("root", "")))
        for c in candidates:
            if c.is_dir() and all((c / t).is_file() for t in tests):
                return c.resolve()
        raise CommandError(f"cannot find the project of {report.where}: run this in its root directory "
                           f"(the one holding {tests[0] if tests else 'its tests'}) or pass --root")
    if report.folder is None:
        raise CommandError(f"{report.where} is a zipped folder report: pass --root BASELINE_DIR")
    root = report.folder / str(report.data.get("baseline_dir", ""))
    if not root.is_dir():
        raise CommandError(f"the baseline folder of {report.where} is gone: {root} (pass --root)")
    return root.resolve()


def _chosen(report: _Report, args: argparse.Namespace) -> dict[str, str | None]:
    """The accepted names, each with the current image's SHA-256 the reviewer saw (or None)."""
    ways = sum([args.approvals is not None, bool(args.all_changed), bool(args.names)])
    if ways != 1:
        raise CommandError("say what to accept: --approvals FILE, --all-changed, or NAMEs (one of them)")
    if args.all_changed:
        return {n: None for n, p in report.pairs.items()
                if p["status"] in ("changed", "added") or (p["status"] == "shifted" and not p.get("passed"))}
    if args.names:
        names = cast(list[str], args.names)
        unknown = [n for n in names if n not in report.pairs]
        if unknown:
            raise CommandError(f"not in {report.where}: {', '.join(unknown)}")
        return {n: None for n in names}
    try:
        with open(args.approvals, encoding="utf-8") as f:
            data: object = json.load(f)
    except OSError as exc:
        raise CommandError(f"cannot read {args.approvals}: {exc.strerror or exc}") from None
    except ValueError:
        raise CommandError(f"{args.approvals} is not JSON") from None
    approvals = cast(Json, data) if isinstance(data, dict) else {}
    if approvals.get("format") != APPROVALS_FORMAT or approvals.get("version") != 1:
        raise CommandError(f"{args.approvals} is not a vexmire approvals file (version 1)")
    if approvals.get("report") != report.data["report_id"]:
        raise CommandError(f"{args.approvals} is for the report {approvals.get('report')}, "
                           f"not {report.where} ({report.data['report_id']})")
    entries = approvals.get("approvals")
    if not isinstance(entries, list) or not all(isinstance(e, dict) and isinstance(cast(Json, e).get("name"), str)
                                                 for e in cast(list[object], entries)):
        raise CommandError(f"{args.approvals}: approvals must be a list of objects with a name")
    chosen = {str(e["name"]): cast(str | None, e.get("sha256")) for e in cast(list[Json], entries)}
    unknown = [n for n in chosen if n not in report.pairs]
    if unknown:
        raise CommandError(f"not in {report.where}: {', '.join(unknown)}")
    return chosen


def _plan(report: _Report, root: Path, chosen: dict[str, str | None], as_variant: bool = False) -> list[_Step]:
    steps: list[_Step] = []
    for name, reviewed in chosen.items():
        pair = report.pairs[name]
        status = str(pair["status"])
        if status not in ACCEPTABLE:
            raise CommandError(f"{name} cannot be accepted: it is {status}")
        rel = str(pair.get("baseline_path", name))
        target = (root / PurePosixPath(rel)).resolve()
        if not target.is_relative_to(root):
            raise CommandError(f"{name}: its baseline {rel} lies outside {root}")
        sha: dict[str, str | None] = cast(dict[str, str | None], pair.get("sha256") or {})
        on_disk = sha256_file(target) if target.is_file() else None
        # A run report lists every accepted image (the baseline and its variants) as reviewed;
        # the compared one may be a variant, so the baseline's own hash comes from that list.
        accepted = cast(dict[str, str] | None, pair.get("accepted"))
        expected = sha.get("baseline") if accepted is None else accepted.get(rel)
        if status == "removed":
            step = _Step(name, "delete", target)
            if on_disk is None:
                step.done = True
            elif on_disk != expected:
                step.refused = f"the baseline {target} changed since the review"
            steps.append(step)
            continue
        files: dict[str, str] = cast(dict[str, str], pair.get("files") or {})
        current_rel = files.get("current", f"current/{name}")
        try:
            data = report.read(current_rel)
        except (OSError, KeyError):
            steps.append(_Step(name, "write", target, refused=f"the report has no current image {current_rel}"))
            continue
        step = _Step(name, "write", next_variant(target) if as_variant else target, data)
        digest = sha256_bytes(data)
        if digest != sha.get("current") or (reviewed is not None and digest != reviewed):
            step.refused = f"its current image in the report is not the one reviewed ({current_rel} changed)"
        elif on_disk == digest:
            step.done, step.target = True, target
        elif as_variant and (same := [v for v in variants(target) if sha256_file(v) == digest]):
            step.done, step.target = True, same[0]
        elif on_disk != expected:
            what = "appeared" if on_disk is not None and expected is None else \
                "is gone" if on_disk is None else "changed"
            step.refused = f"the baseline {target} {what} since the review"
        elif as_variant and on_disk is None:
            step.refused = f"it has no baseline {target} to add a variant to (approve it without --as-variant)"
        steps.append(step)
    return steps


def _writable(steps: Sequence[_Step]) -> None:
    for step in steps:
        if step.refused or step.done:
            continue
        folder = step.target.parent
        while not folder.exists() and folder != folder.parent:
            folder = folder.parent
        if not os.access(folder, os.W_OK | os.X_OK):
            raise CommandError(f"cannot write to the baseline folder {folder}")


def run(args: argparse.Namespace) -> int:
    report = _Report(args.report)
    root = _root(report, args.root)
    chosen = _chosen(report, args)
    steps = _plan(report, root, chosen, bool(getattr(args, "as_variant", False)))
    _writable(steps)
    counts = {"updated": 0, "created": 0, "added": 0, "deleted": 0, "refused": 0, "unchanged": 0}
    for step in steps:
        shown = os.path.relpath(step.target)
        if step.refused is not None:
            print(f"refused {step.name}: {step.refused}", file=sys.stderr)
            counts["refused"] += 1
            continue
        if step.done:
            counts["unchanged"] += 1
            print(f"unchanged {shown} (already accepted)")
            continue
        verb = ("deleted" if step.action == "delete" else "updated" if step.target.exists()
                else "added" if getattr(args, "as_variant", False) else "created")
        if not args.dry_run:
            try:
                if step.action == "delete":
                    step.target.unlink()
                else:
                    atomic_write(step.target, step.data)
            except OSError as exc:
                raise CommandError(f"cannot write {step.target}: {exc.strerror or exc}") from None
        counts[verb] += 1
        print(f"would {'add' if verb == 'added' else verb[:-1]} {shown}" if args.dry_run else f"{verb} {shown}")
    done = ", ".join(f"{n} {k}" for k, n in counts.items() if n) or "nothing to accept"
    print(f"dry run, nothing changed: {done}" if args.dry_run else done)
    return EXIT_DIFFERS if counts["refused"] else EXIT_OK
