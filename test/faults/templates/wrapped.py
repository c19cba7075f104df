"""Loads one of sim/services/ as the base of a fault template here."""

import importlib.util
from pathlib import Path

SERVICES = Path(__file__).resolve().parents[3] / "sim" / "services"


def base(name):
    """The module of sim/services/NAME.py, loaded from its file."""
    module_spec = importlib.util.spec_from_file_location(f"base_{name}", SERVICES / f"{name}.py")
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


def public(module):
    """The module's names a template exports, for globals().update()."""
    return {k: v for k, v in vars(module).items() if not k.startswith("__")}
