"""Running the `vexmire` command in this process, for the CLI and report tests."""

from vexmire_tools.cli import main


def run(capsys, *args):
    """The exit status, stdout and stderr of `vexmire ARGS`."""
    try:
        code = main([str(a) for a in args])
    except SystemExit as exc:
        code = exc.code
    out, err = capsys.readouterr()
    return code, out, err
