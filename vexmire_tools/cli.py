"""The `vexmire` command: `vexmire diff` for two files, `vexmire report` for two folders.

Exit status: 0 within the limits, 1 when something differs beyond them, 2 on usage errors and on
files that cannot be read or decoded (`diff`) or errors of the command itself (`report`).
"""

from __future__ import annotations

import argparse
import os
import re
import signal
import sys

import vexmire

from vexmire_tools import files
from vexmire_tools.const import (
    DASK_TIMEOUT,
    DEFAULT_MAX_MOVE,
    DEFAULT_THRESHOLD,
    EXIT_DIFFERS,
    EXIT_ERROR,
    EXIT_INTERRUPTED,
    EXIT_OK,
    MAX_MOVE_WINDOW,
    SHIFTS,
    TYPE_CHECKING,
    CommandError,
)
from vexmire_tools.verdict import NOISE, Options, Want, judge_many, summary_lines, to_json

if TYPE_CHECKING:
    from collections.abc import Sequence
    from typing import NoReturn

    from vexmire_tools.regions import Rect

COUNTING = (
    "Counts are taken after the anti-aliasing discount: pixels that look like the anti-aliased "
    "edge of a shape on either side are not counted unless --include-aa is given. Changing "
    "'$29' to '$39' in a 36 px bold heading counts 81 pixels, and 206 with --include-aa (Debian's Chromium)."
)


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


def _window(text: str) -> int:
    value = _count(text)
    if value > MAX_MOVE_WINDOW:
        raise argparse.ArgumentTypeError(f"must be at most {MAX_MOVE_WINDOW}, got {text!r}")
    return value


def _positive(text: str) -> int:
    value = _count(text)
    if value == 0:
        raise argparse.ArgumentTypeError("must be at least 1")
    return value


_UNITS = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30, "T": 1 << 40}


def _bytes(text: str) -> int:
    """A size in bytes: "800M", "4G", "1.5GiB", "1073741824"."""
    found = re.fullmatch(r"\s*(\d+(?:\.\d*)?)\s*([KMGT]?)(?:I?B)?\s*", text.upper())
    if found is None:
        raise argparse.ArgumentTypeError(f"expected a size such as 800M or 4G, got {text!r}")
    value = int(float(found.group(1)) * _UNITS[found.group(2)])
    if value < 1 << 20:
        raise argparse.ArgumentTypeError(f"must be at least 1M, got {text!r}")
    return value


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not 0.0 < value < 1e6:
        raise argparse.ArgumentTypeError(f"must be a positive number of seconds, got {text!r}")
    return value


def _comparison_options() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(add_help=False)
    g = p.add_argument_group("comparison options")
    g.add_argument("--threshold", type=_threshold, default=DEFAULT_THRESHOLD, metavar="T",
                   help=f"perceptual colour threshold in [0, 1] (default {DEFAULT_THRESHOLD:g})")
    g.add_argument("--include-aa", action="store_true",
                   help="count anti-aliased pixels as differing too")
    g.add_argument("--shifts", choices=SHIFTS, default="fail",
                   help="absorb: content pushed down or up by inserted or deleted rows, shifted "
                   "sideways or moved as a block passes when what remains once that is explained is "
                   "within the limits (default fail)")
    g.add_argument("--max-move", type=_window, default=DEFAULT_MAX_MOVE, metavar="PX",
                   help="how far a band of rows or a block may have moved on each axis to be found "
                   f"as moved, in [0, {MAX_MOVE_WINDOW}] (default {DEFAULT_MAX_MOVE}; 0: none)")
    g.add_argument("--ignore", type=parse_rect, action="append", default=[], metavar="X,Y,W,H",
                   help="a rectangle painted out of both images before comparing (repeatable; "
                   "write --ignore=-5,0,20,20 when X is negative)")
    g.add_argument("--max-diff-pixels", type=_count, default=None, metavar="N",
                   help="most differing pixels that still pass (default 0 unless --max-diff-ratio is given)")
    g.add_argument("--max-diff-ratio", type=_threshold, default=None, metavar="R",
                   help="most differing pixels that still pass, as a fraction of the canvas; "
                   "with both limits given, both apply")
    g.add_argument("--min-ssim", type=_threshold, default=None, metavar="S",
                   help="the least SSIM that still passes, beside the pixel limits")
    g.add_argument("--noise", choices=NOISE, default="none",
                   help="render: excuse regions that rendering noise explains (glyphs and edges "
                   "moved by at most 1 px, colours within the threshold) (default none)")
    return p


