#!/usr/bin/env bash
# Build the libraries the extension links (libspng, libwebp, oneTBB) from source into
# /usr/local inside a manylinux_2_28 image, for cibuildwheel (see pyproject.toml).
# auditwheel then copies them into the wheel.
set -euo pipefail
SPNG=0.7.4
WEBP=1.4.0
TBB=2021.13.0
work=$(mktemp -d)
cd "$work"
fetch() { curl -fsSL "$1" | tar xz; }

dnf install -y zlib-devel >/dev/null

fetch "https://github.com/randy408/libspng/archive/refs/tags/v$SPNG.tar.gz"
cmake -S "libspng-$SPNG" -B spng -DCMAKE_BUILD_TYPE=Release -DSPNG_STATIC=OFF -DBUILD_EXAMPLES=OFF
cmake --build spng -j"$(nproc)" && cmake --install spng

fetch "https://github.com/webmproject/libwebp/archive/refs/tags/v$WEBP.tar.gz"
cmake -S "libwebp-$WEBP" -B webp -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON \
  -DWEBP_BUILD_ANIM_UTILS=OFF -DWEBP_BUILD_CWEBP=OFF -DWEBP_BUILD_DWEBP=OFF -DWEBP_BUILD_GIF2WEBP=OFF \
  -DWEBP_BUILD_IMG2WEBP=OFF -DWEBP_BUILD_VWEBP=OFF -DWEBP_BUILD_WEBPINFO=OFF -DWEBP_BUILD_WEBPMUX=OFF \
  -DWEBP_BUILD_EXTRAS=OFF
cmake --build webp -j"$(nproc)" && cmake --install webp

fetch "https://github.com/uxlfoundation/oneTBB/archive/refs/tags/v$TBB.tar.gz"
cmake -S "oneTBB-$TBB" -B tbb -DCMAKE_BUILD_TYPE=Release -DTBB_TEST=OFF -DTBB_EXAMPLES=OFF -DTBB_STRICT=OFF
cmake --build tbb -j"$(nproc)" && cmake --install tbb

rm -rf "$work"
