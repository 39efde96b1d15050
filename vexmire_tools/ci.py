"""What CI services read: GitHub Actions annotations and the job's step summary.

When `GITHUB_ACTIONS` is set, each failing pair or snapshot becomes an `::error file=...`
line on stdout (shown on the changed file in a pull request), and `$GITHUB_STEP_SUMMARY` gets a
markdown table of them with their change counts.
"""

from __future__ import annotations

import os
import sys
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any

__all__ = ["Failure", "github", "github_snapshots"]


@dataclass(frozen=True)
class Failure:
    name: str
    file: str  # the file to annotate, relative to the repository
    status: str
    count: int | None
    message: str


def _escape(text: str, properties: bool = False) -> str:
    text = text.replace("%", "%25").replace("\r", "%0D").replace("\n", "%0A")
    return text.replace(":", "%3A").replace(",", "%2C") if properties else text


def _cell(text: str) -> str:
    return text.replace("|", "\\|").replace("\n", " ")


def github(title: str, failures: Sequence[Failure], environ: Mapping[str, str] | None = None,
           write: Callable[[str], object] = print) -> None:
    """Annotations (through `write`) and a step summary for `failures`, on GitHub Actions."""
    env = os.environ if environ is None else environ
    if not env.get("GITHUB_ACTIONS") or not failures:
        return
    for f in failures:
        write(f"::error file={_escape(f.file, True)},title={_escape(f'vexmire: {f.name}', True)}::"
              f"{_escape(f.message)}")
    summary = env.get("GITHUB_STEP_SUMMARY")
    if not summary:
        return
    rows = [f"### {title}: {len(failures)} failing", "", "| name | status | changed pixels |", "|---|---|---:|"]
    rows += [f"| {_cell(f.name)} | {f.status} | {'' if f.count is None else f.count} |" for f in failures]
    try:
        with open(summary, "a", encoding="utf-8") as out:
            out.write("\n".join(rows) + "\n\n")
    except OSError as exc:
        print(f"vexmire: cannot write the step summary {summary}: {exc.strerror or exc}", file=sys.stderr)


def github_snapshots(records: Sequence[Mapping[str, Any]], write: Callable[[str], object]) -> None:
    """The plugin's failing snapshots, annotated on their test files."""
    failing = [Failure(str(r["name"]), str(r["file"]), str(r["status"] or "missing"),
                       r["count"] if isinstance(r["count"], int) else None,
                       str(r["message"] or "").splitlines()[0] if r["message"] else "")
               for r in records if r["message"]]
    github("vexmire snapshots", failing, write=write)
