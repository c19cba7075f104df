"""docs/performance.md against the runs kept in bench/runs/: each block of
the page that says it is made by a command holds exactly what that command
prints now, and every run kept there is in one. A table edited by hand, a
run added without the page, or a summary that changed shows here.

A block is

    <!-- made by: bench/summary bench/runs/run-1.json ... -->
    ...the command's output...
    <!-- end -->

and the command is run from the repository's root; `cat FILE` blocks hold
a kept output file (bench/runs/*.txt) as it is. The output may stand in a
code fence (```), which is not part of it.
"""

import difflib
import re
import shlex
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PAGE = ROOT / "docs/performance.md"
RUNS = ROOT / "bench/runs"
BLOCK = re.compile(r"<!-- made by: (?P<command>[^\n]*?) -->\n(?P<body>.*?)<!-- end -->",
                   re.S)
# The commands a block may name: reading the kept runs only, nothing that
# measures.
ALLOWED = {"bench/summary", "cat"}


def blocks():
    return [(m.group("command"), m.group("body")) for m in BLOCK.finditer(PAGE.read_text())]


def unfenced(body):
    text = body.strip()
    if text.startswith("```") and text.endswith("```"):
        text = text[3:-3].strip()
    return text


def output(command):
    argv = shlex.split(command)
    assert argv[0] in ALLOWED, f"{command!r}: only {sorted(ALLOWED)} make blocks"
    if argv[0] == "bench/summary":
        argv = ["/usr/bin/python3", *argv]
    done = subprocess.run(argv, cwd=ROOT, capture_output=True, text=True, check=False)
    assert done.returncode == 0, f"{command!r} failed: {done.stderr}"
    return done.stdout


def test_the_page_has_made_blocks():
    assert len(blocks()) >= 2
    # Every opening has its end: a block whose end was lost would hide the
    # rest of the page from the comparison.
    text = PAGE.read_text()
    assert text.count("<!-- made by: ") == len(blocks())


@pytest.mark.parametrize("command, body", blocks(), ids=[c for c, _ in blocks()])
def test_block_is_what_its_command_prints(command, body):
    want = output(command).strip()
    have = unfenced(body)
    if have != want:
        diff = "\n".join(difflib.unified_diff(have.splitlines(), want.splitlines(),
                                              "docs/performance.md", command, lineterm=""))
        pytest.fail(f"the block of {command!r} is not its output:\n{diff}")


def test_every_kept_run_is_in_a_block():
    named = set()
    for command, _ in blocks():
        named.update((ROOT / arg).resolve() for arg in shlex.split(command)[1:])
    kept = {p.resolve() for p in RUNS.iterdir() if p.suffix in (".json", ".txt")}
    missing = sorted(str(p.relative_to(ROOT)) for p in kept - named)
    assert not missing, f"runs kept but in no block of docs/performance.md: {missing}"
