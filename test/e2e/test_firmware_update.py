"""Firmware update through the real daemon and ipmitool: the TFTP download
request, the watch that activates the published image, and its time limit.

Every signal of the software manager is sent before its Publish reply, and
the test's next D-Bus request to the daemon travels behind it, so a
`barrier()` after a publication means the daemon has evaluated it. Whether
a watch is running is read from the bus itself: its InterfacesAdded match
rule is installed on the daemon's connection exactly while the watch holds
it (dbus-daemon's Debug.Stats interface lists every connection's rules).
"""

import json
import os
import time
from pathlib import Path

import dbus
import pytest

from sim.knobs import FAILURE
from sim.launcher import USER_MANAGER_PATH
from sim.protocol import FIRMWARE_UPDATE, IPMI_HOST_NAME, OEM, OEM_CMD, iana_bytes

# The test-only provider's command that arms a watch with a given limit.
WATCH_NETFN = 0x32
ARM_WATCH = 0x01

SOFTWARE_PATH = "/xyz/openbmc_project/software"
ACTIVATION = "xyz.openbmc_project.Software.Activation"
ACTIVE = ACTIVATION + ".RequestedActivations.Active"
VERSION = "xyz.openbmc_project.Software.Version"
ASSOCIATIONS = "xyz.openbmc_project.Association.Definitions"
MANAGER_NAME = "xyz.openbmc_project.Software.BMC.Updater"
MANAGER_SIM = "xyz.openbmc_project.Sim.SoftwareManager"
MAPPER_NAME = "xyz.openbmc_project.ObjectMapper"
MAPPER_PATH = "/xyz/openbmc_project/object_mapper"
WATCH_RULE = ("member='InterfacesAdded'", f"path='{SOFTWARE_PATH}'")

MATCH_FIRED = "Match fired"
LOOKUP_ERROR = "-----softwareInterfaceAdded error"
MALFORMED = "-----softwareInterfaceAdded malformed signal"
SET_ERROR = "-----activateImage error"


def fw_body(name=b"fw.tar", address=(0xC0, 0xA8, 0x01, 0x0A), reserved=0x00,
            length=None, tail=b""):
    """Sub-command 4: reserved byte, four octets, name length, name."""
    n = len(name) if length is None else length
    return bytes([FIRMWARE_UPDATE, reserved, *address, n]) + name + tail


FIRST = fw_body()


def wait_until(predicate, timeout=15.0, what="condition"):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)


# The mapper's stand-in, for the faults the real mapper cannot be made to
# show; every other test runs on the real one.
STAND_IN = {"real": False}


class Firmware:
    """One simulated BMC with the download service, the software manager
    and the object mapper, and what a firmware test looks at."""

    def __init__(self, bmc, iana):
        self.bmc = bmc
        self.prefix = iana_bytes(iana)

    def request(self, body):
        """(cc, data after the IANA bytes) of real ipmitool."""
        cc, data = self.bmc.ipmitool_raw(OEM, OEM_CMD, self.prefix + body)
        if cc == 0:
            assert data[:3] == self.prefix
            data = data[3:]
        return cc, data

    def execute(self, body):
        """(cc, data after the IANA bytes) over D-Bus, data also on failure."""
        cc, data = self.bmc.execute(OEM, OEM_CMD, self.prefix + body)
        assert data[:3] == self.prefix
        return cc, data[3:]

    def arm(self, seconds):
        """Arms a watch through the library's exported entry point."""
        assert self.bmc.ipmitool_raw(WATCH_NETFN, ARM_WATCH, bytes([seconds])) == (0, b"")

    def barrier(self):
        assert self.bmc.execute(0x06, 0x01)[0] == 0

    def _manager(self):
        return self.bmc.client_bus().get_object(MANAGER_NAME, SOFTWARE_PATH)

    def publish(self, interfaces, name=""):
        """Publishes an image at once, as other means would; its path."""
        path = self._manager().Publish(name, dbus.Array(interfaces, signature="s"),
                                       dbus_interface=MANAGER_SIM)
        self.barrier()
        return str(path)

    def publish_malformed(self, kind):
        self._manager().PublishMalformed(kind, dbus_interface=MANAGER_SIM)
        self.barrier()

    def set_mapper(self, **parameters):
        mapper = self.bmc.client_bus().get_object(MAPPER_NAME, MAPPER_PATH)
        mapper.SetParameters(json.dumps(parameters), dbus_interface="org.freedesktop.DBus.Mock")

    def watching(self):
        """Whether the daemon holds the watch's match on the bus."""
        bus = self.bmc.client_bus()
        driver = bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
        owner = driver.GetNameOwner(IPMI_HOST_NAME, dbus_interface="org.freedesktop.DBus")
        rules = driver.GetAllMatchRules(dbus_interface="org.freedesktop.DBus.Debug.Stats")
        return any(all(part in str(rule) for part in WATCH_RULE)
                   for rule in rules.get(owner, []))

    def lines(self):
        return self.bmc.stdout().splitlines()

    def downloads(self):
        return [c["args"] for c in self.bmc.service("download").calls(member="DownloadViaTFTP")]

    def lookups(self):
        """The mapper lookups of the watch; the host's user layer asks for
        the user manager once at start-up, which is not one of them."""
        return [(c["signature"], c["args"])
                for c in self.bmc.service("object_mapper").calls(member="GetObject")
                if c["args"][:1] != [USER_MANAGER_PATH]]

    def sets(self):
        return [(c["path"], c["args"])
                for c in self.bmc.service("software_manager").calls(member="Set")]


