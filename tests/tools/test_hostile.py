"""The command and the report under hostile input and faults: what is written, what is read,
odd names, Dask addresses, memory, and bad input to `vexmire diff`."""

import base64
import contextlib
import errno
import json
import os
import pathlib
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

import pytest

from cli_run import run
from conftest import png_of
from vexmire_tools import chunks, files, report
from vexmire_tools.verdict import Options

COMMAND = [sys.executable, "-m", "vexmire_tools"]
WHITE = png_of(4, 4, b"\xff" * 64)
DOTTED = png_of(4, 4, b"\xff" * 20 + b"\x00\x00\x00\xff" + b"\xff" * 40)


def pair_folders(tmp_path, names=("page.png",), baseline=WHITE, current=DOTTED):
    """Two folders holding the same names, `baseline` bytes in one and `current` in the other."""
    b, c = tmp_path / "baseline", tmp_path / "current"
    for folder, data in ((b, baseline), (c, current)):
        folder.mkdir()
        for name in names:
            path = os.path.join(os.fsencode(folder), name if isinstance(name, bytes) else name.encode())
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
    return b, c


def command(*args, timeout=120, **kwargs):
    """The exit status, stdout and stderr of `vexmire ARGS` in a process of its own (a hang
    ends the test instead of the run)."""
    done = subprocess.run([*COMMAND, *map(os.fsencode, map(str, args))], capture_output=True,
                          timeout=timeout, **kwargs)
    return done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")


def tree(root: pathlib.Path) -> dict[str, bytes]:
    return {str(p.relative_to(root)): p.read_bytes() for p in sorted(root.rglob("*")) if p.is_file()}


# ---- writing ----------------------------------------------------------------------------


def _out_is_baseline(tmp_path, b, c):
    (b / "report.json").write_text("{}")  # someone's notes beside the screenshots
    return b, "refusing to write the report to {out}: it is or holds {b}, a compared folder"


def _out_holds_current(tmp_path, b, c):
    (tmp_path / "report.json").write_text("{}")
    return tmp_path, "refusing to write the report to {out}: it is or holds {b}, a compared folder"


def _out_of_another_tool(tmp_path, b, c):
    other = tmp_path / "coverage"
    other.mkdir()
    (other / "report.json").write_text('{"tool": "coverage"}')
    (other / "index.html").write_text("<p>coverage</p>")
    return other, "refusing to replace {out}: it exists and is not a vexmire report"


def _out_with_a_foreign_marker(tmp_path, b, c):
    other = tmp_path / "other"
    other.mkdir()
    (other / "report.json").write_text("{}")
    (other / report.MARKER).write_text('{"format": "something-else", "version": 1}')
    return other, "refusing to replace {out}: it exists and is not a vexmire report"


def _out_links_to_a_report(tmp_path, b, c):
    real = tmp_path / "real"
    assert run_report(b, c, real)[0] == 1
    (tmp_path / "link").symlink_to(real)
    return tmp_path / "link", "refusing to replace {out}: it exists and is not a vexmire report"


def run_report(b, c, out, *options, **kwargs):
    return command("report", b, c, "--out", out, *options, **kwargs)


@pytest.mark.parametrize("setup", [_out_is_baseline, _out_holds_current, _out_of_another_tool,
                                   _out_with_a_foreign_marker, _out_links_to_a_report])
def test_out_replaces_only_a_marked_report(capsys, tmp_path, setup):
    b, c = pair_folders(tmp_path)
    out, message = setup(tmp_path, b, c)
    before = {p: tree(p) for p in (tmp_path,)}
    code, stdout, err = run(capsys, "report", b, c, "--out", out)
    assert (code, stdout) == (2, "")
    assert err == "vexmire: error: " + message.format(out=out, b=b) + "\n"
    assert {p: tree(p) for p in (tmp_path,)} == before  # nothing deleted, nothing written


