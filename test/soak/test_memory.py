"""Which private dirty memory the soak counts as the emulator's under
qemu-user, and when it takes a program for emulated."""

import pytest

# pytest puts this file's directory first on the path.
import soak

QEMU = "/usr/bin/qemu-arm-static"


def mapping(span, perms, path, dirty):
    head = f"{span} {perms} 00000000 00:00 0"
    return (f"{head:<73}{path}\n" if path else head + "\n") + \
        f"Size:               1024 kB\nPrivate_Dirty:      {dirty:>5} kB\nVmFlags: rd wr mr\n"


SMAPS = "".join([
    mapping("00010000-00200000", "r-xp", "/stack/bin/ipmid", 0),
    mapping("40059000-400c7000", "rw-p", "", 252),           # the target's heap
    mapping("555556366000-555556655000", "rw-p", "[heap]", 2936),
    mapping("555555554000-555555700000", "rw-p", QEMU, 40),
    mapping("7f08d0000000-7f08d7fff000", "rwxp", "", 7000),  # translation cache
    mapping("7f08e0000000-7f08e0100000", "rw-p", "", 100),
    mapping("7ffd0000-7ffd2000", "rw-p", "[stack]", 12),
])


@pytest.mark.parametrize("exe, expected", [
    (QEMU, (10340, 2936 + 40 + 7000)),
    # Natively the program's own file and heap are the same mappings: the
    # soak does not use the part there.
    ("/stack/bin/ipmid", (10340, 2936 + 7000)),
])
def test_the_emulator_owns_its_heap_file_and_translation_cache(exe, expected):
    assert soak.dirty_kib(SMAPS, exe) == expected


def test_a_target_heap_that_grows_counts_as_the_target_s():
    grown = SMAPS.replace("Private_Dirty:        252 kB", "Private_Dirty:        328 kB")
    before, after = soak.dirty_kib(SMAPS, QEMU), soak.dirty_kib(grown, QEMU)
    assert (after[0] - before[0], after[1] - before[1]) == (76, 0)


def elf(path, elfclass, machine):
    path.write_bytes(b"\x7fELF" + bytes([elfclass, 1, 1]) + bytes(9)
                     + (3).to_bytes(2, "little") + machine.to_bytes(2, "little"))
    return path


def test_a_program_for_another_cpu_is_emulated(tmp_path):
    host = soak.elf_machine("/proc/self/exe")
    other = 40 if host != 40 else 62  # ARM, else x86-64
    assert soak.emulated(elf(tmp_path / "target", 1, other))
    assert not soak.emulated(elf(tmp_path / "native", 2, host))