@pytest.fixture
def watch_provider(build_dir):
    path = Path(os.environ.get("TARVEX_WATCH_PROVIDER",
                               build_dir / "test/firmware/watch_provider.so"))
    assert path.exists(), f"no watch provider at {path}"
    return path


@pytest.fixture
def firmware(make_bmc, libtarvex, watch_provider, iana):
    """Brings up a BMC; each argument is one service's settings."""

    def up(download=None, manager=None, mapper=None):
        bmc = make_bmc(
            providers=[libtarvex, watch_provider],
            services={"download": download or {},
                      "software_manager": manager or {},
                      "object_mapper": mapper or {}},
        )
        return Firmware(bmc, iana)

    return up


# The download service tells nobody: images appear only when a test
# publishes them.
QUIET = {"parameters": {"notify": False}}


def assert_activated_once(fw, path):
    assert fw.lookups() == [("sas", [path, [ACTIVATION]])]
    assert fw.sets() == [(path, [ACTIVATION, "RequestedActivation", ACTIVE])]


def test_download_then_the_published_image_is_activated(firmware):
    fw = firmware()
    assert fw.request(FIRST) == (0x00, b"\x00\x00")
    assert fw.downloads() == [["fw.tar", "192.168.1.10"]]
    wait_until(fw.sets, what="the activation")
    path = SOFTWARE_PATH + "/image_1"
    assert fw.lines() == [MATCH_FIRED]
    assert_activated_once(fw, path)
    # Set reached the service that published the image, and only it.
    assert fw.bmc.service("download").calls(member="Set") == []
    # The watch has ended: a later image is left alone.
    wait_until(lambda: not fw.watching(), what="the watch to end")
    fw.publish([ACTIVATION])
    assert fw.lines() == [MATCH_FIRED]
    assert len(fw.sets()) == 1


@pytest.mark.parametrize("body, args", [
    pytest.param(fw_body(reserved=0xFF), ["fw.tar", "192.168.1.10"], id="byte-1-ignored"),
    pytest.param(fw_body(address=(0x0A, 0x00, 0x00, 0x01)), ["fw.tar", "10.0.0.1"],
                 id="no-leading-zeros"),
    pytest.param(fw_body(address=(0xFF, 0xFF, 0xFF, 0xFF)), ["fw.tar", "255.255.255.255"],
                 id="all-ones"),
    pytest.param(fw_body(name=b"", address=(0, 0, 0, 0)), ["", "0.0.0.0"], id="empty-name"),
    pytest.param(fw_body(tail=b"\x00\x11\x22"), ["fw.tar", "192.168.1.10"],
                 id="trailing-bytes"),
])
def test_request_decoding_reaches_the_download_service(firmware, body, args):
    fw = firmware(download=QUIET)
    assert fw.request(body) == (0x00, b"\x00\x00")
    assert fw.downloads() == [args]
    assert fw.watching()