def test_a_marked_report_is_replaced(capsys, tmp_path):
    b, c = pair_folders(tmp_path)
    out = tmp_path / "out"
    assert run(capsys, "report", b, c, "--out", out)[0] == 1
    marker = json.loads((out / report.MARKER).read_text())
    assert marker == {"format": "vexmire-report", "version": 1}
    shutil.copyfile(b / "page.png", c / "page.png")
    assert run(capsys, "report", b, c, "--out", out)[0] == 0
    assert sorted(os.listdir(tmp_path)) == ["baseline", "current", "out"]


@contextlib.contextmanager
def tiny_disk(path: pathlib.Path, size: str):
    """A tmpfs of `size` mounted at `path`; skips where mounting is not allowed."""
    path.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(path)],
                      capture_output=True).returncode != 0:
        pytest.skip("cannot mount a tmpfs here")
    try:
        yield path
    finally:
        subprocess.run(["umount", "-l", str(path)], check=True)


def many_changed_pairs(tmp_path, examples, count):
    b, c = tmp_path / "b", tmp_path / "c"
    for d in (b, c):
        d.mkdir()
    for i in range(count):
        os.link(examples / "baseline.png", b / f"page{i:03d}.png")
        os.link(examples / "changed.png", c / f"page{i:03d}.png")
    return b, c


def _no_space_at_the_write_call(tmp_path, monkeypatch, capsys, b, c, out):
    real_open = open

    def full_disk_open(path, mode="r", *args, **kwargs):
        if "w" in mode and "thumbs" in str(path):
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC), str(path))
        return real_open(path, mode, *args, **kwargs)

    monkeypatch.setattr(report, "open", full_disk_open, raising=False)
    code, stdout, err = run(capsys, "report", b, c, "--out", out)
    return code, err, f"vexmire: error: cannot write the report to {out}: No space left on device\n"


@pytest.mark.parametrize("fault", ["ENOSPC faked", "ENOSPC on a tmpfs", "SIGINT", "SIGTERM", "SIGHUP"])
def test_a_fault_leaves_the_prior_report_and_no_temporary_folder(capsys, examples, tmp_path, monkeypatch, fault):
    b, c = many_changed_pairs(tmp_path, examples, 60)
    with contextlib.ExitStack() as stack:
        parent = tmp_path
        if fault == "ENOSPC on a tmpfs":
            parent = stack.enter_context(tiny_disk(tmp_path / "disk", "1m"))
        # the prior report: of one pair only, so that it fits the tiny disk
        prior_b, prior_c = tmp_path / "pb", tmp_path / "pc"
        for d in (prior_b, prior_c):
            d.mkdir()
        shutil.copyfile(b / "page000.png", prior_b / "page000.png")
        shutil.copyfile(c / "page000.png", prior_c / "page000.png")
        out = parent / "out"
        assert run(capsys, "report", prior_b, prior_c, "--out", out)[0] == 1
        prior = tree(out)
        if fault == "ENOSPC faked":
            code, err, expected = _no_space_at_the_write_call(tmp_path, monkeypatch, capsys, b, c, out)
        elif fault == "ENOSPC on a tmpfs":
            code, _, err = run_report(b, c, out)
            expected = f"vexmire: error: cannot write the report to {out}: No space left on device\n"
        else:
            signum = getattr(signal, fault)
            # the child handles the signal as a terminal's command would, also when this run
            # ignores it (nohup ignores SIGHUP)
            proc = subprocess.Popen([*COMMAND, "report", b, c, "--out", out, "--chunk-size", "2"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                    preexec_fn=lambda: signal.signal(signum, signal.SIG_DFL))
            deadline = time.monotonic() + 120
            while not list(parent.glob(".vexmire-report-*/diff/*.png")):  # the work is under way
                assert proc.poll() is None and time.monotonic() < deadline
                time.sleep(0.02)
            proc.send_signal(signum)
            _, err = proc.communicate(timeout=60)
            code = proc.returncode
            expected = ("vexmire: interrupted\n" if fault == "SIGINT" else f"vexmire: stopped by {fault}\n")
            assert code == 128 + signum
        if fault.startswith("ENOSPC"):
            assert code == 2
        assert err == expected
        assert tree(out) == prior
        assert sorted(p.name for p in parent.iterdir() if p.name.startswith(".")) == []


# ---- reading ----------------------------------------------------------------------------


def limited_memory(limit=4 << 30):
    """For a child that might read without bound: 4 GiB of address space at most."""
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))


