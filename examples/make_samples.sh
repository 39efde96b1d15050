#!/usr/bin/env bash
# Regenerates baseline.png, changed.png and shifted.png from pages/*.html with
# headless chromium, then re-encodes them as small 8-bit RGB PNGs. Not run by CI;
# the PNGs are committed. Needs /usr/bin/chromium (Debian's works) and python3.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
chromium=${CHROMIUM:-chromium}

# shifted.html has a 90 px notice inserted near the top, so its page is 90 px
# taller: the screenshot keeps everything below the notice, moved down.
declare -A heights=([baseline]=1000 [changed]=1000 [shifted]=1090)

for name in baseline changed shifted; do
  profile=$(mktemp -d)
  flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
         --disable-component-update --disable-sync --hide-scrollbars --user-data-dir="$profile")
  [ "$(id -u)" -eq 0 ] && flags+=(--no-sandbox)
  "$chromium" "${flags[@]}" --window-size=800,"${heights[$name]}" \
    --screenshot="$here/$name.png" "file://$here/pages/$name.html" >/dev/null 2>&1
  rm -rf "$profile"
  python3 - "$here/$name.png" <<'PY'
import sys
sys.path.insert(0, __import__("os").path.dirname(sys.argv[1]))
import pngio
path = sys.argv[1]
with open(path, "rb") as f:
    data = f.read()
small = pngio.write_rgb(*pngio.read_rgb(data), optimise=True)
if len(small) < len(data):
    with open(path, "wb") as f:
        f.write(small)
print("%s: %d bytes" % (path.rsplit("/", 1)[-1], min(len(small), len(data))))
PY
done
