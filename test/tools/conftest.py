"""Fixtures of the tarvexctl tests: the tool's package, and a fake
ipmitool first on PATH that logs its arguments and answers as told."""

import json
import os
import subprocess
import textwrap
from pathlib import Path

import pytest

from sim.tarvexctl_package import load_tarvexctl

REPO = Path(__file__).resolve().parents[2]
# meson points this at the built zipapp; run by hand, the source package
# (`python3 tools/tarvexctl` runs it too).
TOOL = Path(os.environ.get("TARVEXCTL", REPO / "tools" / "tarvexctl"))

# The interpreter that runs the tool; any python3 from 3.7 on will do.
PYTHON = os.environ.get("TARVEXCTL_PYTHON", "/usr/bin/python3")

FAKE_IPMITOOL = textwrap.dedent(
    """\
    #!/usr/bin/python3
    # Logs each request as the argument list of its own `ipmitool ... raw`
    # run, answers in turn from answers.json; `exec FILE` runs the file's
    # raw and echo lines in one process, as ipmitool does, and ends at an
    # answer that is not a completion code (the session is gone).
    import fcntl, json, os, sys, time
    here = os.path.dirname(os.path.realpath(__file__))
    with open(os.path.join(here, "processes.jsonl"), "a") as log:
        log.write(json.dumps(sys.argv[1:]) + "\\n")
    answers = json.load(open(os.path.join(here, "answers.json")))

    def answer(argv):
        # Under the lock, so that BMCs asked in parallel take turns.
        with open(os.path.join(here, "calls.jsonl"), "a") as log:
            fcntl.flock(log, fcntl.LOCK_EX)
            log.write(json.dumps(argv) + "\\n")
            log.flush()
            count = sum(1 for _ in open(os.path.join(here, "calls.jsonl")))
        got = answers[min(count, len(answers)) - 1]
        time.sleep(got.get("sleep", 0))
        sys.stdout.write(got.get("stdout", ""))
        sys.stdout.flush()
        sys.stderr.write(got.get("stderr", ""))
        sys.stderr.flush()
        return got

    args = sys.argv[1:]
    if "exec" in args:
        at = args.index("exec")
        rc = 0
        for line in open(args[at + 1]).read().splitlines():
            words = line.split()
            if words[:1] == ["echo"]:
                print(" ".join(words[1:]) + " ", flush=True)
                continue
            got = answer(args[:at] + words)
            if got.get("rc", 0):
                rc = 1
                if "rsp=" not in got.get("stderr", ""):
                    break
        sys.exit(rc)
    sys.exit(answer(args).get("rc", 0))
    """
)


# The package, each of its modules loaded: from the zipapp or the source tree.
PACKAGE = load_tarvexctl(TOOL if TOOL.is_file() else TOOL.parent)


@pytest.fixture(scope="session")
def tool():
    return PACKAGE


# The IANA number the tool under test sends when given none: the build's.
BUILD_IANA = PACKAGE.buildinfo.build_default_iana()
IANA = bytes([BUILD_IANA & 0xFF, (BUILD_IANA >> 8) & 0xFF, BUILD_IANA >> 16])
IANA_HEX = " ".join("%02x" % b for b in IANA)
IANA_ARGS = ["0x%02x" % b for b in IANA]
# An echo that is not the build's.
OTHER_IANA = bytes(b ^ 0x5A for b in IANA)


def ok(data):
    """What `ipmitool raw` prints for completion code 0 and these bytes."""
    data = bytes(data)
    rows = [data[i:i + 16] for i in range(0, len(data), 16)] or [b""]
    return {"stdout": "".join(" " + " ".join("%02x" % b for b in r) + "\n" for r in rows)}


def refused(cc, netfn=0x2E, cmd=0x05, text="Invalid command"):
    return {
        "rc": 1,
        "stderr": "Unable to send RAW command (channel=0x0 netfn=0x%x lun=0x0 "
        "cmd=0x%x rsp=0x%x): %s\n" % (netfn, cmd, cc, text),
    }


UNREACHABLE = {"rc": 1, "stderr": "dummy failed on connect(): : No such file or directory\n"}


class FakeIpmitool:
    def __init__(self, directory):
        self.dir = directory
        self.path = directory / "ipmitool"
        self.path.write_text(FAKE_IPMITOOL)
        self.path.chmod(0o755)
        self.answer(ok(b""))

    def answer(self, *answers):
        """One answer per call in turn, the last one repeating; the call
        log starts anew."""
        (self.dir / "answers.json").write_text(json.dumps(list(answers)))
        (self.dir / "calls.jsonl").unlink(missing_ok=True)
        (self.dir / "processes.jsonl").unlink(missing_ok=True)

    def processes(self, as_run=False):
        """The arguments of each ipmitool process started; without the -v
        the tool puts first over lanplus (to learn why a login failed)
        unless as_run."""
        return self._log("processes.jsonl", as_run)

    def calls(self, as_run=False):
        return self._log("calls.jsonl", as_run)

    def _log(self, name, as_run):
        log = self.dir / name
        if not log.exists():
            return []
        argvs = [json.loads(line) for line in log.read_text().splitlines()]
        if as_run:
            return argvs
        return [argv[1:] if argv[:1] == ["-v"] and "lanplus" in argv else argv
                for argv in argvs]

    def raw_requests(self):
        """(netfn, cmd, data) of every call, from the arguments after raw."""
        requests = []
        for argv in self.calls():
            raw = argv[argv.index("raw") + 1:]
            values = [int(a, 16) for a in raw]
            requests.append((values[0], values[1], bytes(values[2:])))
        return requests


class Result:
    def __init__(self, done):
        self.status = done.returncode
        self.out = done.stdout
        self.err = done.stderr

    def json(self):
        return json.loads(self.out)


@pytest.fixture
def fake(tmp_path):
    directory = tmp_path / "bin"
    directory.mkdir()
    return FakeIpmitool(directory)


@pytest.fixture
def run(fake):
    """Runs the tool as a program with the fake ipmitool first on PATH."""

    def run_tool(*args, env=None, stdin=""):
        full_env = {
            k: v for k, v in os.environ.items()
            if k not in ("TARVEX_IANA", "TARVEX_IPMITOOL")
        }
        full_env["PATH"] = "%s:%s" % (fake.dir, os.environ.get("PATH", "/usr/bin:/bin"))
        # The record of BMCs whose IPMI over LAN the tool switched off: the test's own.
        full_env["XDG_STATE_HOME"] = str(fake.dir / "state")
        # What -E reads; the tool refuses -E without it.
        full_env["IPMI_PASSWORD"] = "secret"
        for name, value in (env or {}).items():
            # None: not set at all.
            if value is None:
                full_env.pop(name, None)
            else:
                full_env[name] = value
        done = subprocess.run(
            [PYTHON, str(TOOL)] + [str(a) for a in args],
            input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            universal_newlines=True, env=full_env, timeout=60,
        )
        return Result(done)

    return run_tool
