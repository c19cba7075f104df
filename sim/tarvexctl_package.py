"""How the tests load tarvexctl's package as Python modules: from a built
zipapp (the build's or an install's) or from the directory that holds the
source package."""

import importlib
import importlib.machinery
import importlib.util
import pkgutil
import sys

PACKAGE = "tarvexctl"


def load_tarvexctl(where):
    """The package found in WHERE (a zipapp file, or the directory holding
    the package), each of its modules imported. A package loaded before
    from elsewhere (another install's) is dropped first."""
    for name in [n for n in sys.modules if n.split(".")[0] == PACKAGE]:
        del sys.modules[name]
    module_spec = importlib.machinery.PathFinder.find_spec(PACKAGE, [str(where)])
    if module_spec is None:
        raise ImportError(f"no {PACKAGE} package in {where}")
    package = importlib.util.module_from_spec(module_spec)
    sys.modules[PACKAGE] = package
    module_spec.loader.exec_module(package)
    for module in pkgutil.iter_modules(package.__path__):
        if module.name != "__main__":
            importlib.import_module(f"{PACKAGE}.{module.name}")
    return package
