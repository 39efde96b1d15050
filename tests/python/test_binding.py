"""Binding and conversion messages, asserted whole."""

import sys

import pytest

import vexmire
from conftest import png_bytes

PNG = png_bytes(4, 3)
OUT_OF_RANGE = "out of range integral type conversion attempted"
TUPLE_LEN = "expected tuple of length {}, but got tuple of length {}"
CONVERT = "argument '{}': '{}' object cannot be converted to '{}'"


@pytest.fixture(scope="module")
def c():
    return vexmire.Comparison(PNG, PNG)


def call(c, target, *args, **kwargs):
    if target.startswith("c."):
        return getattr(c, target[2:])(*args, **kwargs)
    if target.startswith("Comparison."):
        return getattr(vexmire.Comparison, target[len("Comparison."):])(*args, **kwargs)
    return getattr(vexmire, target)(*args, **kwargs)


BINDING_CASES = [
    # too many positional arguments
    ("c.diff_count", (0.1, False, 3), {},
     "Comparison.diff_count() takes from 0 to 2 positional arguments but 3 were given"),
    ("Comparison.from_rgba", (b"", 0, 0, b"", 0, 0, 7), {},
     "Comparison.from_rgba() takes 6 positional arguments but 7 were given"),
    ("c.aligned_ssim", (1, 2), {},
     "Comparison.aligned_ssim() takes 1 positional arguments but 2 were given"),
    ("ssim_batch", ([], []), {}, "ssim_batch() takes 1 positional arguments but 2 were given"),
    ("thumbnail", (PNG, 1, 2, 3), {},
     "thumbnail() takes from 1 to 3 positional arguments but 4 were given"),
    # unknown and repeated keywords
    ("c.diff_count", (), {"alpha": 0.5},
     "Comparison.diff_count() got an unexpected keyword argument 'alpha'"),
    ("c.diff_count", (0.2,), {"threshold": 0.1},
     "Comparison.diff_count() got multiple values for argument 'threshold'"),
    # missing required arguments
    ("diff_batch", (), {}, "diff_batch() missing 1 required positional argument: 'pairs'"),
    ("c.diff_count_capped", (), {},
     "Comparison.diff_count_capped() missing 1 required positional argument: 'max_diffs'"),
    ("Comparison.from_rgba", (b"",), {},
     "Comparison.from_rgba() missing 5 required positional arguments: 'baseline_width', "
     "'baseline_height', 'current_rgba', 'current_width', and 'current_height'"),
    ("Comparison.from_rgba", (b"", 0, 0, b""), {},
     "Comparison.from_rgba() missing 2 required positional arguments: 'current_width' and "
     "'current_height'"),
]


