"""The fixtures every Python test of the tree shares: the build, the
providers, simulated BMCs that end with the test, the OEM request's bytes,
the configured tarvexctl and a monitor of the BMC's bus. Here, at the top of the test tree, pytest
finds them for test/e2e and test/faults alike (and any test directory
added later); the codes the requests carry are sim/protocol.py's.

The build directory comes from TARVEX_BUILD_DIR (meson sets it, with
TARVEX_PROBE_PROVIDER and TARVEX_OEM_IANA); run by hand from the
repository root:
    TARVEX_BUILD_DIR=build /usr/bin/python3 -m pytest -q test/e2e
"""

import os
from pathlib import Path

import pytest

from sim.build_config import oem_iana
from sim.bus_monitor import BusMonitor
from sim.launcher import SimulatedBmc
from sim.protocol import oem_request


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
    return oem_iana(build_dir)


@pytest.fixture
def oem(iana):
    """oem(*body): the data of an OEM request or answer, the build's IANA
    bytes and then body."""
    return lambda *body: oem_request(iana, *body)


@pytest.fixture
def tool_path(build_dir):
    """The configured tarvexctl (it sends the build's IANA number by
    default), or TARVEXCTL."""
    path = Path(os.environ.get("TARVEXCTL", build_dir / "tools" / "tarvexctl"))
    assert path.exists(), f"no tarvexctl at {path}"
    return path


@pytest.fixture
def make_bmc(build_dir):
    """Brings up a SimulatedBmc(**kwargs); ends it after the test.

    A daemon that died during the test without the test stopping it fails
    the test: a crash is never silent.
    """
    started = []

    def make(**kwargs):
        kwargs.setdefault("build_dir", build_dir)
        bmc = SimulatedBmc(**kwargs)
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
