"""`python3 -m tarvexctl`, and `python3 tools/tarvexctl` in a checkout."""

import os
import sys

if not __package__:
    # Run as a directory, whose own path is first on sys.path: the package
    # is found from its parent.
    sys.path[0] = os.path.dirname(os.path.abspath(sys.path[0]))

from tarvexctl.cli import entry  # noqa: E402

entry()
