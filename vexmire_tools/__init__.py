"""Tools beside the vexmire module: a pytest plugin, a command-line tool and a review report.

The `vexmire` module itself stays a small native surface; everything here is plain Python
that calls it.
"""

from __future__ import annotations

__all__: list[str] = []
