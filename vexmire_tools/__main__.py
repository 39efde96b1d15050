"""`python -m vexmire_tools` runs the `vexmire` command."""

import sys

from vexmire_tools.cli import main

sys.exit(main())
