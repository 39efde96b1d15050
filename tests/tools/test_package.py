"""The companion package installs beside the module and leaves the module's surface alone."""

import importlib.resources

import vexmire
import vexmire_tools


def test_package_is_typed_and_beside_the_module():
    assert importlib.resources.files(vexmire_tools).joinpath("py.typed").is_file()
    assert not hasattr(vexmire, "vexmire_tools")


def test_the_package_imports_in_no_circle():
    """Every module's imports of the package, at any depth of the module, form no cycle."""
    import ast
    import pathlib

    root = pathlib.Path(vexmire_tools.__file__).parent
    edges = {}
    for path in root.glob("*.py"):
        deps = set()
        for node in ast.walk(ast.parse(path.read_text())):
            if isinstance(node, ast.ImportFrom) and node.module:
                if node.module == "vexmire_tools":
                    deps |= {alias.name for alias in node.names}
                elif node.module.startswith("vexmire_tools."):
                    deps.add(node.module.split(".")[1])
        edges[path.stem] = deps & {p.stem for p in root.glob("*.py")} - {path.stem}

    def visit(name, trail):
        assert name not in trail, " -> ".join([*trail, name])
        for dep in edges.get(name, ()):
            visit(dep, [*trail, name])

    for name in edges:
        visit(name, [])
    assert edges["const"] == set()  # the leaf that the others share
