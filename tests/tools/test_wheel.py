"""The self-contained wheel (`scripts/check wheel`) works where the system's libraries are gone.

The wheel is installed into a fresh venv; then, in a private mount namespace, an empty file is
bind-mounted over every system copy of libspng, libwebp, oneTBB and libdeflate, so the dynamic
loader cannot use them. The wheel must import and compare there, loading only its own copies,
while the plain build (linked against the system copies) must fail to import: that shows the
hiding works.
"""

import glob
import json
import os
import pathlib
import shutil
import subprocess
import sys
import zipfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
WHEELHOUSE = pathlib.Path(os.environ.get("VEXMIRE_WHEELHOUSE", ROOT / "build" / "wheelhouse"))
EXAMPLES = ROOT / "examples"
LIBRARIES = ("libspng", "libwebp", "libsharpyuv", "libtbb", "libdeflate")
SYSTEM_DIRS = ("/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib64", "/usr/local/lib")

USE = f"""
import json, vexmire
from vexmire_tools import _native
b = open({str(EXAMPLES / 'baseline.png')!r}, 'rb').read()
c = open({str(EXAMPLES / 'changed.png')!r}, 'rb').read()
count, ssim, w, h, diff, thumb = vexmire.compare_batch([(b, c)], return_diff=True, thumbnail_width=100)[0]
maps = open('/proc/self/maps').read().split()
loaded = sorted({{p for p in maps if p.startswith('/') and any(l in p for l in {LIBRARIES!r})}})
cores = sorted({{p for p in maps if p.startswith('/') and 'libvexmire_core' in p}})
print(json.dumps({{'count': count, 'diff': diff[:4].hex(), 'thumb': thumb[:4].hex(), 'loaded': loaded,
                  'module': vexmire.__file__, 'cores': cores}}))
"""


def wheel() -> pathlib.Path:
    found = sorted(WHEELHOUSE.glob("vexmire-*-manylinux*.whl"))
    if not found:
        pytest.skip(f"no repaired wheel in {WHEELHOUSE}: run scripts/check wheel")
    return found[-1]


def system_copies() -> list[str]:
    """The system's files of the bundled libraries (real files, each once)."""
    seen, files = set(), []
    for d in SYSTEM_DIRS:
        for path in glob.glob(os.path.join(d, "lib*.so*")):
            if os.path.basename(path).startswith(LIBRARIES) and os.path.isfile(path):
                real = os.path.realpath(path)
                if real not in seen:
                    seen.add(real)
                    files.append(real)
    return files


@pytest.fixture(scope="module")
def venv(tmp_path_factory) -> pathlib.Path:
    """A fresh venv with only the repaired wheel installed (no build tools, no system venv)."""
    whl = wheel()
    env = tmp_path_factory.mktemp("venv") / "venv"
    subprocess.run([sys.executable, "-m", "venv", env], check=True, timeout=300)
    subprocess.run([env / "bin" / "python", "-m", "pip", "install", "-q", "--no-index", "--no-deps",
                    "--disable-pip-version-check", whl], check=True, timeout=300)
    return env


def hidden(tmp_path: pathlib.Path, command: list[str]) -> subprocess.CompletedProcess[str]:
    """Run `command` in a mount namespace where the system copies are empty files."""
    if shutil.which("unshare") is None or subprocess.run(["unshare", "--mount", "true"]).returncode != 0:
        pytest.skip("needs unshare --mount (root)")
    empty = tmp_path / "empty.so"
    empty.write_bytes(b"")
    copies = system_copies()
    assert copies, "no system copy of the libraries to hide"
    script = "set -e\n" + "".join(f"mount --bind {empty} {c}\n" for c in copies) + 'exec "$@"\n'
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_LIBRARY_PATH", "LD_PRELOAD")}
    return subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh", *command],
                          capture_output=True, text=True, timeout=300, env=env)


def test_wheel_is_abi3_manylinux_and_carries_the_libraries():
    whl = wheel()
    assert whl.name.startswith("vexmire-1.3.0-cp312-abi3-manylinux_")
    assert whl.name.endswith("_x86_64.whl")
    with zipfile.ZipFile(whl) as z:
        libs = sorted(n.split("/")[1].split("-")[0] for n in z.namelist() if n.startswith("vexmire.libs/") and n[-1] != "/")
        names = z.namelist()
    assert {"libspng", "libwebp", "libtbb"} <= set(libs)
    assert "vexmire_tools/page/report.html" in names and "vexmire_tools/cli.py" in names


def test_wheel_works_without_the_system_libraries(venv, tmp_path):
    python = str(venv / "bin" / "python")
    done = hidden(tmp_path, [python, "-I", "-c", USE])
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    assert result["module"].startswith(str(venv))
    assert (result["count"], result["diff"], result["thumb"]) == (4200, "89504e47", "52494646")
    assert result["loaded"], "none of the libraries was loaded"
    assert all(p.startswith(str(venv)) and "/vexmire.libs/" in p for p in result["loaded"]), result["loaded"]
    # the module and the tools' helper share one copy of the core
    assert len(result["cores"]) == 1 and result["cores"][0].startswith(str(venv)), result["cores"]

    # the console script too
    done = hidden(tmp_path, [str(venv / "bin" / "vexmire"), "diff", str(EXAMPLES / "baseline.png"),
                             str(EXAMPLES / "shifted.png"), "--shifts", "absorb", "--json"])
    assert done.returncode == 1, done.stderr
    assert json.loads(done.stdout)["alignment"]["residual_count"] == 64


def test_plain_build_fails_where_the_libraries_are_hidden(tmp_path):
    """The control: the build linked against the system's copies cannot load there."""
    import vexmire

    plain = pathlib.Path(vexmire.__file__)
    libs = plain.parent / "vexmire.libs"
    if any(p.name.startswith("libtbb") for p in libs.glob("*")):
        pytest.skip("the running vexmire is itself the repaired wheel")
    isolated = tmp_path / "plain"
    (isolated / "vexmire.libs").mkdir(parents=True)
    shutil.copy(plain, isolated / plain.name)
    for core in libs.glob("libvexmire_core*"):  # the core it links, which finds the system's copies
        shutil.copy(core, isolated / "vexmire.libs" / core.name)
    done = hidden(tmp_path, [sys.executable, "-I", "-c",
                             f"import sys; sys.path.insert(0, {str(isolated)!r}); import vexmire"])
    assert done.returncode != 0
    last = done.stderr.strip().splitlines()[-1]
    assert last.startswith("ImportError: ") and last.endswith(": file too short"), done.stderr
