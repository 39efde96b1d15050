"""Writing baselines safely: whole files only, and hashes to check them by.

A baseline is written to a temporary file in its own folder and renamed over the old one, so a
reader (another pytest-xdist worker, a review) sees either the old file or the new one, never a
part of either, and Ctrl-C in the middle leaves the old file in place.
"""

from __future__ import annotations

import hashlib
import os
import tempfile
from pathlib import Path

__all__ = ["TEMP_PREFIX", "VARIANT_MARK", "atomic_write", "next_variant", "sha256_bytes", "sha256_file", "umask",
           "variants"]

#: Temporary files start with this; folder scans leave them out.
TEMP_PREFIX = ".vexmire-tmp-"
#: An accepted variant of the baseline `name.png` is `name~2.png`, `name~3.png`, ... beside it.
VARIANT_MARK = "~"


def _variant_number(baseline: Path, path: Path) -> int | None:
    lead = baseline.stem + VARIANT_MARK
    if path.suffix != baseline.suffix or not path.stem.startswith(lead):
        return None
    digits = path.stem[len(lead):]
    return int(digits) if digits.isdigit() and digits.isascii() and not digits.startswith("0") else None


def variants(baseline: str | os.PathLike[str]) -> list[Path]:
    """The accepted variants stored beside `baseline`, by their number."""
    base = Path(baseline)
    try:
        found = [(n, p) for p in base.parent.iterdir()
                 if (n := _variant_number(base, p)) is not None and p.is_file()]
    except OSError:
        return []
    return [p for _, p in sorted(found)]


def next_variant(baseline: str | os.PathLike[str]) -> Path:
    """The path of the next variant of `baseline`: `name~2.png` for the first one."""
    base = Path(baseline)
    numbers = [_variant_number(base, p) or 1 for p in variants(base)]
    return base.with_name(f"{base.stem}{VARIANT_MARK}{max(numbers, default=1) + 1}{base.suffix}")


def sha256_bytes(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def sha256_file(path: str | os.PathLike[str]) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def atomic_write(path: str | os.PathLike[str], data: bytes) -> None:
    """Write `data` to `path` through a temporary file in the same folder and a rename; the
    folder is created when missing. The new file gets the permissions a plain write would."""
    target = Path(path)
    target.parent.mkdir(parents=True, exist_ok=True)
    fd, tmp = tempfile.mkstemp(prefix=TEMP_PREFIX, suffix=".png", dir=target.parent)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(tmp, 0o666 & ~umask())
        os.replace(tmp, target)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask
