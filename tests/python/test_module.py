"""The module object, its classes and the shared object's exports."""

import importlib
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import vexmire

NAMES = [
    "__version__", "Comparison", "ClustersResult", "Cluster", "BoundingBox", "RowAlignment",
    "RowSegment", "ShiftBand", "thumbnail", "diff_batch", "diff_count_batch", "ssim_batch",
    "compare_batch",
]
CLASSES = NAMES[1:8]
RESULT_CLASSES = CLASSES[1:]


def test_module_attributes():
    assert vexmire.__version__ == "1.3.0"
    assert vexmire.__doc__ == ""
    assert vexmire.__all__ == NAMES
    standard = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}
    assert set(dir(vexmire)) - standard == set(NAMES) | {"__all__"}


def test_second_import_gives_the_same_objects():
    first = vexmire
    del sys.modules["vexmire"]
    try:
        again = importlib.import_module("vexmire")
        assert again is first
        assert again.Comparison is first.Comparison
    finally:
        sys.modules["vexmire"] = first


def test_second_interpreter_is_refused():
    testcapi = pytest.importorskip("_testcapi")
    read_fd, write_fd = os.pipe()
    code = textwrap.dedent(f"""
        import os
        try:
            import vexmire
            os.write({write_fd}, b"imported")
        except ImportError:
            os.write({write_fd}, b"ImportError")
    """)
    try:
        testcapi.run_in_subinterp(code)
        assert os.read(read_fd, 64) == b"ImportError"
    finally:
        os.close(read_fd)
        os.close(write_fd)


@pytest.mark.parametrize("name", CLASSES)
def test_class_registration(name):
    cls = getattr(vexmire, name)
    assert cls.__module__ == "builtins"
    assert cls.__name__ == name
    assert cls.__qualname__ == name
    assert repr(cls) == f"<class 'builtins.{name}'>"
    assert cls.__base__ is object
    assert not hasattr(cls, "__dict__") or "__dict__" not in cls.__dict__
    assert "__weakref__" not in cls.__dict__
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    with pytest.raises(TypeError):
        cls.extra = 1


@pytest.mark.parametrize("name", RESULT_CLASSES)
def test_result_classes_have_no_constructor(name):
    with pytest.raises(TypeError) as info:
        getattr(vexmire, name)(1, 2, 3, 4)
    assert str(info.value) == f"No constructor defined for {name}"


def test_comparison_signature_and_docs():
    import inspect

    assert vexmire.Comparison.__text_signature__ == "(baseline_png, current_png)"
    assert str(inspect.signature(vexmire.Comparison)) == "(baseline_png, current_png)"
    assert vexmire.Comparison.from_rgba.__doc__ == (
        "Create a Comparison from pre-decoded RGBA buffers.")
    assert vexmire.Comparison.from_rgba.__text_signature__ == (
        "(baseline_rgba, baseline_width, baseline_height, current_rgba, current_width, "
        "current_height)")


def test_instances_are_immutable(pair):
    with pytest.raises(AttributeError):
        pair.width = 3
    with pytest.raises(AttributeError):
        pair.anything = 3


def test_only_the_init_function_is_exported():
    path = pathlib.Path(vexmire.__file__)
    out = subprocess.run(["nm", "-D", "--defined-only", str(path)], capture_output=True,
                         text=True, check=True).stdout
    symbols = [line.split()[-1] for line in out.splitlines() if line.strip()]
    assert symbols == ["PyInit_vexmire"]