def test_name_longer_than_the_request_is_refused_with_nothing_done(firmware):
    fw = firmware(download=QUIET)
    assert fw.request(fw_body(name=b"fw.t", length=6)) == (0xC1, b"")
    assert fw.downloads() == []
    assert not fw.watching()
    fw.publish([ACTIVATION])
    assert fw.lines() == []
    assert fw.sets() == []


@pytest.mark.parametrize("name", [
    pytest.param(b"fw\xff.tar", id="invalid-byte"),
    pytest.param(b"\xc3\x28A", id="broken-sequence"),
    pytest.param(b"\xed\xa0\x80", id="surrogate"),
    pytest.param(b"\xc0\xaf", id="overlong"),
    pytest.param(b"\xef\xbf\xbf", id="noncharacter-FFFF"),
    pytest.param(b"\xef\xb7\x90", id="noncharacter-FDD0"),
    pytest.param(b"\xf4\x8f\xbf\xbe", id="noncharacter-10FFFE"),
    pytest.param(b"fw.tar\x00evil", id="zero-byte"),
    pytest.param(b"fw\x00.tar", id="zero-byte-inside"),
    pytest.param(b"\x00", id="zero-byte-alone"),
])
def test_name_dbus_refuses_is_refused_and_the_watch_stays(firmware, bus_monitor,
                                                          name):
    # D-Bus strings must be UTF-8 without noncharacters. sd-bus leaves such a
    # name out and would send the address in its place, and it ends a name
    # at a zero byte, which would fetch another file: the library refuses
    # both before any call, 0xC1 with 00 00, like a refused download.
    fw = firmware(download=QUIET)
    mon = bus_monitor(fw.bmc, ["xyz.openbmc_project.Software.Download"])
    assert fw.execute(fw_body(name=name)) == (0xC1, b"\x00\x00")
    assert fw.downloads() == []
    # Not even a malformed call went to the download service.
    assert mon.calls() == []
    assert fw.watching()
    path = fw.publish([ACTIVATION])
    assert_activated_once(fw, path)


def test_name_in_utf8_reaches_the_download_service(firmware):
    fw = firmware(download=QUIET)
    assert fw.execute(fw_body(name="fw-é.tar".encode())) == (0x00, b"\x00\x00")
    assert fw.downloads() == [["fw-é.tar", "192.168.1.10"]]


@pytest.mark.parametrize("download", [
    pytest.param({"absent": True}, id="absent"),
    pytest.param({"parameters": {"notify": False},
                  "knobs": {"errors": [{
                      "member": "DownloadViaTFTP",
                      "name": FAILURE}]}},
                 id="refusing"),
])
def test_failed_download_answers_c1_and_the_watch_is_armed(firmware, download):
    fw = firmware(download=download)
    assert fw.execute(FIRST) == (0xC1, b"\x00\x00")
    assert fw.request(FIRST) == (0xC1, b"")
    assert fw.watching()
    path = fw.publish([VERSION, ACTIVATION])
    assert fw.lines() == [MATCH_FIRED]
    assert_activated_once(fw, path)


@pytest.mark.parametrize("interfaces", [
    pytest.param([VERSION], id="no-activation"),
    pytest.param([VERSION, "xyz.openbmc_project.software.Activation"], id="case-differs"),
    pytest.param(["xyz.openbmc_project.Software.Activation2"], id="extra-characters"),
])
def test_signal_without_the_activation_interface_only_fires(firmware, interfaces):
    fw = firmware(download=QUIET)
    assert fw.request(FIRST)[0] == 0x00
    fw.publish(interfaces)
    assert fw.lines() == [MATCH_FIRED]
    assert fw.lookups() == []
    assert fw.sets() == []
    # The watch goes on and serves the next image.
    assert fw.watching()
    path = fw.publish([ACTIVATION])
    assert fw.lines() == [MATCH_FIRED, MATCH_FIRED]
    assert_activated_once(fw, path)


