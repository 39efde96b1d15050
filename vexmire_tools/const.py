"""What the command, the report, the plugin and the Dask path share: statuses, exit codes,
the command's error, and the defaults of a comparison.

A leaf: it imports nothing of `vexmire_tools`, so any module may import it without a cycle.
The defaults are read from the module's own signatures, so they cannot drift from it.
"""

from __future__ import annotations

import re

import vexmire

#: typing.TYPE_CHECKING without importing `typing`, which costs a few milliseconds of every
#: command; type checkers take any name TYPE_CHECKING as true. The modules on the command's
#: path take `cast` from here for the same reason.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Final, Literal, TypeAlias
    from typing import cast as cast
else:

    def cast(_type: object, value: object) -> object:
        return value


#: What a judged pair can be, in the order the report lists them.
Status: TypeAlias = 'Literal["changed", "added", "removed", "error", "shifted", "unchanged"]'
STATUSES: Final[tuple[Status, ...]] = ("changed", "added", "removed", "error", "shifted", "unchanged")
#: Statuses that fail a run whatever the options (a "shifted" pair fails unless shifts are absorbed).
ALWAYS_FAILING: Final[frozenset[Status]] = frozenset({"changed", "added", "removed", "error"})
#: How a reviewer reads each status.
STATUS_LABELS: Final[dict[Status, str]] = {
    "changed": "Changed",
    "added": "Added",
    "removed": "Removed",
    "error": "Error",
    "shifted": "Shifted",
    "unchanged": "Unchanged",
}

Shifts: TypeAlias = 'Literal["fail", "absorb"]'
SHIFTS: Final[tuple[Shifts, ...]] = ("fail", "absorb")

EXIT_OK: Final = 0
EXIT_DIFFERS: Final = 1
EXIT_ERROR: Final = 2
EXIT_INTERRUPTED: Final = 130


class CommandError(Exception):
    """An error of the command itself: printed as one line, exit status 2."""


def _default(signature: str | None, name: str) -> str:
    found = re.search(rf"\b{name}=([^,)]+)", signature or "")
    if found is None:  # pragma: no cover - the module's signatures always carry them
        raise ImportError(f"vexmire's signature lacks a default for {name}")
    return found.group(1)


_COUNT_SIGNATURE: str | None = getattr(vexmire.Comparison.diff_count, "__text_signature__", None)

#: The perceptual colour threshold the module uses when none is given.
DEFAULT_THRESHOLD: Final[float] = float(_default(_COUNT_SIGNATURE, "threshold"))
#: Whether anti-aliased pixels count by default.
DEFAULT_INCLUDE_AA: Final[bool] = _default(_COUNT_SIGNATURE, "include_aa") == "True"

#: Thumbnails in the report are scaled to this width and cut from the top at this height.
THUMB_WIDTH: Final = 240
THUMB_HEIGHT: Final = 320
#: The most change regions kept for one pair; the rest are counted, not listed.
MAX_REGIONS: Final = 100
#: How far (px, on each axis) a moved block or a band of rows is searched for, and the largest
#: search window accepted.
DEFAULT_MAX_MOVE: Final = 200
MAX_MOVE_WINDOW: Final = 4096

#: Statuses a reviewer can accept in the report: the current image becomes the baseline (for a
#: removed pair, the baseline goes).
ACCEPTABLE: Final[tuple[Status, ...]] = ("changed", "added", "removed", "shifted")
#: Of those, the ones accepted only one by one, never by "accept all shown".
ACCEPTED_ONE_BY_ONE: Final[frozenset[Status]] = frozenset({"removed"})

#: Seconds a Dask scheduler may take to answer and have a worker.
DASK_TIMEOUT: Final = 20.0
