"""The simulated BMC's own processes: where its programs are, how one of
them is started and how one is ended by its pid."""

import ctypes
import signal
import subprocess
from pathlib import Path

SIM_DIR = Path(__file__).resolve().parent
REPO_DIR = SIM_DIR.parent
# Debian's, with python3-dbus and python3-dbusmock.
PYTHON = "/usr/bin/python3"

_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def end_with_launcher():
    """Runs in each child before exec: it gets SIGTERM if the launcher dies
    without bringing the BMC down (a test runner's time-out kill, say), so
    no bus or daemon outlives the test that started it."""
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)


def end_process(proc, timeout=10.0, sig=signal.SIGTERM):
    """Signals one process by its pid, waits, kills it if it lingers."""
    if proc.poll() is None:
        try:
            proc.send_signal(sig)
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return proc.returncode


def prepend_path(env, key, entry):
    """Puts entry first in the colon list env[key]."""
    env[key] = ":".join(filter(None, [str(entry), env.get(key)]))


def program(module, *args, python=PYTHON):
    """The command line of one of the sim's Python programs, sim.MODULE run
    with `-m`; its environment comes from program_env()."""
    return [python, "-m", f"sim.{module}", *[str(a) for a in args]]


def program_env(env):
    """env with the repository first on PYTHONPATH: where `-m sim.MODULE`
    and the service templates' `sim.` imports are found, whatever the
    working directory."""
    env = dict(env)
    prepend_path(env, "PYTHONPATH", REPO_DIR)
    return env