def _approve_parser(sub: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:  # pyright: ignore[reportPrivateUsage]
    a = sub.add_parser(
        "approve", help="copy the accepted current images of a report over their baselines",
        description="Copy the accepted current images of a review report (a folder, or a zip of one "
        "downloaded from CI) over their baselines, after checking that neither side changed since "
        "the review. Exit status 0 when all was done, 1 when a pair was refused, 2 on errors.")
    a.add_argument("report", metavar="REPORT_DIR|REPORT.zip")
    a.add_argument("names", nargs="*", metavar="NAME", help="pairs to accept, by their name in the report")
    a.add_argument("--approvals", metavar="FILE", help="the approvals.json downloaded from the report page")
    a.add_argument("--all-changed", action="store_true",
                   help="accept every changed, added and failing shifted pair (removed pairs only by name)")
    a.add_argument("--root", metavar="DIR", help="the project root (run reports) or the baseline folder "
                   "(folder reports); default: found from the report")
    a.add_argument("--as-variant", action="store_true",
                   help="add each accepted image as a variant beside its baseline (name~2.png, ...), "
                   "which the snapshot then also accepts, instead of replacing the baseline")
    a.add_argument("--dry-run", action="store_true", help="say what would change, and change nothing")



def build_parser() -> argparse.ArgumentParser:
    common = _comparison_options()
    parser = argparse.ArgumentParser(
        prog="vexmire", description="Compare screenshots: two files, or two folders into a review report.",
        epilog=COUNTING,
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {vexmire.__version__}")
    sub = parser.add_subparsers(dest="command", required=True, metavar="{diff,report,approve}")

    d = sub.add_parser("diff", parents=[common], help="compare two PNG files",
                       description="Compare two PNG files. Exit status 0 within the limits, "
                       "1 beyond them, 2 on errors. The summary gives SSIM with --ssim, and the change "
                       "regions and any row shift when the pair fails.", epilog=COUNTING)
    d.add_argument("baseline", metavar="BASELINE")
    d.add_argument("current", metavar="CURRENT")
    d.add_argument("--diff", metavar="OUT.png", help="write the difference image here")
    d.add_argument("--json", action="store_true",
                   help="print one JSON object instead of a summary (it always holds the SSIM)")
    d.add_argument("--ssim", action="store_true", help="compute and print the SSIM (--json always holds it)")

    r = sub.add_parser("report", parents=[common], help="compare two folders into a review report",
                       description="Pair the PNG files of two folders by relative path and write a "
                       "review report. Exit status 0 when every pair is unchanged or shifted, "
                       "1 when one changed, was added or removed or cannot be read, 2 on errors "
                       "of the command. A pair that passes only after row alignment is marked "
                       "shifted; --shifts decides whether it fails the run.", epilog=COUNTING)
    r.add_argument("baseline", metavar="BASELINE_DIR")
    r.add_argument("current", metavar="CURRENT_DIR")
    r.add_argument("--out", required=True, metavar="DIR",
                   help="the report folder (replaced if it holds a report)")
    r.add_argument("--jobs", type=_positive, default=None, metavar="N",
                   help="pairs worked on at once (default: the number of CPUs); with --dask, "
                   "chunks on the cluster at once (default: twice the workers)")
    r.add_argument("--chunk-size", type=_positive, default=16, metavar="N",
                   help="pairs per batch call; bounds the memory in use (default 16)")
    r.add_argument("--memory-budget", type=_bytes, default=None, metavar="SIZE",
                   help="most memory the pairs of one batch may take once decoded, e.g. 4G "
                   "(default: half the machine's memory); a pair that needs more alone is an error")
    r.add_argument("--dask", metavar="ADDRESS",
                   help="run the chunks on this Dask scheduler (e.g. tcp://host:8786) instead of locally")
    r.add_argument("--dask-timeout", type=_seconds, default=None, metavar="SECONDS",
                   help="how long the scheduler may take to answer and have a worker "
                   f"(default {DASK_TIMEOUT:g})")
    _approve_parser(sub)
    return parser


def options_from(args: argparse.Namespace) -> Options:
    try:
        return Options(
            threshold=args.threshold,
            include_aa=args.include_aa,
            shifts=args.shifts,
            ignore=tuple(args.ignore),
            max_diff_pixels=args.max_diff_pixels,
            max_diff_ratio=args.max_diff_ratio,
            min_ssim=args.min_ssim,
            noise=args.noise,
            max_move=args.max_move,
        )
    except ValueError as exc:
        raise CommandError(str(exc)) from None


def _read(path: str) -> bytes:
    try:
        return files.read_file(path)
    except files.InputError as exc:
        raise CommandError(str(exc)) from None


def run_diff(args: argparse.Namespace) -> int:
    opts = options_from(args)
    baseline, current = _read(args.baseline), _read(args.current)
    # Only what is printed: SSIM with --ssim or --json (or when --min-ssim needs it), the change
    # regions and the row alignment when the pair fails, fingerprints only in JSON.
    want = Want(ssim="always" if args.ssim or args.json else "never",
                diff_image="always" if args.diff is not None else "never",
                diff_image_when_equal=args.diff is not None, fingerprints=args.json, plain_diff=False)
    [(verdict, images)] = judge_many([(baseline, current)], opts, want)
    if verdict.status == "error":
        path = {"baseline": args.baseline, "current": args.current}.get(verdict.error_side or "")
        raise CommandError(
            f"cannot compare {files.one_line(args.baseline)} and {files.one_line(args.current)}: {verdict.error}"
            if path is None else f"cannot decode {files.one_line(path)}: {verdict.error}")
    if args.diff is not None:
        try:
            files.atomic_write(args.diff, images["diff"])
        except OSError as exc:
            raise CommandError(f"cannot write {files.one_line(args.diff)}: {exc.strerror or exc}") from None
    if args.json:
        import json

        print(json.dumps({**to_json(verdict), "options": opts.to_dict()}))
    else:
        print("\n".join(summary_lines(verdict)))
        if args.diff is not None:
            print(f"difference image: {files.one_line(args.diff)}")
    return EXIT_OK if verdict.passed else EXIT_DIFFERS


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
        memory_budget=args.memory_budget,
        dask_timeout=args.dask_timeout,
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
        if args.command == "approve":
            from vexmire_tools import approve  # its own imports only when it runs

            return approve.run(args)
        return run_report(args)
    except CommandError as exc:
        _fail(str(exc))
    except MemoryError:
        _fail("out of memory")
    except KeyboardInterrupt as exc:
        # The report has been cleaned up by now; worker threads may still be inside a batch
        # call, so leave at once instead of waiting for them. SIGTERM and SIGHUP arrive as a
        # KeyboardInterrupt that carries their number.
        signum: int = getattr(exc, "signum", signal.SIGINT)
        print("vexmire: interrupted" if signum == signal.SIGINT else
              f"vexmire: stopped by {signal.Signals(signum).name}", file=sys.stderr)
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(EXIT_INTERRUPTED - signal.SIGINT + signum)
    except RecursionError:
        _fail("the input nests too deeply")
    except Exception as exc:  # a fault of ours; still one line, never a traceback
        _fail(f"unexpected {type(exc).__name__}: {files.one_line(str(exc))}")


if __name__ == "__main__":
    sys.exit(main())
