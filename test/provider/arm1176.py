"""What an ARM1176 (the AST2500's core: ARMv6KZ, ARM and Thumb-1, VFPv2)
cannot run, found in ARM objects: their build attributes (readelf -A) and
their disassembly (the toolchain's objdump).

    python3 arm1176.py OBJDUMP FILE...    prints what each file holds that
                                          an ARM1176 lacks, exits 1 if any
"""

import re
import subprocess
import sys

# Tag_CPU_arch values an ARM1176 runs (readelf's words).
CPU_ARCHS = {"Pre-v4", "v4", "v4T", "v5T", "v5TE", "v5TEJ", "v6", "v6KZ", "v6K"}
FP_ARCHS = {"VFPv1", "VFPv2"}

# ARM-state instructions of ARMv6T2, ARMv7 and later (the division
# instructions of the virtualisation extension, the barriers, the
# bit-field and wide moves, the load-acquire/store-release of ARMv8).
ARM_LATER = {"movw", "movt", "bfi", "bfc", "ubfx", "sbfx", "rbit", "mls", "dmb", "dsb",
             "isb", "sdiv", "udiv", "pldw", "lda", "ldab", "ldah", "ldaex", "ldaexb",
             "ldaexh", "ldaexd", "stl", "stlb", "stlh", "stlex", "stlexb", "stlexh",
             "stlexd", "ldrht", "strht", "ldrsht", "ldrsbt", "hvc", "eret", "dbg"}
# Thumb-2 only, though 16 bits wide.
THUMB2_NARROW = re.compile(r"^(it[te]{0,3}|cbn?z)$")
# Floating point beyond VFPv2: registers d16-d31, Advanced SIMD (q
# registers, integer and polynomial element types, structure loads), VFPv3's
# immediate moves and fixed-point conversions, half precision, VFPv4's
# fused multiply-add, ARMv8's rounding and selection.
NEON_TYPE = re.compile(r"\.(i8|i16|i32|i64|p8|p16|p64)\b")
FP_LATER = re.compile(r"^(vld[1-4]|vst[1-4]|vdup|vext|vzip|vuzp|vtrn|vtbl|vtbx|vbsl|vbit|vbif"
                      r"|vfma|vfms|vfnma|vfnms|vcvt[bt]|vrint\w*|vsel\w*|vmaxnm|vminnm)\b")
D_HIGH = re.compile(r"\bd(1[6-9]|2[0-9]|3[01])\b")
Q_REG = re.compile(r"\bq([0-9]|1[0-5])\b")


def attribute_faults(path):
    """What the file's build attributes claim beyond an ARM1176."""
    out = subprocess.run(["readelf", "-A", str(path)], capture_output=True, text=True,
                         check=True).stdout
    tags = dict(re.findall(r"^\s*(Tag_\w+): (.*)$", out, re.M))
    faults = []
    if "Tag_CPU_arch" not in tags:
        faults.append("no Tag_CPU_arch (not an ARM EABI object?)")
    elif tags["Tag_CPU_arch"] not in CPU_ARCHS:
        faults.append(f"Tag_CPU_arch {tags['Tag_CPU_arch']}")
    if tags.get("Tag_THUMB_ISA_use", "Thumb-1") not in ("Thumb-1", "Yes"):
        faults.append(f"Tag_THUMB_ISA_use {tags['Tag_THUMB_ISA_use']}")
    if "Tag_FP_arch" in tags and tags["Tag_FP_arch"] not in FP_ARCHS:
        faults.append(f"Tag_FP_arch {tags['Tag_FP_arch']}")
    for tag in ("Tag_Advanced_SIMD_arch", "Tag_DIV_use", "Tag_MPextension_use"):
        if tag in tags and not tags[tag].startswith("Not"):
            if tag == "Tag_DIV_use" and tags[tag].startswith("Allowed in v7-A with"):
                continue  # the default: allowed where the core has it
            faults.append(f"{tag} {tags[tag]}")
    return faults


def instruction_fault(encoding, mnemonic, operands):
    """Why an ARM1176 cannot run this disassembled instruction, or None."""
    base = mnemonic.split(".")[0]
    if " " in encoding and base not in ("bl", "blx"):
        return "a 32-bit Thumb-2 instruction"
    if THUMB2_NARROW.match(base):
        return "a Thumb-2 instruction"
    # Conditional forms: movweq, dmb has no condition; strip a condition
    # suffix only where the bare name is one of the later instructions.
    for name in (base, base[:-2]):
        if name in ARM_LATER:
            return "an ARMv6T2/ARMv7 instruction"
    if base.startswith("v"):
        if NEON_TYPE.search(mnemonic) or Q_REG.search(operands) or FP_LATER.match(base):
            return "beyond VFPv2 (Advanced SIMD, VFPv3/v4 or ARMv8)"
        if D_HIGH.search(operands):
            return "a VFPv3-D32 register"
        if base.startswith("vmov") and "#" in operands:
            return "a VFPv3 immediate move"
        if base.startswith("vcvt") and "#" in operands:
            return "a VFPv3 fixed-point conversion"
    return None


LINE = re.compile(r"^\s*([0-9a-f]+):\t([0-9a-f]{4}(?: [0-9a-f]{4})?|[0-9a-f]{8}) ?\t(\S+)\s*(.*)$")
FUNCTION = re.compile(r"^[0-9a-f]+ <(.+)>:$")


def disassembly_faults(objdump, path, skip=frozenset(), sections=None):
    """(function, address, instruction, why) of every instruction of the
    file's code that an ARM1176 lacks, outside the functions in skip."""
    command = [objdump, "-d", str(path)]
    for section in sections or []:
        command[1:1] = ["-j", section]
    out = subprocess.run(command, capture_output=True, text=True, check=True).stdout
    faults, function = [], None
    for line in out.splitlines():
        head = FUNCTION.match(line)
        if head:
            function = head.group(1)
            continue
        match = LINE.match(line)
        if not match or function in skip:
            continue
        address, encoding, mnemonic, operands = match.groups()
        if mnemonic.startswith(".") or "UNDEFINED" in line:
            continue  # data in the code (literal pools), shown as words
        why = instruction_fault(encoding, mnemonic, operands.split("@")[0])
        if why:
            faults.append((function, address, f"{mnemonic} {operands}".strip(), why))
    return faults


def main(argv):
    objdump, files = argv[1], argv[2:]
    bad = False
    for path in files:
        found = [f"attributes: {f}" for f in attribute_faults(path)]
        found += [f"{fn}+{addr}: {insn} ({why})"
                  for fn, addr, insn, why in disassembly_faults(objdump, path)]
        bad = bad or bool(found)
        print(f"{path}: {'no instruction an ARM1176 lacks' if not found else ''}")
        for line in found[:20]:
            print(f"  {line}")
        if len(found) > 20:
            print(f"  ... and {len(found) - 20} more")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
