#!/usr/bin/python3
"""The image's build of the provider, stripped as the image installs it,
against its size budget: fails above it, with where the bytes go.

    image_size.py SOURCE_ROOT BUILD_DIR PKG_CONFIG_PATH CPP_STD

BUILD_DIR is a build of its own, configured here as an image configures the
provider, against the stack of the build that runs the test
(PKG_CONFIG_PATH, its own option) and in its C++ standard, and reconfigured by ninja when the
sources change.
"""

import os
import subprocess
import sys
import tempfile

# The budget of the stripped libtarvex.so.0 of the image's build, in bytes.
# The goal is 200 KiB; the library holds 202.5 KiB today (x86-64; the
# stripped size moves in steps of a page), so the budget stops any growth
# from here while the rest is cut.
BUDGET_BYTES = 204 * 1024

IMAGE_OPTIONS = ["--buildtype=minsize", "-Db_ndebug=true", "-Dtests=disabled",
                 "-Dbench=disabled", "-Dtools=disabled"]


def main():
    source, build, pkg_config_path, cpp_std = sys.argv[1:5]
    # The calling build's C++ standard: the current stack needs C++23.
    options = [*IMAGE_OPTIONS, f"-Dcpp_std={cpp_std}"]
    print(f"building {build} ({' '.join(options)})", flush=True)
    if not os.path.exists(os.path.join(build, "build.ninja")):
        wipe = ["--wipe"] if os.path.isdir(os.path.join(build, "meson-info")) else []
        subprocess.run(["meson", "setup", *wipe, build, source,
                        f"-Dpkg_config_path={pkg_config_path}", *options],
                       check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["ninja", "-C", build, "-j4", "src/libtarvex.so.0"], check=True,
                   stdout=subprocess.DEVNULL)
    library = os.path.join(build, "src/libtarvex.so.0")
    with tempfile.TemporaryDirectory() as tmp:
        stripped = os.path.join(tmp, "libtarvex.so.0")
        subprocess.run(["strip", "--strip-all", "-o", stripped, library], check=True)
        size = os.path.getsize(stripped)
    verdict = "within" if size <= BUDGET_BYTES else "OVER"
    print(f"libtarvex.so.0 stripped: {size:,} bytes ({size / 1024:.1f} KiB); "
          f"budget {BUDGET_BYTES:,} bytes ({BUDGET_BYTES / 1024:.0f} KiB): {verdict}, "
          f"{BUDGET_BYTES - size:+,} bytes left")
    if os.environ.get("TARVEX_IN_BUILD_ROOT"):
        # The budget is the pinned stack's build, the one images take
        # today; against the current OpenBMC heads (the Debian 13 build
        # root, g++ 14) the size is shown and not judged.
        print("against the current OpenBMC stack: measured, not held to the budget")
        return 77
    if size > BUDGET_BYTES:
        sys.stdout.flush()
        subprocess.run([os.path.join(source, "scripts/size-breakdown"), library])
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
