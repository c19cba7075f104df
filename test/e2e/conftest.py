"""Fixtures of the end-to-end tests: each test gets a BMC of its own.

The build directory comes from TARVEX_BUILD_DIR (meson sets it, with
TARVEX_PROBE_PROVIDER and TARVEX_OEM_IANA); run by hand:
    TARVEX_BUILD_DIR=build /usr/bin/python3 -m pytest -q test/e2e
"""

import os
import sys
from pathlib import Path

import pytest

REPO_DIR = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO_DIR / "sim"))

import bmc as simbmc  # noqa: E402  pylint: disable=wrong-import-position
from bus_monitor import BusMonitor  # noqa: E402  pylint: disable=wrong-import-position


@pytest.fixture
def build_dir():
    if "TARVEX_BUILD_DIR" not in os.environ:
        pytest.skip("TARVEX_BUILD_DIR is not set (run through meson test)")
    return Path(os.environ["TARVEX_BUILD_DIR"])


@pytest.fixture
def probe_provider(build_dir):
    path = os.environ.get(
        "TARVEX_PROBE_PROVIDER", build_dir / "test/e2e/probe_provider.so"
    )
    assert Path(path).exists(), f"no probe provider at {path}"
    return Path(path)


@pytest.fixture
def libtarvex(build_dir):
    # TARVEX_PROVIDER: the same provider built with other options (the
    # service-control tests run against both port-config settings).
    path = Path(os.environ.get("TARVEX_PROVIDER", build_dir / "src/libtarvex.so.0"))
    assert path.exists(), f"no provider at {path}"
    return path


@pytest.fixture
def iana(build_dir):
    return simbmc.oem_iana(build_dir)


@pytest.fixture
def make_bmc(build_dir):
    """Brings up a SimulatedBmc(**kwargs); ends it after the test.

    A daemon that died during the test without the test stopping it fails
    the test: a crash is never silent.
    """
    started = []

    def make(**kwargs):
        kwargs.setdefault("build_dir", build_dir)
        bmc = simbmc.SimulatedBmc(**kwargs)
        started.append(bmc)
        return bmc.start()

    yield make
    crashed = []
    for bmc in started:
        ended_by_test = bmc.exit_status is not None
        died = (not ended_by_test and bmc.daemon_proc is not None
                and bmc.daemon_proc.poll() is not None)
        last_words = bmc.last_words() if died else ""
        bmc.stop()
        if not ended_by_test and bmc.daemon_alive_at_stop is False:
            crashed.append(
                f"daemon died during the test with {bmc.exit_status}; "
                f"{last_words}"
            )
    if crashed:
        pytest.fail("\n".join(crashed))


@pytest.fixture
def bus_monitor(tmp_path):
    """bus_monitor(bmc, destinations): a BusMonitor of the method calls to
    those names, ended after the test."""
    started = []

    def watch(bmc, destinations):
        mon = BusMonitor(bmc, tmp_path / f"monitor-{len(started)}.txt",
                         destinations)
        started.append(mon)
        return mon

    yield watch
    for mon in started:
        mon.stop()
