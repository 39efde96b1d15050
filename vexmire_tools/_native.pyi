# The native helper of vexmire_tools (python/tools/native.cpp).

from typing import Literal, TypedDict, type_check_only

Details = Literal["never", "on_failure", "always"]

@type_check_only
class JudgeOptions(TypedDict, total=False):
    threshold: float  # 0.1
    include_aa: bool  # False
    ignore: bytes  # packed rectangles, four little-endian int64 each: x, y, width, height
    max_diff_pixels: int | None  # neither limit given: nothing may differ
    max_diff_ratio: float | None  # of the canvas area, [0.0, 1.0]
    min_ssim: float | None  # [0.0, 1.0]; SSIM is then always computed
    absorb_shifts: bool  # False: a shifted pair fails
    ssim: Details  # "on_failure"
    explain: Details  # "on_failure": row alignment and regions
    diff_image: Details  # "never"
    diff_image_when_equal: bool  # False: a pair without differing pixels has no difference image
    thumbnail_width: int | None  # None: no thumbnails
    thumbnail_height: int | None  # crop height of the thumbnails
    max_clusters: int  # 100
    noise: Literal["none", "render"]  # "none"; "render": clusters rendering noise explains are excused
    max_move_dx: int  # 200: the move window, columns, [0, 4096]
    max_move_dy: int  # 200: rows, [0, 4096]
    fingerprints: bool  # True: each region's change fingerprint (0 when False)
    plain_diff: bool  # True: also the plain difference image where an alignment or the motion decided

@type_check_only
class Alignment(TypedDict):
    aligned: bool
    inserted_rows: int
    deleted_rows: int
    residual_count: int
    bands: list[tuple[Literal["inserted", "deleted"], int, int]]  # (kind, y, rows)

@type_check_only
class BandOffset(TypedDict):
    y: int  # current rows y .. y + rows - 1 show their baseline rows moved right by dx
    rows: int
    dx: int
    entered_columns: int  # current columns with no baseline column
    left_columns: int  # baseline columns with no current column

@type_check_only
class Move(TypedDict):
    source: tuple[int, int, int, int]  # (x, y, w, h) in the baseline
    destination: tuple[int, int, int, int]  # in the current image
    dx: int  # besides the shift of its band
    dy: int
    pixels: int  # differing pixels the move explains
    changed: int  # differing pixels of its clusters it does not explain

@type_check_only
class Motion(TypedDict):
    residual_count: int  # what neither row shifts, band offsets nor moves explain
    moved_count: int
    decided: bool  # count, ssim, regions and diff come from the motion analysis
    band_offsets: list[BandOffset]
    moves: list[Move]

@type_check_only
class Images(TypedDict, total=False):
    diff: bytes  # PNG of the deciding difference image
    plain_diff: bytes  # PNG of the plain one, when the deciding one is aligned
    baseline_thumb: bytes  # WebP thumbnails
    current_thumb: bytes
    diff_thumb: bytes

@type_check_only
class Judgement(TypedDict):
    status: Literal["unchanged", "shifted", "changed"]
    passed: bool
    count: int  # the deciding count: the residual when the alignment decided
    plain_count: int
    width: int  # the canvas
    height: int
    baseline_size: tuple[int, int]
    current_size: tuple[int, int]
    size_mismatch: bool
    ssim: float | None  # None when not computed; may be NaN
    aligned_ssim_used: bool  # ssim (and count, regions, diff) come from the alignment or motion
    alignment: Alignment | None  # None when the rows were not aligned
    motion: Motion | None  # None when the motion analysis did not run or matched no rows
    regions: list[tuple[int, int, int, int, int, int]]  # (x, y, w, h, differing, mask_pixels)
    fingerprints: list[int]  # each region's change fingerprint (64 bits), in the order of regions
    total_regions: int  # not excused
    images: Images
    # (x, y, w, h, differing, reason) of the clusters excused as rendering noise; count,
    # status and regions leave their pixels out
    excused: list[tuple[int, int, int, int, int, str]]
    excused_pixels: int  # the differing pixels they excuse, of the plain count or of the residual

@type_check_only
class PairFailure(TypedDict):
    error: str
    side: Literal["baseline", "current", "pair"]
    kind: Literal["value", "memory"]

def judge(baseline: bytes, current: bytes, options: JudgeOptions) -> Judgement: ...
def judge_batch(
    pairs: list[tuple[bytes, bytes]], options: JudgeOptions
) -> list[Judgement | PairFailure]: ...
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
    image: bool = True,
    /,
) -> dict[str, object]: ...
def noise_check(
    baseline_png: bytes, current_png: bytes, threshold: float, include_aa: bool, /
) -> tuple[int, int, list[tuple[int, int, int, int, int, bool, str]]]: ...
