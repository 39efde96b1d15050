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

__all__ = ["TEMP_PREFIX", "atomic_write", "sha256_bytes", "sha256_file", "umask"]

#: Temporary files start with this; folder scans leave them out.
TEMP_PREFIX = ".vexmire-tmp-"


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
