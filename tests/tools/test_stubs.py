"""The stubs describe the module as it is, and type checkers use them."""

import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
TYPED_USAGE = Path(__file__).with_name("typed_usage.py")
CHECKED = [str(ROOT / "examples"), str(TYPED_USAGE), str(TYPED_USAGE.with_name("typed_snapshot_usage.py")),
           str(ROOT / "vexmire_tools")]
BIN = Path(sys.executable).parent


def run(args, cwd):
    return subprocess.run(args, cwd=cwd, capture_output=True, text=True, timeout=600)


def test_stubtest_finds_the_stubs_complete(tmp_path):
    # Run outside the source tree, so that the installed module and stubs are what it reads.
    done = run([sys.executable, "-m", "mypy.stubtest", "vexmire"], tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.strip() == "Success: no issues found in 1 module"


def test_mypy_strict_passes(tmp_path):
    done = run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path), *CHECKED], tmp_path
    )
    assert done.returncode == 0, done.stdout + done.stderr


def test_pyright_strict_passes():
    # The checked paths and strict mode come from [tool.pyright] in pyproject.toml.
    done = run([str(BIN / "pyright"), "--pythonpath", sys.executable], ROOT)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.strip().endswith("0 errors, 0 warnings, 0 informations")


@pytest.fixture
def unignored(tmp_path):
    """typed_usage.py without the ignore comment on its misspelt line, and that line's number."""
    lines = TYPED_USAGE.read_text().splitlines()
    (number,) = [i for i, line in enumerate(lines, 1) if "# type: ignore" in line]
    lines[number - 1] = lines[number - 1].split("  # type: ignore")[0]
    path = tmp_path / "typed_usage.py"
    path.write_text("\n".join(lines) + "\n")
    return path, number


def test_mypy_rejects_a_misspelt_keyword(unignored, tmp_path):
    path, line = unignored
    done = run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", "cache", path.name], tmp_path
    )
    assert done.stdout.splitlines() == [
        f'typed_usage.py:{line}: error: Unexpected keyword argument "treshold" for "diff_count" '
        'of "Comparison"; did you mean "threshold"?  [call-arg]',
        f'typed_usage.py:{line}: note: "diff_count" defined in "vexmire"',
        "Found 1 error in 1 file (checked 1 source file)",
    ]


def test_pyright_rejects_a_misspelt_keyword(unignored, tmp_path):
    path, line = unignored
    done = run([str(BIN / "pyright"), "--pythonpath", sys.executable, str(path)], tmp_path)
    errors = [text.strip() for text in done.stdout.splitlines() if " - error: " in text]
    assert errors == [f'{path}:{line}:25 - error: No parameter named "treshold" (reportCallIssue)']
