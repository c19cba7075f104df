"""The provider's own code holds no instruction an ARM1176 (the AST2500's
core) lacks: the build attributes and the disassembly of each of its
objects, and the disassembly of the library's code outside what the
toolchain's start files and libgcc put there."""

import os
import shlex
import subprocess
from pathlib import Path

import pytest

from arm1176 import attribute_faults, disassembly_faults

LIBRARY = Path(os.environ["TARVEX_LIBRARY"])
OBJDUMP = os.environ["ARM_OBJDUMP"]
CXX = shlex.split(os.environ["ARM32_CXX"])
OBJECT_DIRS = [Path(d) for d in os.environ["TARVEX_PROVIDER_OBJECTS"].split(os.pathsep)]


def own_objects():
    return sorted(o for d in OBJECT_DIRS for o in d.glob("*.o"))


@pytest.fixture(scope="module", name="toolchain_functions")
def fixture_toolchain_functions():
    """The functions the compiler's start files and libgcc define: the
    toolchain's code in the library, not the provider's."""
    files = [subprocess.run([*CXX, f"-print-file-name={name}"], capture_output=True, text=True,
                            check=True).stdout.strip()
             for name in ("crti.o", "crtn.o", "crtbeginS.o", "crtendS.o")]
    files.append(subprocess.run([*CXX, "-print-libgcc-file-name"], capture_output=True,
                                text=True, check=True).stdout.strip())
    names = set()
    for path in files:
        out = subprocess.run(["nm", "--defined-only", path], capture_output=True, text=True,
                             check=True).stdout
        names |= {line.split()[-1] for line in out.splitlines()
                  if len(line.split()) == 3 and line.split()[1] in "Tt"}
    assert "frame_dummy" in names, files
    return frozenset(names)


def test_the_provider_has_its_objects():
    # The provider's sources and the two libraries linked whole into it.
    assert len(own_objects()) >= 20, OBJECT_DIRS


@pytest.mark.parametrize("obj", own_objects(), ids=lambda o: f"{o.parent.name}/{o.name}")
def test_each_object_is_built_for_an_arm1176(obj):
    assert attribute_faults(obj) == []
    assert disassembly_faults(OBJDUMP, obj) == []


def test_the_librarys_own_code_holds_nothing_an_arm1176_lacks(toolchain_functions):
    faults = disassembly_faults(OBJDUMP, LIBRARY, skip=toolchain_functions)
    assert faults == []
    # The scan read the library's code: the provider's entry point is in it.
    out = subprocess.run([OBJDUMP, "-d", str(LIBRARY)], capture_output=True, text=True,
                         check=True).stdout
    assert "<_Z25register_tarvex_functionsv>:" in out


ARMV7_SOURCE = """
#include <atomic>
std::atomic<unsigned> flag;
unsigned field(unsigned word) { return (word >> 3) & 0x1f; }
unsigned wide() { return 0x12345678u; }
void publish() { flag.store(1, std::memory_order_seq_cst); }
"""


def test_an_armv7_object_is_refused(tmp_path):
    """The same checks on code built for ARMv7 in Thumb-2, as Debian's
    armhf defaults build it."""
    source = tmp_path / "armv7.cpp"
    source.write_text(ARMV7_SOURCE)
    obj = tmp_path / "armv7.o"
    compiler = [a for a in CXX if not a.startswith(("-mcpu=", "-mfpu=", "-marm", "-march="))]
    subprocess.run([*compiler, "-O2", "-march=armv7-a", "-mthumb", "-mfpu=vfpv3-d16", "-c",
                    str(source), "-o", str(obj)], check=True)
    attributes = attribute_faults(obj)
    assert "Tag_CPU_arch v7" in attributes and "Tag_THUMB_ISA_use Thumb-2" in attributes
    reasons = {why for _, _, _, why in disassembly_faults(OBJDUMP, obj)}
    assert "a 32-bit Thumb-2 instruction" in reasons, reasons
