"""The `vexmire` command: `vexmire diff` for two files, `vexmire report` for two folders.

Exit status: 0 within the limits, 1 when something differs beyond them, 2 on usage errors and on
files that cannot be read or decoded (`diff`) or errors of the command itself (`report`).
"""

from __future__ import annotations

import argparse
import json
import os
import sys
from collections.abc import Sequence
from typing import NoReturn, cast

from vexmire_tools import regions
from vexmire_tools.verdict import Json, Options, Rect, decode_problem, evaluate, open_comparison

EXIT_OK = 0
EXIT_DIFFERS = 1
EXIT_ERROR = 2
EXIT_INTERRUPTED = 130


class CommandError(Exception):
    """An error of the command itself: printed as one line, exit status 2."""


def parse_rect(text: str) -> Rect:
    """`X,Y,W,H` in image pixels; the rectangle may reach past the image edges."""
    parts = text.split(",")
    try:
        if len(parts) != 4:
            raise ValueError
        x, y, w, h = (int(p.strip()) for p in parts)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected X,Y,W,H as four integers, got {text!r}") from None
    if w < 0 or h < 0:
        raise argparse.ArgumentTypeError(f"width and height must not be negative, got {text!r}")
    return x, y, w, h


def _threshold(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not 0.0 <= value <= 1.0:
        raise argparse.ArgumentTypeError(f"must be in the range [0.0, 1.0], got {text!r}")
    return value


def _count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative, got {text!r}")
    return value


def _positive(text: str) -> int:
    value = _count(text)
    if value == 0:
        raise argparse.ArgumentTypeError("must be at least 1")
    return value


def _comparison_options() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(add_help=False)
    g = p.add_argument_group("comparison options")
    g.add_argument("--threshold", type=_threshold, default=0.1, metavar="T",
                   help="perceptual colour threshold in [0, 1] (default 0.1)")
    g.add_argument("--include-aa", action="store_true",
                   help="count anti-aliased pixels as differing")
    g.add_argument("--shifts", choices=("fail", "absorb"), default="fail",
                   help="absorb: content pushed down or up by inserted or deleted rows passes "
                   "when what remains after row alignment is within the limits (default fail)")
    g.add_argument("--ignore", type=parse_rect, action="append", default=[], metavar="X,Y,W,H",
                   help="a rectangle painted out of both images before comparing (repeatable; "
                   "write --ignore=-5,0,20,20 when X is negative)")
    g.add_argument("--max-diff-pixels", type=_count, default=None, metavar="N",
                   help="most differing pixels that still pass (default 0 unless --max-diff-ratio is given)")
    g.add_argument("--max-diff-ratio", type=_threshold, default=None, metavar="R",
                   help="most differing pixels that still pass, as a fraction of the canvas; "
                   "with both limits given, both apply")
    return p


def build_parser() -> argparse.ArgumentParser:
    common = _comparison_options()
    parser = argparse.ArgumentParser(
        prog="vexmire", description="Compare screenshots: two files, or two folders into a review report."
    )
    sub = parser.add_subparsers(dest="command", required=True, metavar="{diff,report}")

    d = sub.add_parser("diff", parents=[common], help="compare two PNG files",
                       description="Compare two PNG files. Exit status 0 within the limits, "
                       "1 beyond them, 2 on errors.")
    d.add_argument("baseline", metavar="BASELINE")
    d.add_argument("current", metavar="CURRENT")
    d.add_argument("--diff", metavar="OUT.png", help="write the difference image here")
    d.add_argument("--json", action="store_true", help="print one JSON object instead of a summary")

    r = sub.add_parser("report", parents=[common], help="compare two folders into a review report",
                       description="Pair the PNG files of two folders by relative path and write a "
                       "review report. Exit status 0 when every pair is unchanged or shifted, "
                       "1 when one changed, was added or removed or cannot be read, 2 on errors "
                       "of the command.")
    r.add_argument("baseline", metavar="BASELINE_DIR")
    r.add_argument("current", metavar="CURRENT_DIR")
    r.add_argument("--out", required=True, metavar="DIR",
                   help="the report folder (replaced if it holds a report)")
    r.add_argument("--jobs", type=_positive, default=None, metavar="N",
                   help="pairs worked on at once (default: the number of CPUs); with --dask, "
                   "chunks on the cluster at once (default: twice the workers)")
    r.add_argument("--chunk-size", type=_positive, default=16, metavar="N",
                   help="pairs per batch call; bounds the memory in use (default 16)")
    r.add_argument("--dask", metavar="ADDRESS",
                   help="run the chunks on this Dask scheduler (e.g. tcp://host:8786) instead of locally")
    return parser


def options_from(args: argparse.Namespace) -> Options:
    try:
        regions.normalise_rects(args.ignore)
    except ValueError as exc:
        raise CommandError(str(exc)) from None
    return Options(
        threshold=args.threshold,
        include_aa=args.include_aa,
        shifts=args.shifts,
        ignore=tuple(args.ignore),
        max_diff_pixels=args.max_diff_pixels,
        max_diff_ratio=args.max_diff_ratio,
    )


def _read(path: str) -> bytes:
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as exc:
        raise CommandError(f"cannot read {path}: {exc.strerror or exc}") from None


def _summary(fields: Json, opts: Options) -> list[str]:
    count = fields["diff_count"]
    width, height = fields["width"], fields["height"]
    assert isinstance(count, int) and isinstance(width, int) and isinstance(height, int)
    area = width * height
    ratio = 100.0 * count / area if area else 0.0
    verdict = "pass" if fields["passed"] else "FAIL"
    limits = [] if opts.max_diff_pixels is None else [f"{opts.max_diff_pixels}"]
    if opts.max_diff_ratio is not None:
        limits.append(f"{opts.max_diff_ratio:g} of the canvas")
    lines = [f"{verdict}: {count} differing pixels ({ratio:.4f}% of {width}x{height}), "
             f"limit {' and '.join(limits) or '0'}"]
    if fields["size_mismatch"]:
        lines.append("sizes differ")
    ssim = fields["ssim"]
    lines.append(f"SSIM {ssim:.6f}" if isinstance(ssim, float) else "SSIM n/a")
    alignment = fields.get("alignment")
    if isinstance(alignment, dict):
        if alignment["aligned"]:
            bands = cast(list[Json], alignment["bands"])
            shift = "; ".join(f"{b['rows']} rows {b['kind']} at y={b['y']}" for b in bands) or "no shift"
            lines.append(f"shift: {shift}; residual {alignment['residual_count']} px")
        else:
            lines.append("shift: the rows could not be aligned")
    clusters = cast(list[Json], fields["clusters"])
    if clusters:
        lines.append(f"{len(clusters)} change regions, largest first:")
        lines.extend(f"  x={c['x']} y={c['y']} {c['width']}x{c['height']} ({c['pixel_count']} px)"
                     for c in clusters[:5])
    return lines


def run_diff(args: argparse.Namespace) -> int:
    opts = options_from(args)
    baseline, current = _read(args.baseline), _read(args.current)
    try:
        comp = open_comparison(baseline, current, opts.ignore)
        fields, _, images = evaluate(comp, opts, images=args.diff is not None)
    except ValueError as exc:
        side, message = decode_problem(baseline, current, exc)
        path = {"baseline": args.baseline, "current": args.current}.get(side)
        raise CommandError(f"cannot compare {args.baseline} and {args.current}: {message}" if path is None
                           else f"cannot decode {path}: {message}") from None
    if args.diff is not None:
        try:
            with open(args.diff, "wb") as f:
                f.write(images["diff"])
        except OSError as exc:
            raise CommandError(f"cannot write {args.diff}: {exc.strerror or exc}") from None
    if args.json:
        print(json.dumps(fields))
    else:
        print("\n".join(_summary(fields, opts)))
        if args.diff is not None:
            print(f"difference image: {args.diff}")
    return EXIT_OK if fields["passed"] else EXIT_DIFFERS


def run_report(args: argparse.Namespace) -> int:
    from vexmire_tools import report

    return report.run(
        args.baseline,
        args.current,
        args.out,
        options_from(args),
        jobs=args.jobs,
        chunk_size=args.chunk_size,
        dask_address=args.dask,
    )


def _fail(message: str) -> NoReturn:
    print(f"vexmire: error: {message}", file=sys.stderr)
    raise SystemExit(EXIT_ERROR)


def main(argv: Sequence[str] | None = None) -> int:
    """Entry point of the `vexmire` console script and of `python -m vexmire_tools`."""
    args = build_parser().parse_args(argv)
    try:
        if args.command == "diff":
            return run_diff(args)
        return run_report(args)
    except CommandError as exc:
        _fail(str(exc))
    except KeyboardInterrupt:
        # The report has been cleaned up by now; worker threads may still be inside a batch
        # call, so leave at once instead of waiting for them.
        print("vexmire: interrupted", file=sys.stderr)
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(EXIT_INTERRUPTED)


if __name__ == "__main__":
    sys.exit(main())