SECRET = b"TOKEN=hunter2 must never reach a report"


def _link_to(target):
    def make(tmp_path, path):
        if target == "secret":
            (tmp_path / "secret.txt").write_bytes(SECRET)
            path.symlink_to(tmp_path / "secret.txt")
        else:
            path.symlink_to(target)
        return "cannot read {path}: a symbolic link that leads outside {c}"
    return make


def _relative_escape(tmp_path, path):
    (tmp_path / "secret.txt").write_bytes(SECRET)
    path.symlink_to(os.path.join("..", "..", "secret.txt"))
    return "cannot read {path}: a symbolic link that leads outside {c}"


def _fifo(tmp_path, path):
    os.mkfifo(path)
    return "cannot read {path}: a FIFO, not a regular file"


def _socket(tmp_path, path):
    s = socket.socket(socket.AF_UNIX)
    cwd = os.getcwd()
    os.chdir(path.parent)  # a socket's path is limited to 107 bytes
    try:
        s.bind(path.name)
    finally:
        os.chdir(cwd)
        s.close()  # the socket's file stays
    return "cannot read {path}: a socket, not a regular file"


def _sparse_giant(tmp_path, path):
    with open(path, "wb") as f:
        f.truncate(files.MAX_FILE_BYTES + 1)
    return f"cannot read {{path}}: larger than {files.MAX_FILE_BYTES} bytes, more than a PNG can take to decode"


def _link_inside(tmp_path, path):
    (path.parent / "real").mkdir()
    (path.parent / "real" / "copy.bin").write_bytes(WHITE)
    path.symlink_to(os.path.join("real", "copy.bin"))
    return None  # followed: the pair is compared


@pytest.mark.parametrize("make", [
    _link_to("/proc/self/environ"), _link_to("secret"), _link_to("/dev/zero"), _relative_escape,
    _fifo, _socket, _sparse_giant, _link_inside,
], ids=["environ", "private-file", "dev-zero", "relative-escape", "fifo", "socket", "giant", "link-inside"])
def test_only_regular_files_inside_the_folders_are_read(tmp_path, make):
    b, c = pair_folders(tmp_path, ["same.png", "sub/x.png"], baseline=WHITE, current=WHITE)
    path = c / "sub" / "x.png"
    path.unlink()
    message = make(tmp_path, path)
    out = tmp_path / "out"
    code, _, err = run_report(b, c, out, preexec_fn=limited_memory)
    assert err == ""
    pairs = {p["name"]: p for p in json.loads((out / "report.json").read_text())["pairs"]}
    assert pairs["same.png"]["status"] == "unchanged"
    if message is None:
        assert (code, pairs["sub/x.png"]["status"]) == (0, "unchanged")
        return
    assert code == 1
    assert (pairs["sub/x.png"]["status"], pairs["sub/x.png"]["error"]) == ("error", message.format(path=path, c=c))
    assert not (out / "current" / "sub" / "x.png").exists()  # never copied
    assert not any(SECRET in data or b"PATH=" in data for data in tree(out).values())


