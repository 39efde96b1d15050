"""cibuildwheel's check of a built wheel: import it, compare the sample pair, run the command."""

import pathlib
import subprocess
import sys

import vexmire

examples = pathlib.Path(__file__).resolve().parents[1] / "examples"
base, changed = (examples / "baseline.png").read_bytes(), (examples / "changed.png").read_bytes()
count, _, width, height, _, thumb = vexmire.compare_batch([(base, changed)], thumbnail_width=100)[0]
assert (count, width, height) == (4200, 800, 1000), (count, width, height)
assert thumb is not None and thumb[:4] == b"RIFF"
done = subprocess.run([sys.executable, "-m", "vexmire_tools", "diff", str(examples / "baseline.png"),
                       str(examples / "changed.png"), "--json"], capture_output=True, text=True)
assert done.returncode == 1, done.stderr
print("vexmire wheel ok")