@pytest.mark.parametrize("interfaces", [
    pytest.param([ACTIVATION, VERSION, ASSOCIATIONS], id="first"),
    pytest.param([VERSION, ACTIVATION, ASSOCIATIONS], id="middle"),
    pytest.param([ASSOCIATIONS, VERSION, ACTIVATION], id="last"),
])
def test_activation_among_other_interfaces_is_activated_once(firmware, interfaces):
    fw = firmware(download=QUIET)
    assert fw.request(FIRST)[0] == 0x00
    path = fw.publish(interfaces)
    assert fw.lines() == [MATCH_FIRED]
    assert_activated_once(fw, path)
    wait_until(lambda: not fw.watching(), what="the watch to end")


@pytest.mark.parametrize("mode", ["two", "none"])
def test_lookup_without_exactly_one_service_ends_the_watch_quietly(firmware, mode):
    # Fault: a lookup naming two services, or none, for a published image.
    fw = firmware(download=QUIET, mapper=dict(STAND_IN, parameters={"get_object": mode}))
    assert fw.request(FIRST)[0] == 0x00
    path = fw.publish([ACTIVATION])
    assert fw.lines() == [MATCH_FIRED]
    assert fw.lookups() == [("sas", [path, [ACTIVATION]])]
    assert fw.sets() == []
    wait_until(lambda: not fw.watching(), what="the watch to end")
    fw.publish([ACTIVATION])
    assert fw.lines() == [MATCH_FIRED]


def test_failing_set_is_reported_and_ends_the_watch(firmware):
    fw = firmware(download=QUIET, manager={"knobs": {"errors": [{
        "member": "Set", "name": "xyz.openbmc_project.Common.Error.NotAllowed"}]}})
    assert fw.request(FIRST)[0] == 0x00
    path = fw.publish([VERSION, ACTIVATION])
    assert fw.lines() == [MATCH_FIRED, SET_ERROR]
    assert_activated_once(fw, path)
    wait_until(lambda: not fw.watching(), what="the watch to end")
    fw.publish([ACTIVATION])
    assert fw.lines() == [MATCH_FIRED, SET_ERROR]


# Faults: the lookup refused with an error reply, or answered with another
# type.
@pytest.mark.parametrize("mapper, heal", [
    pytest.param(dict(STAND_IN, knobs={"errors": [{
        "member": "GetObject", "name": FAILURE}]}),
        lambda fw: fw.bmc.service("object_mapper").set_knobs({}), id="error-reply"),
    pytest.param(dict(STAND_IN, parameters={"wrong_reply": ["GetObject"]}),
                 lambda fw: fw.set_mapper(wrong_reply=[]), id="unreadable-reply"),
])
def test_failed_lookup_is_reported_and_the_watch_goes_on(firmware, mapper, heal):
    fw = firmware(download=QUIET, mapper=mapper)
    assert fw.request(FIRST)[0] == 0x00
    fw.publish([ACTIVATION])
    assert fw.lines() == [MATCH_FIRED, LOOKUP_ERROR]
    assert fw.sets() == []
    assert fw.watching()
    heal(fw)
    path = fw.publish([ACTIVATION], name="image_next")
    assert fw.lines() == [MATCH_FIRED, LOOKUP_ERROR, MATCH_FIRED]
    assert fw.sets() == [(path, [ACTIVATION, "RequestedActivation", ACTIVE])]


def test_second_request_downloads_again_without_restarting_the_watch(firmware):
    fw = firmware(download=QUIET)
    # A short watch first: had a request restarted it, its 600 seconds
    # would outlast the test.
    fw.arm(2)
    assert fw.request(FIRST) == (0x00, b"\x00\x00")
    second = fw_body(name=b"fw2.tar", address=(0x0A, 0x00, 0x00, 0x02))
    assert fw.request(second) == (0x00, b"\x00\x00")
    assert fw.downloads() == [["fw.tar", "192.168.1.10"], ["fw2.tar", "10.0.0.2"]]
    wait_until(lambda: not fw.watching(), what="the 2 s limit")
    fw.publish([ACTIVATION])
    assert fw.lines() == []
    assert fw.sets() == []