@pytest.mark.parametrize("locked, code, expected", [
    ("current/sub", 1, {"sub/": "cannot read {locked}: Permission denied"}),
    ("baseline", 2, "vexmire: error: cannot list {locked}: Permission denied\n"),
])
def test_a_folder_that_cannot_be_listed_never_passes(capsys, tmp_path, monkeypatch, locked, code, expected):
    b, c = pair_folders(tmp_path, ["same.png", "sub/x.png"], baseline=WHITE, current=WHITE)
    locked_path = tmp_path / locked
    real_scandir = os.scandir

    def scandir(path="."):  # as for a folder of mode 000 to anyone but root
        if os.fspath(path) == str(locked_path):
            raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), os.fspath(path))
        return real_scandir(path)

    monkeypatch.setattr(os, "scandir", scandir)
    out = tmp_path / "out"
    got, _, err = run(capsys, "report", b, c, "--out", out)
    assert got == code
    if code == 2:
        assert err == expected.format(locked=locked_path)
        assert not out.exists()
        return
    pairs = {p["name"]: p for p in json.loads((out / "report.json").read_text())["pairs"]}
    assert {n: p["status"] for n, p in pairs.items()} == {"same.png": "unchanged", "sub/": "error",
                                                          "sub/x.png": "removed"}
    assert pairs["sub/"]["error"] == f"cannot list {locked_path}: Permission denied"


# ---- names ------------------------------------------------------------------------------


def page_data(out: pathlib.Path):
    """The data the page is given, parsed as the page parses it."""
    html = (out / "index.html").read_text("utf-8")
    found = re.search(r'<script id="report-data" type="application/json">(.*?)</script>', html, re.S)
    return json.loads(found.group(1))


def is_text(value) -> bool:
    """True when every string in `value` is valid Unicode (no lone surrogates, which make
    the page's encodeURIComponent throw and JSON readers differ)."""
    try:
        json.dumps(value, ensure_ascii=False).encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


@pytest.mark.parametrize("raw, shown", [
    (b"caf\xe9.png", "caf\\xe9.png"),  # latin-1
    (b"bell\x07.png", "bell\x07.png"),
    (b"\x1b[31mred\x1b[0m.png", "\x1b[31mred\x1b[0m.png"),
    (b"two\nlines.png", "two\nlines.png"),
    (b"quote\"<&>'.png", "quote\"<&>'.png"),
    (b"n" * 251 + b".png", "n" * 251 + ".png"),  # 255 bytes, the longest a name can be
    ("\u00e9".encode() * 125 + b".png", "\u00e9" * 125 + ".png"),
    (b"dir\xff\x01/x.png", "dir\\xff\x01/x.png"),
    (b"#%?.png", "#%?.png"),
], ids=["latin-1", "bell", "escape-sequence", "newline", "markup", "255-bytes", "long-utf8",
        "odd-folder", "url-characters"])
def test_any_name_is_carried_through(capsys, tmp_path, raw, shown):
    b, c = pair_folders(tmp_path, [raw, b"plain.png"])
    out = tmp_path / "out"
    code, stdout, err = run(capsys, "report", b, c, "--out", out)
    assert (code, err) == (1, "")
    pairs = json.loads((out / "report.json").read_text("utf-8"))["pairs"]
    entry = next(p for p in pairs if p["name"] != "plain.png")
    assert (entry["name"], entry["status"]) == (shown, "changed")
    if raw.decode("utf-8", "replace") == shown:
        assert "name_bytes" not in entry
    else:
        assert base64.b64decode(entry["name_bytes"]) == raw
    # junit.xml is well-formed and names the case readably, spelling out what XML cannot hold
    cases = [case.get("name") for case in ET.parse(out / "junit.xml").getroot().iter("testcase")]
    assert sorted(cases) == sorted(["plain.png", files.xml_text(shown)])
    # the page's data is valid text, and its files are where it says they are
    data = page_data(out)
    assert is_text(data)
    page = next(p for p in data["pairs"] if p["name"] == shown)
    assert sorted(page["files"]) == ["baseline", "baseline_thumb", "current", "current_thumb", "diff",
                                   "diff_thumb"]
    assert all((out / rel).is_file() for rel in page["files"].values())
    assert (out / page["files"]["current"]).read_bytes() == DOTTED


# ---- Dask addresses ---------------------------------------------------------------------


