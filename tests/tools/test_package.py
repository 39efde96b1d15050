"""The companion package installs beside the module and leaves the module's surface alone."""

import importlib.resources

import vexmire
import vexmire_tools


def test_package_is_typed_and_beside_the_module():
    assert importlib.resources.files(vexmire_tools).joinpath("py.typed").is_file()
    assert not hasattr(vexmire, "vexmire_tools")
