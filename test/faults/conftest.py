"""The fixtures of the end-to-end tests (test/e2e/conftest.py), shared
here: each fault cell gets a simulated BMC of its own."""

import importlib.util
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
# The e2e fixtures import their helper modules from their own directory.
sys.path.insert(0, str(HERE.parent / "e2e"))

_spec = importlib.util.spec_from_file_location(
    "e2e_fixtures", HERE.parent / "e2e" / "conftest.py")
_e2e = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_e2e)

build_dir = _e2e.build_dir
libtarvex = _e2e.libtarvex
iana = _e2e.iana
make_bmc = _e2e.make_bmc
