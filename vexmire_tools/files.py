"""Files for the command, when the file system cannot be trusted.

Reading: only regular files are read. A FIFO, device or socket is refused from its status,
without being opened (opening a FIFO blocks; reading a device may never end), and no file is
read past `MAX_FILE_BYTES`. Inside a compared folder a symbolic link is followed only while it
leads to a place inside that folder, so a link to a private file cannot copy it into a report.

Names: a name is any byte string the file system allows; Python carries the bytes that are not
UTF-8 as lone surrogates. `readable` turns a name into valid text (undecodable bytes as `\\xNN`),
`one_line` also spells out control characters for a terminal, `xml_text` escapes what XML 1.0
cannot hold, and `artifact_name` gives a name the report can store and the page can address.

Writing: `atomic_write` writes a file under a temporary name beside it and renames it into place;
`sha256_bytes` and `sha256_file` give the hashes reviews and approvals check files by.
"""

from __future__ import annotations

import os
import re
import stat
from collections.abc import Sequence

from vexmire_tools.const import TYPE_CHECKING

if TYPE_CHECKING:
    from pathlib import Path

# The PNG decoder's allocation budget: a file larger than it (and some room for chunks the
# decoder skips) cannot decode within it, so it is refused before it is read.
DECODE_ALLOC_LIMIT = 536870912
MAX_FILE_BYTES = DECODE_ALLOC_LIMIT + (1 << 20)
#: The longest name of one folder entry on Linux file systems, in bytes.
NAME_MAX = 255
_THUMB_SUFFIX = ".webp"


class InputError(Exception):
    """A file or folder that cannot be read, with the reason as one readable line."""


_KINDS = (
    (stat.S_ISFIFO, "a FIFO"),
    (stat.S_ISCHR, "a character device"),
    (stat.S_ISBLK, "a block device"),
    (stat.S_ISSOCK, "a socket"),
    (stat.S_ISDIR, "a folder"),
)


def _kind(mode: int) -> str:
    return next((name for test, name in _KINDS if test(mode)), "not a regular file")


def _inside(path: str, root: str) -> bool:
    return path == root or path.startswith(root.rstrip(os.sep) + os.sep)


def read_file(path: str, *, within: str | None = None, limit: int = MAX_FILE_BYTES) -> bytes:
    """The bytes of the regular file at `path`; InputError when it is anything else.

    With `within` (a folder), `path` must lie inside it once every symbolic link is resolved.
    """
    target = path
    if within is not None:
        target = os.path.realpath(path)
        if not _inside(target, os.path.realpath(within)):
            raise InputError(f"cannot read {one_line(path)}: a symbolic link that leads outside {one_line(within)}")
    try:
        info = os.stat(target)
        if not stat.S_ISREG(info.st_mode):
            raise InputError(f"cannot read {one_line(path)}: {_kind(info.st_mode)}, not a regular file")
        _check_size(path, info.st_size, limit)
        # O_NONBLOCK: should a FIFO have taken the file's place since the stat, opening it does
        # not wait for a writer; fstat then refuses it.
        flags = os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC
        fd = os.open(target, flags | (os.O_NOFOLLOW if within is not None else 0))
        try:
            info = os.fstat(fd)
            if not stat.S_ISREG(info.st_mode):
                raise InputError(f"cannot read {one_line(path)}: {_kind(info.st_mode)}, not a regular file")
            chunks: list[bytes] = []
            total = 0
            while data := os.read(fd, min(1 << 24, limit + 1 - total)):
                chunks.append(data)
                total += len(data)
                _check_size(path, total, limit)  # a file that grows while it is read
            return b"".join(chunks)
        finally:
            os.close(fd)
    except OSError as exc:
        raise InputError(f"cannot read {one_line(path)}: {exc.strerror or exc}") from None


def _check_size(path: str, size: int, limit: int) -> None:
    if size > limit:
        raise InputError(f"cannot read {one_line(path)}: larger than {limit} bytes, "
                         "more than a PNG can take to decode")


class Listing:
    """The PNG entries under a folder, and the sub-folders that could not be listed.

    A plain class, so that `vexmire diff`, which imports this module, need not import
    `dataclasses`."""

    def __init__(self) -> None:
        #: relative names with `/` separators
        self.names: set[str] = set()
        #: relative name of the folder with a trailing `/` -> why it could not be listed
        self.unlisted: dict[str, str] = {}