def test_short_limit_ends_the_watch_and_a_later_request_arms_anew(firmware):
    fw = firmware(download=QUIET)
    fw.arm(3)
    assert fw.watching()
    wait_until(lambda: not fw.watching(), what="the 3 s limit")
    fw.publish([ACTIVATION])
    assert fw.lines() == []
    assert fw.sets() == []
    # The limit cleared the watch, so a request starts a new one.
    assert fw.request(FIRST)[0] == 0x00
    assert fw.watching()
    path = fw.publish([ACTIVATION], name="image_later")
    assert fw.lines() == [MATCH_FIRED]
    assert fw.sets() == [(path, [ACTIVATION, "RequestedActivation", ACTIVE])]


def test_image_published_within_the_limit_is_activated(firmware):
    fw = firmware(download=QUIET)
    fw.arm(60)
    path = fw.publish([ACTIVATION])
    assert_activated_once(fw, path)


def test_stale_timer_of_an_earlier_watch_does_not_end_the_current_one(firmware):
    # Fault: a lookup naming two services ends the first watch early.
    fw = firmware(download=QUIET, mapper=dict(STAND_IN, parameters={"get_object": "two"}))
    # The first watch ends through the lookup and leaves its timer armed.
    assert fw.request(FIRST)[0] == 0x00
    fw.publish([ACTIVATION])
    wait_until(lambda: not fw.watching(), what="the first watch to end")
    fw.set_mapper(get_object="live")
    # The second watch releases that timer; its cancellation is the first
    # watch's and leaves the second running.
    assert fw.request(FIRST)[0] == 0x00
    fw.barrier()
    assert fw.watching()
    path = fw.publish([ACTIVATION], name="image_second")
    assert fw.lines() == [MATCH_FIRED, MATCH_FIRED]
    assert fw.sets() == [(path, [ACTIVATION, "RequestedActivation", ACTIVE])]


@pytest.mark.parametrize("kind", ["string", "path-only", "flat-dict"])
def test_malformed_signal_leaves_the_daemon_serving_and_the_watch_on(firmware, kind):
    # The real mapper exits on a malformed InterfacesAdded from any service
    # (test_a_malformed_signal_ends_the_real_mapper): the stand-in stays up.
    fw = firmware(download=QUIET, mapper=STAND_IN)
    assert fw.request(FIRST)[0] == 0x00
    fw.publish_malformed(kind)
    assert fw.lines() == [MATCH_FIRED, MALFORMED]
    assert fw.bmc.daemon_proc.poll() is None
    assert fw.request(fw_body(name=b"again.tar")) == (0x00, b"\x00\x00")
    assert fw.downloads()[-1] == ["again.tar", "192.168.1.10"]
    assert fw.watching()
    path = fw.publish([ACTIVATION])
    assert fw.lines() == [MATCH_FIRED, MALFORMED, MATCH_FIRED]
    assert_activated_once(fw, path)


# --- the real mapper's own behaviour -----------------------------------------

def test_the_real_mapper_restarting_fails_the_lookup_and_the_watch_waits(firmware):
    """While the mapper is down (systemd restarts it after a crash), an image
    published then is not activated and the watch stays on; once the mapper
    is back, the next image is looked up and activated."""
    fw = firmware(download=QUIET)
    mapper = fw.bmc.service("object_mapper")
    assert fw.request(FIRST)[0] == 0x00
    mapper.stop_service()
    fw.publish([ACTIVATION])
    assert fw.lines() == [MATCH_FIRED, LOOKUP_ERROR]
    assert fw.sets() == []
    assert fw.watching()
    mapper.restart()
    path = fw.publish([ACTIVATION], name="image_after_restart")
    assert fw.lines() == [MATCH_FIRED, LOOKUP_ERROR, MATCH_FIRED]
    assert fw.sets() == [(path, [ACTIVATION, "RequestedActivation", ACTIVE])]


def test_a_malformed_signal_ends_the_real_mapper(firmware):
    """Upstream's mapper dies of a malformed InterfacesAdded from any service
    (why the watcher's malformed-signal tests keep the stand-in); the
    provider keeps serving and its watch stays on."""
    fw = firmware(download=QUIET)
    mapper = fw.bmc.service("object_mapper")
    assert fw.request(FIRST)[0] == 0x00
    fw.publish_malformed("path-only")
    wait_until(lambda: not mapper.running(), what="the mapper to exit")
    assert fw.bmc.daemon_proc.poll() is None
    assert fw.watching()