@contextlib.contextmanager
def _silent_listener():
    """A TCP port that accepts connections and never says a word."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(8)
    try:
        yield f"tcp://127.0.0.1:{s.getsockname()[1]}"
    finally:
        s.close()


@contextlib.contextmanager
def _no_workers():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=0, processes=False, protocol="tcp", dashboard_address=":0",
                                  scheduler_port=0) as c:
        yield c.scheduler_address


@contextlib.contextmanager
def _refused():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()  # nothing listens there now
    yield f"tcp://127.0.0.1:{port}"


@contextlib.contextmanager
def _given(address):
    yield address


@pytest.mark.parametrize("address, message", [
    (_given("foo::bar"), "not a Dask scheduler address: foo::bar (invalid address 'foo::bar'; "
                         "maybe: ipv6 needs brackets like [::1])"),
    (_given("tcp://"), "not a Dask scheduler address: tcp:// (missing port number in address '')"),
    (_given("http://127.0.0.1:9"), "not a Dask scheduler address: http://127.0.0.1:9 (unknown address scheme "
                                   "'http' (known schemes: ['inproc', 'tcp', 'tls', 'ucx', 'ws', 'wss']))"),
    (_refused(), "cannot reach the Dask scheduler at {address} within 3 s"),
    (_silent_listener(), "cannot reach the Dask scheduler at {address} within 3 s"),
    (_no_workers(), "the Dask scheduler at {address} has no workers (waited 3 s)"),
], ids=["malformed", "no-port", "unknown-scheme", "refused", "silent", "no-workers"])
def test_an_unusable_scheduler_ends_with_one_line(tmp_path, address, message):
    pytest.importorskip("distributed")
    b, c = pair_folders(tmp_path)
    with address as where:
        code, stdout, err = command("report", b, c, "--out", tmp_path / "out", "--dask", where,
                                    "--dask-timeout", "3", timeout=60)
    assert (code, stdout) == (2, "")
    assert err == f"vexmire: error: {message.format(address=where)}\n"
    assert sorted(os.listdir(tmp_path)) == ["baseline", "current"]


# ---- memory -----------------------------------------------------------------------------


def png_header(width: int, height: int) -> bytes:
    """The start of a PNG of this size: all that pricing a pair reads."""
    return b"\x89PNG\r\n\x1a\n" + b"\x00\x00\x00\x0dIHDR" + width.to_bytes(4, "big") + height.to_bytes(4, "big")


def cost(w, h):
    return chunks.pair_cost(png_header(w, h), png_header(w, h))


@pytest.mark.parametrize("sizes, budget, size, batches, held_back", [
    # four hostile pairs of 16384x8000: one at a time, whatever --chunk-size says
    ([(16384, 8000)] * 4, cost(16384, 8000) + 1, 16, [[0], [1], [2], [3]], []),
    ([(16384, 8000)] * 4, 2 * cost(16384, 8000), 16, [[0, 1], [2, 3]], []),
    # small pairs fill a chunk up to --chunk-size; a pair that fits no budget alone is held back
    ([(800, 600)] * 5, 1 << 30, 2, [[0, 1], [2, 3], [4]], []),
    ([(800, 600), (16384, 8000), (800, 600)], 1 << 30, 16, [[0, 2]], [1]),
])
def test_pairs_are_batched_to_the_memory_budget(sizes, budget, size, batches, held_back):
    reads = [chunks.Read(f"p{i}.png", png_header(w, h), png_header(w, h)) for i, (w, h) in enumerate(sizes)]
    planned = list(chunks.plan_chunks(reads, Options(), budget, size))
    assert [[int(name[1:-4]) for name, _, _ in items] for items, _ in planned if items] == batches
    errors = [outcome for _, failed in planned for outcome, _ in failed]
    assert [int(str(e["name"])[1:-4]) for e in errors] == held_back
    need = chunks.pair_cost(reads[1].baseline, reads[1].current) if held_back else 0
    assert [e["error"] for e in errors] == [
        f"comparing it needs about {(need + (1 << 20) - 1) >> 20} MiB, more than the memory budget "
        f"of {budget >> 20} MiB (--memory-budget)"] * len(held_back)
    for items, _ in planned:
        assert sum(chunks.pair_cost(b, c) for _, b, c in items) <= budget


def test_the_memory_budget_option_holds_back_a_pair(capsys, tmp_path):
    big = bomb_png(4096, 4096)
    b, c = pair_folders(tmp_path, ["big.png", "small.png"], baseline=WHITE, current=WHITE)
    (b / "big.png").write_bytes(big)
    (c / "big.png").write_bytes(big)
    out = tmp_path / "out"
    code, _, err = run(capsys, "report", b, c, "--out", out, "--memory-budget", "64M")
    assert (code, err) == (1, "")
    pairs = {p["name"]: p for p in json.loads((out / "report.json").read_text())["pairs"]}
    need = (chunks.pair_cost(big, big) + (1 << 20) - 1) >> 20
    assert (pairs["big.png"]["status"], pairs["big.png"]["error"]) == (
        "error", f"comparing it needs about {need} MiB, more than the memory budget of 64 MiB (--memory-budget)")
    assert pairs["small.png"]["status"] == "unchanged"


# ---- bad input to diff ------------------------------------------------------------------


def bomb_png(width: int, height: int) -> bytes:
    """A PNG of `width` x `height` transparent pixels, a few hundred KiB that decode to
    width * height * 4 bytes."""
    import struct
    import zlib

    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    z = zlib.compressobj(1)
    row = bytes(1 + width * 4)
    body = b"".join(z.compress(row) for _ in range(height)) + z.flush()
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", body) + chunk(b"IEND", b"")


def _diff_case(kind):
    def make(tmp_path):
        good = tmp_path / "good.png"
        good.write_bytes(WHITE)
        if kind == "fifo":
            bad = tmp_path / "x.png"
            os.mkfifo(bad)
            return [good, bad], f"cannot read {bad}: a FIFO, not a regular file"
        if kind == "dev-zero":
            bad = tmp_path / "zero.png"
            bad.symlink_to("/dev/zero")
            return [good, bad], f"cannot read {bad}: a character device, not a regular file"
        if kind == "giant":
            bad = tmp_path / "giant.png"
            with open(bad, "wb") as f:
                f.truncate(files.MAX_FILE_BYTES + 1)
            return [bad, good], (f"cannot read {bad}: larger than {files.MAX_FILE_BYTES} bytes, "
                                 "more than a PNG can take to decode")
        if kind == "escape-name":
            bad = os.path.join(os.fsencode(tmp_path), b"\x1b[2J\ncaf\xe9.png")
            return [good, os.fsdecode(bad)], f"cannot read {tmp_path}/\\x1b[2J\\ncaf\\xe9.png: No such file or directory"
        if kind == "bomb":  # 11000x11000: within the decoder's limit, beyond 1 GiB as a pair
            bad = tmp_path / "bomb.png"
            bad.write_bytes(bomb_png(11000, 11000))
            return [bad, good], f"cannot compare {bad} and {good}: out of memory while comparing this pair"
        raise AssertionError(kind)
    return make


DIFF_CASES = ("fifo", "dev-zero", "giant", "escape-name", "bomb")


@pytest.mark.parametrize("make", [_diff_case(k) for k in DIFF_CASES], ids=DIFF_CASES)
def test_bad_input_to_diff_is_one_line(tmp_path, make):
    args, message = make(tmp_path)
    code, stdout, err = command("diff", *args, "--diff", tmp_path / "d.png", timeout=120,
                                preexec_fn=lambda: limited_memory(1 << 30))
    assert (code, stdout) == (2, "")
    assert err == f"vexmire: error: {message}\n"
    assert [p for p in os.listdir(tmp_path) if p.endswith(".tmp")] == []