def list_pngs(root: str, skip: Sequence[str] = (), skip_prefix: str = "\0") -> Listing:
    """The entries named `*.png` under `root`, recursively, whatever their type (reading them
    decides). Folders in `skip` or named with `skip_prefix` are left out; symbolic links to
    folders are not followed. A root that cannot be listed raises InputError."""
    skipped = {os.path.realpath(s) for s in skip}
    listing = Listing()
    pending = [""]
    while pending:
        rel = pending.pop()
        folder = os.path.join(root, *rel.split("/")) if rel else root
        try:
            with os.scandir(folder) as entries:
                found = [(e.name, e.is_dir(follow_symlinks=False)) for e in entries]
        except OSError as exc:
            reason = f"cannot list {one_line(folder)}: {exc.strerror or exc}"
            if not rel:
                raise InputError(reason) from None
            listing.unlisted[rel + "/"] = reason
            continue
        for name, is_dir in found:
            path = f"{rel}/{name}" if rel else name
            if is_dir:
                if not name.startswith(skip_prefix) and os.path.realpath(os.path.join(folder, name)) not in skipped:
                    pending.append(path)
            elif name.lower().endswith(".png"):
                listing.names.add(path)
    return listing


# ---- names ------------------------------------------------------------------------------

# C0 and C1 controls and DEL: a terminal acts on them, a line breaks on them.
_CONTROL = re.compile("[\x00-\x1f\x7f-\x9f]")
# What XML 1.0 cannot hold, not even as a character reference; surrogates cannot occur in
# `readable` text.
_NOT_XML = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\ufffe\uffff]")


def readable(name: str) -> str:
    """`name` as valid text: bytes that are not UTF-8 become `\\xNN`."""
    return os.fsencode(name).decode("utf-8", "backslashreplace")


def is_exact(name: str) -> bool:
    """True when `readable(name)` is the name itself (it is valid UTF-8)."""
    try:
        name.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def _escape(match: re.Match[str]) -> str:
    return match.group().encode("unicode_escape").decode("ascii")


def one_line(name: str) -> str:
    """`readable(name)` with control characters spelled out, for one line on a terminal."""
    return _CONTROL.sub(_escape, readable(name))


def xml_text(text: str) -> str:
    """`text` with the characters XML 1.0 cannot hold spelled out (`\\x1b`)."""
    return _NOT_XML.sub(_escape, readable(text))


def artifact_name(name: str) -> str:
    """Where the report stores the files of pair `name`, relative to an image folder.

    The name itself when every part of it is UTF-8 and short enough to take the thumbnail's
    suffix; a part that is not becomes its readable beginning, `~` and a hash of its bytes.
    """
    parts = name.split("/")
    out: list[str] = []
    for i, part in enumerate(parts):
        raw = os.fsencode(part)
        if is_exact(part) and len(raw) + len(_THUMB_SUFFIX) <= NAME_MAX:
            out.append(part)
            continue
        suffix = ".png" if i == len(parts) - 1 and raw.lower().endswith(b".png") else ""
        stem = raw[: len(raw) - len(suffix)].decode("utf-8", "replace").replace("\ufffd", "_")
        stem = stem.encode("utf-8")[:160].decode("utf-8", "ignore")
        out.append(f"{stem}~{sha256_bytes(raw)[:16]}{suffix}")
    return "/".join(out)


# ---- writing ----------------------------------------------------------------------------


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
    from pathlib import Path

    base = Path(baseline)
    try:
        found = [(n, p) for p in base.parent.iterdir()
                 if (n := _variant_number(base, p)) is not None and p.is_file()]
    except OSError:
        return []
    return [p for _, p in sorted(found)]


def next_variant(baseline: str | os.PathLike[str]) -> Path:
    """The path of the next variant of `baseline`: `name~2.png` for the first one."""
    from pathlib import Path

    base = Path(baseline)
    numbers = [_variant_number(base, p) or 1 for p in variants(base)]
    return base.with_name(f"{base.stem}{VARIANT_MARK}{max(numbers, default=1) + 1}{base.suffix}")


# hashlib, pathlib and tempfile are imported where they are used: `vexmire diff` needs none of them.


def sha256_bytes(data: bytes) -> str:
    import hashlib

    return hashlib.sha256(data).hexdigest()


def sha256_file(path: str | os.PathLike[str]) -> str:
    import hashlib

    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def atomic_write(path: str | os.PathLike[str], data: bytes) -> None:
    """Write `data` to `path` whole or not at all: to a temporary file in the same folder (made
    when missing), flushed to disk, then renamed over the old one. A reader (another pytest-xdist
    worker, a review) sees the old file or the new one, never a part of either. The new file gets
    the permissions a plain write would."""
    target = os.fspath(path)
    folder = os.path.dirname(target) or os.curdir
    os.makedirs(folder, exist_ok=True)
    while True:  # as tempfile.mkstemp makes its file, without importing it
        tmp = os.path.join(folder, f"{TEMP_PREFIX}{os.urandom(8).hex()}.tmp")
        try:
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
            break
        except FileExistsError:
            continue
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
