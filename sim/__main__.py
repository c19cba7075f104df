"""python3 -m sim: the simulated BMC's command line (sim/cli.py).

It needs Debian's python3-dbus and python3-dbusmock, which only Debian's
interpreter has: run from another python3 (pyenv's, a venv's), it runs
itself again under /usr/bin/python3 with the same arguments."""

import os
import sys
from pathlib import Path

DEBIAN_PYTHON = "/usr/bin/python3"


def debian_python_needed():
    try:
        import dbus.bus  # noqa: F401  pylint: disable=import-outside-toplevel,unused-import
        import dbusmock  # noqa: F401  pylint: disable=import-outside-toplevel,unused-import
    except ImportError:
        return True
    return False


if debian_python_needed():
    if os.path.realpath(sys.executable) == os.path.realpath(DEBIAN_PYTHON) \
            or not os.access(DEBIAN_PYTHON, os.X_OK):
        sys.exit("python3 -m sim needs python3-dbus and python3-dbusmock under "
                 f"{DEBIAN_PYTHON} (scripts/bootstrap installs them); then run "
                 f"{DEBIAN_PYTHON} -m sim from the repository root")
    root = str(Path(__file__).resolve().parent.parent)
    env = dict(os.environ)
    env["PYTHONPATH"] = root + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    os.execve(DEBIAN_PYTHON, [DEBIAN_PYTHON, "-m", "sim"] + sys.argv[1:], env)

from sim.cli import main  # noqa: E402  pylint: disable=wrong-import-position

sys.exit(main())