@pytest.mark.parametrize("target, args, kwargs, message", BINDING_CASES)
def test_binding_messages(c, target, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        call(c, target, *args, **kwargs)
    assert str(info.value) == message


CONVERSION_CASES = [
    # flags
    ("c.diff_count", {"include_aa": 1}, TypeError, CONVERT.format("include_aa", "int", "PyBool")),
    ("c.diff_count", {"include_aa": None}, TypeError,
     CONVERT.format("include_aa", "NoneType", "PyBool")),
    # colours
    ("c.diff_image", {"diff_color": [255, 0, 0]}, TypeError,
     CONVERT.format("diff_color", "list", "PyTuple")),
    ("c.diff_image", {"diff_color": (255, 0)}, ValueError, TUPLE_LEN.format(3, 2)),
    ("c.diff_image", {"aa_color": (1, 2, 3, 4)}, ValueError, TUPLE_LEN.format(3, 4)),
    ("c.diff_image", {"diff_color": (256, 0, 0)}, OverflowError, OUT_OF_RANGE),
    ("c.diff_image", {"diff_color": (-1, 0, 0)}, OverflowError, OUT_OF_RANGE),
    ("c.diff_image", {"diff_color_alt": (0, 2**70, 0)}, OverflowError, OUT_OF_RANGE),
    ("c.diff_image", {"diff_color_alt": (0, 1.5, 0)}, TypeError,
     "argument 'diff_color_alt': 'float' object cannot be interpreted as an integer"),
    # counts
    ("c.diff_count_capped", {"max_diffs": -1}, OverflowError, None),
    ("c.diff_count_capped", {"max_diffs": 2**64}, OverflowError, None),
    ("c.diff_count_capped", {"max_diffs": 2.0}, TypeError,
     "argument 'max_diffs': 'float' object cannot be interpreted as an integer"),
    ("c.current_thumbnail", {"height": "1"}, TypeError,
     "argument 'height': 'str' object cannot be interpreted as an integer"),
    # reals
    ("c.diff_count", {"threshold": "0.1"}, TypeError,
     "argument 'threshold': must be real number, not str"),
    # alignments
    ("c.aligned_clusters", {"alignment": 5}, TypeError,
     CONVERT.format("alignment", "int", "RowAlignment")),
    # byte strings
    ("thumbnail", {"png_bytes": bytearray(PNG)}, TypeError,
     CONVERT.format("png_bytes", "bytearray", "PyBytes")),
    # pair lists
    ("diff_batch", {"pairs": "ab"}, TypeError,
     "argument 'pairs': a 'str' cannot be extracted into a byte vector"),
    ("diff_batch", {"pairs": 5}, TypeError, CONVERT.format("pairs", "int", "Sequence")),
    ("diff_batch", {"pairs": [[PNG, PNG]]}, TypeError, CONVERT.format("pairs", "list", "PyTuple")),
    ("diff_batch", {"pairs": [(PNG, PNG, PNG)]}, ValueError, TUPLE_LEN.format(2, 3)),
    ("diff_batch", {"pairs": [(PNG, "png")]}, TypeError,
     "argument 'pairs': a 'str' cannot be extracted into a byte vector"),
    ("diff_batch", {"pairs": [(PNG, 5)]}, TypeError, CONVERT.format("pairs", "int", "Sequence")),
    ("diff_batch", {"pairs": [(PNG, [1, 256])]}, OverflowError, OUT_OF_RANGE),
    ("diff_batch", {"pairs": [(PNG, [1, -1])]}, OverflowError, OUT_OF_RANGE),
    ("diff_batch", {"pairs": [(PNG, [1, "x"])]}, TypeError,
     "argument 'pairs': 'str' object cannot be interpreted as an integer"),
]


@pytest.mark.parametrize("target, kwargs, exc, message", CONVERSION_CASES)
def test_conversion_messages(c, target, kwargs, exc, message):
    with pytest.raises(exc) as info:
        call(c, target, **kwargs)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message


def test_flags_accept_bools_and_numpy_bools(c):
    np = pytest.importorskip("numpy")
    assert c.diff_count(include_aa=True) == c.diff_count(include_aa=np.bool_(True))
    assert c.diff_count(include_aa=np.False_) == c.diff_count()


def test_byte_sequences_of_every_kind_are_copied():
    as_list = list(PNG)
    results = vexmire.diff_count_batch([(PNG, bytearray(PNG)), (as_list, tuple(PNG))])
    assert results == [(0, 4, 3), (0, 4, 3)]


class Claims:
    """A sequence that reports a length far beyond what it holds."""

    def __len__(self):
        return sys.maxsize

    def __getitem__(self, i):
        raise IndexError(i)


@pytest.mark.parametrize("pairs", [Claims(), [(Claims(), PNG)], [(PNG, Claims())]],
                         ids=["list", "baseline", "current"])
@pytest.mark.parametrize("target", ["diff_batch", "Comparison.batch"])
def test_a_sequence_too_long_to_copy_is_a_memory_error(c, target, pairs):
    with pytest.raises(MemoryError):
        call(c, target, pairs)


def test_count_through_the_index_protocol(c):
    class Index:
        def __index__(self):
            return 5

    assert c.diff_count_capped(Index()) == 0
    assert c.diff_count_capped(True) == 0


def test_real_through_float_conversion(c):
    class Real:
        def __float__(self):
            return 0.5

    assert c.diff_count(threshold=Real()) == c.diff_count(0.5)
    assert c.diff_count(threshold=1) == c.diff_count(1.0)


@pytest.mark.parametrize("target, kwargs, message", [
    ("c.diff_count", {"threshold": float("nan")}, "threshold must be in the range [0.0, 1.0]"),
    ("c.diff_count", {"threshold": 1.5}, "threshold must be in the range [0.0, 1.0]"),
    ("c.diff_count", {"threshold": -0.0001}, "threshold must be in the range [0.0, 1.0]"),
    ("c.diff_image", {"alpha": -0.1}, "alpha must be in the range [0.0, 1.0]"),
    ("c.diff_image", {"alpha": float("nan")}, "alpha must be in the range [0.0, 1.0]"),
    ("c.diff_image", {"threshold": 2, "alpha": 2}, "threshold must be in the range [0.0, 1.0]"),
    ("c.row_alignment", {"max_edit_ratio": 1.5},
     "max_edit_ratio must be in the range [0.0, 1.0]"),
    ("c.row_alignment", {"threshold": 7, "max_edit_ratio": 1.5},
     "threshold must be in the range [0.0, 1.0]"),
    ("diff_batch", {"pairs": [], "threshold": -1}, "threshold must be in the range [0.0, 1.0]"),
    ("compare_batch", {"pairs": [], "alpha": 3}, "alpha must be in the range [0.0, 1.0]"),
])
def test_range_checks(c, target, kwargs, message):
    with pytest.raises(ValueError) as info:
        call(c, target, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("value", [0.0, 1.0])
def test_range_ends_are_accepted(c, value):
    c.diff_count(threshold=value)
    c.diff_image(alpha=value)
    c.row_alignment(max_edit_ratio=value)


def test_ssim_takes_no_arguments(c):
    with pytest.raises(TypeError):
        c.ssim(1)
    with pytest.raises(TypeError):
        c.ssim(x=1)


def test_methods_check_self():
    with pytest.raises(TypeError):
        vexmire.Comparison.diff_count(5)
