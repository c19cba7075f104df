#!/usr/bin/python3
"""The provider's commands on the emulated AST2600 (scripts/bmc-image):
what each takes on the board's Cortex-A7 and how long it holds ipmid,
measured on the board by bench/bmc_image/hold_on_bmc.py (see there for
the method; "nothing" is the self-comparison, 1.00).

    BMC_IMAGE_DIR=DIR unshare --net --fork /usr/bin/python3 bench/bmc_image_hold.py [--rounds 20] [--json FILE]

(`./scripts/test --bmc-image` runs it so.) Boots a board of its own,
sends the script over SSH with the image's test key, prints a table.
"""

import argparse
import json
import os
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO))

from sim.emulated_bmc import EmulatedBmc  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--json", type=Path)
    args = parser.parse_args()
    image = os.environ.get("BMC_IMAGE_DIR")
    if not image:
        sys.exit("bmc_image_hold: set BMC_IMAGE_DIR (scripts/bmc-image's folder)")
    with tempfile.TemporaryDirectory(prefix="bmc-image-hold.") as run_dir:
        bmc = EmulatedBmc(image, run_dir)
        try:
            bmc.boot()
            script = (REPO / "bench/bmc_image/hold_on_bmc.py").read_text()
            done = bmc.ssh_input(f"python3 - {args.rounds}", script, timeout=3600)
            if done.returncode != 0:
                sys.exit(f"bmc_image_hold: the board's run failed: {done.stderr}")
            result = json.loads(done.stdout.strip().splitlines()[-1])
            result["cpu"] = bmc.check_shell("grep -m1 'model name' /proc/cpuinfo").strip()
        finally:
            bmc.close()
    if args.json:
        args.json.write_text(json.dumps(result, indent=1))
    print(f"bmc_image_hold: {result['rounds']} rounds on the emulated AST2600 "
          f"({result['cpu']}); Get Device ID alone {result['get_device_id_ms']:.2f} ms")
    print(f"{'command':34} {'takes ms':>9} {'probe ms':>9} {'ratio':>6} {'max ms':>8}  codes")
    for name, row in result["rows"].items():
        print(f"{name:34} {row['command_ms']:9.2f} {row['probe_ms']:9.2f} "
              f"{row['ratio']:6.2f} {row['probe_max_ms']:8.1f}  "
              + ",".join(f"{c:#04x}" for c in row["codes"]))


if __name__ == "__main__":
    main()
