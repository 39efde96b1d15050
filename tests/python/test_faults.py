"""Failures of the environment and of single batch pairs: which pair failed,
a pool that cannot start its threads, and a second interpreter after the
first was finalised."""

import os
import shutil
import subprocess
import sys
import sysconfig
import traceback

import pytest

import vexmire
from conftest import png_bytes

GOOD = png_bytes(8, 6)
NOT_PNG = b"this is not a PNG file at all"

BATCHES = {
    "diff_batch": vexmire.diff_batch,
    "diff_count_batch": vexmire.diff_count_batch,
    "ssim_batch": vexmire.ssim_batch,
    "compare_batch": vexmire.compare_batch,
    "Comparison.batch": vexmire.Comparison.batch,
}


@pytest.mark.parametrize("name", list(BATCHES))
def test_the_error_of_a_batch_names_its_lowest_failing_pair_in_a_note(name):
    with pytest.raises(ValueError) as alone:
        vexmire.Comparison(NOT_PNG, GOOD)
    pairs = [(GOOD, GOOD)] * 12
    pairs[3] = (NOT_PNG, GOOD)
    pairs[7] = (GOOD, b"")
    for _ in range(5):
        with pytest.raises(ValueError) as failed:
            BATCHES[name](pairs)
        assert str(failed.value) == str(alone.value)
        assert failed.value.__notes__ == ["pair 3 of 12"]
    shown = "".join(traceback.format_exception(failed.value))
    assert shown.endswith(f"ValueError: {alone.value}\npair 3 of 12\n")


# The child limits its address space to a little above what it uses, so
# that the pool's threads cannot get their stacks, then makes its first
# parallel call.
POOL_CHILD = r"""
import resource, sys, vexmire
from conftest import png_bytes
png = png_bytes(8, 6)
def vm_bytes():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmSize:")) * 1024
limit = vm_bytes() + int(sys.argv[1]) * 1024 * 1024
resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
try:
    vexmire.ssim_batch([(png, png)])
    print("finished")
except MemoryError:
    print("MemoryError")
except RuntimeError as e:
    print("RuntimeError:", e)
except BaseException as e:
    print("unexpected", type(e).__name__, e)
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="needs /proc")
def test_a_pool_that_cannot_start_raises_runtime_error():
    here = os.path.dirname(os.path.abspath(__file__))
    outcomes = set()
    for margin_mib in (1, 2, 4, 6, 8, 10, 12, 16):
        out = subprocess.run([sys.executable, "-c", POOL_CHILD, str(margin_mib)], cwd=here,
                             capture_output=True, text=True, timeout=120)
        assert out.returncode == 0, out.stderr
        outcomes.add(out.stdout)
    allowed = {
        "finished\n",
        "MemoryError\n",
        "RuntimeError: the thread pool could not start: "
        "pthread_create has failed: Resource temporarily unavailable\n",
    }
    assert outcomes <= allowed
    assert any(o.startswith("RuntimeError") for o in outcomes), outcomes


EMBED = r"""
#include <Python.h>

static const char script[] =
    "import vexmire\n"
    "assert vexmire.Comparison is not None and vexmire.__version__\n"
    "c = vexmire.Comparison.from_rgba(b'\\x00\\x00\\x00\\xff' * 4, 2, 2,\n"
    "                                 b'\\xff\\xff\\xff\\xff' * 4, 2, 2)\n"
    "assert c.diff_count() == 4\n"
    "assert vexmire.ssim_batch([]) == []\n"
    "print('ok', flush=True)\n";

int main(void) {
  for (int round = 0; round < 3; ++round) {
    Py_Initialize();
    if (PyRun_SimpleString(script) != 0) return 1;
    if (Py_FinalizeEx() < 0) return 2;
  }
  return 0;
}
"""


def test_a_new_interpreter_after_finalisation_gets_a_working_module(tmp_path):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler")
    include = sysconfig.get_config_var("INCLUDEPY")
    libdir = sysconfig.get_config_var("LIBDIR")
    version = sysconfig.get_config_var("LDVERSION")
    source = tmp_path / "embed.c"
    source.write_text(EMBED)
    program = tmp_path / "embed"
    subprocess.run([compiler, str(source), "-o", str(program), f"-I{include}", f"-L{libdir}",
                    f"-Wl,-rpath,{libdir}", f"-lpython{version}", "-lm"], check=True)
    # The embedded interpreter has the base installation's path; it finds
    # the module where this interpreter found it.
    env = dict(os.environ, PYTHONPATH=os.path.dirname(vexmire.__file__),
               PYTHONHOME=sys.base_prefix)
    out = subprocess.run([str(program)], capture_output=True, text=True, env=env, timeout=120)
    assert (out.returncode, out.stdout) == (0, "ok\nok\nok\n"), out.stderr
