"""Scores the rendering-noise engine on the corpus of make_corpus.py.

    python bench/noise/score.py [--corpus build/noise_corpus] [--threshold 0.1] [-v]

Every pair is judged by the verdict with noise="render" and
max_diff_pixels=0 at the given threshold: a noise pair passes when every
differing pixel lies in a cluster that rendering noise explains; an edit is
caught when the pair fails. Prints the pass rate of the
noise pairs and the catch rate of the edits by kind, and exits with 1 when
fewer than 95% of the noise pairs pass or any edit is missed. An edit whose
pair has no differing pixel at all is reported apart: no threshold could
fail it, so it says nothing about the engine (the corpus avoids them).
"""

from __future__ import annotations

import argparse
import json
import sys
from collections import defaultdict
from pathlib import Path

from vexmire_tools.verdict import Options, Want, judge

NOISE_TARGET = 0.95


def score(corpus: Path, threshold: float, verbose: bool = False) -> tuple[dict, list[str]]:
    pairs = json.loads((corpus / "manifest.json").read_text())["pairs"]
    options = Options(threshold=threshold, noise="render", max_diff_pixels=0)
    want = Want(ssim="never", explain="on_failure")
    table: dict[tuple[str, str], list[int]] = defaultdict(lambda: [0, 0, 0])  # good, total, blank
    misses = []
    for pair in pairs:
        base = (corpus / pair["baseline"]).read_bytes()
        cur = (corpus / pair["current"]).read_bytes()
        verdict, _ = judge(base, cur, options, want)
        count, unexcused = verdict.plain_count or 0, verdict.count or 0
        row = table[(pair["expect"], pair["kind"])]
        row[1] += 1
        if pair["expect"] == "noise":
            good = verdict.passed
        else:
            good = not verdict.passed
            row[2] += count == 0
        row[0] += good
        if not good or verbose:
            worst = [str(r) for r in verdict.regions[:3]]
            misses.append(f"{'ok  ' if good else 'MISS'} {pair['current']}: {count} px differ, "
                          f"{unexcused} not excused, {len(verdict.excused)} regions excused, "
                          f"{verdict.total_regions} not: {worst}")
    return table, misses


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--corpus", default="build/noise_corpus")
    parser.add_argument("--threshold", type=float, default=0.1)
    parser.add_argument("-v", "--verbose", action="store_true", help="list every pair")
    args = parser.parse_args(argv)
    table, misses = score(Path(args.corpus), args.threshold, args.verbose)

    print(f"{'pairs':<8}{'kind':<22}{'n':>5}{'rate':>9}")
    totals = {"noise": [0, 0], "edit": [0, 0]}
    for (expect, kind), (good, total, blank) in sorted(table.items(), key=lambda kv: kv[0][0] != "noise"):
        label = "pass" if expect == "noise" else "catch"
        note = f"  ({blank} without differing pixels)" if blank else ""
        print(f"{expect:<8}{kind:<22}{total:>5}{100 * good / total:>8.1f}% {label}{note}")
        totals[expect][0] += good
        totals[expect][1] += total
    noise_rate = totals["noise"][0] / max(1, totals["noise"][1])
    edit_rate = totals["edit"][0] / max(1, totals["edit"][1])
    print(f"{'all':<8}{'noise pairs':<22}{totals['noise'][1]:>5}{100 * noise_rate:>8.1f}% pass")
    print(f"{'all':<8}{'edits':<22}{totals['edit'][1]:>5}{100 * edit_rate:>8.1f}% catch")
    for line in misses:
        print(line)
    ok = noise_rate >= NOISE_TARGET and edit_rate == 1.0
    print("targets met" if ok else
          f"targets missed: need >= {100 * NOISE_TARGET:.0f}% noise pass and 100% edit catch")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
