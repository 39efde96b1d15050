# The native helper of vexmire_tools (python/tools/native.cpp).

def decode_masked(
    baseline_png: bytes, current_png: bytes, rects: bytes, /
) -> tuple[bytes, int, int, bytes, int, int]: ...
def paint_png(png: bytes, rects: bytes, colour: tuple[int, int, int], /) -> bytes: ...
def limit_pool(threads: int, /) -> None: ...
def pool_size() -> int: ...
def motion_check(
    baseline_png: bytes,
    current_png: bytes,
    threshold: float,
    include_aa: bool,
    max_dx: int,
    max_dy: int,
    /,
) -> dict[str, object]: ...
