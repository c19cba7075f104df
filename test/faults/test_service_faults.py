"""The fault matrix of the BMC services: each service the provider calls,
absent, answering an error, answering a wrong type, answering after the
daemon's time-out, and restarting between two requests. Each cell checks
the answer the client sees and that the daemon keeps serving.

Answers are (completion code, data after the IANA bytes). A failed get of
sub-command 1, 2 or 9 answers the completion code and the IANA bytes
alone; MCU reads that fail read as 0.
"""

import pytest

import faults
import service_cells as cells

C1_ALONE = (0xC1, b"")
ABSENT, ERROR, WRONG, LATE, RESTART = cells.FAULTS

ACTIVATION_FAILED = ["-----activateImage error"]
MALFORMED = ["-----softwareInterfaceAdded malformed signal"]
FIRED = [cells.MATCH_FIRED]

# (service, fault): (answers, watcher lines per request or None)
MATRIX = {
    ("object mapper", ABSENT): ([C1_ALONE], None),
    ("object mapper", ERROR): ([C1_ALONE], None),
    ("object mapper", WRONG): ([C1_ALONE], None),
    ("object mapper", LATE): ([C1_ALONE], None),
    ("object mapper", RESTART): ([(0, b"\x7b\x02")] * 2, None),
    # The real mapper then knows no power subtree: ResourceNotFound.
    ("PSU sensors", ABSENT): ([C1_ALONE], None),
    ("PSU sensors", ERROR): ([C1_ALONE], None),
    # A reading of another type reads as 0, for each sensor.
    ("PSU sensors", WRONG): ([(0, b"\x00\x00")], None),
    ("PSU sensors", LATE): ([C1_ALONE], None),
    ("PSU sensors", RESTART): ([(0, b"\x7b\x02")] * 2, None),
    ("in-band", ABSENT): ([C1_ALONE], None),
    ("in-band", ERROR): ([C1_ALONE], None),
    ("in-band", WRONG): ([(0, b"\x00\x00")], None),
    ("in-band", LATE): ([C1_ALONE], None),
    ("in-band", RESTART): ([(0, b"\x2c\x01")] * 2, None),
    ("software updater", ABSENT): ([(0xC1, b"")], None),
    ("software updater", ERROR): ([(0xC1, b"")], None),
    # The reply's body is not read.
    ("software updater", WRONG): ([(0, b"")], None),
    ("software updater", LATE): ([(0xC1, b"")], None),
    ("software updater", RESTART): ([(0, b"")] * 2, None),
    ("BMC state", ABSENT): ([(0xC1, b"")], None),
    ("BMC state", ERROR): ([(0xC1, b"")], None),
    ("BMC state", WRONG): ([(0, b"")], None),
    ("BMC state", LATE): ([(0xC1, b"")], None),
    ("BMC state", RESTART): ([(0, b"")] * 2, None),
    ("user manager", ABSENT): ([C1_ALONE], None),
    ("user manager", ERROR): ([C1_ALONE], None),
    # The level of another type reads as 0; the length is still read.
    ("user manager", WRONG): ([(0, b"\x00\x08")], None),
    ("user manager", LATE): ([C1_ALONE], None),
    ("user manager", RESTART): ([(0, b"\x03\x08")] * 2, None),
    ("download service", ABSENT): ([(0xC1, b"\x00\x00")], None),
    ("download service", ERROR): ([(0xC1, b"\x00\x00")], None),
    ("download service", WRONG): ([(0, b"\x00\x00")], None),
    ("download service", LATE): ([(0xC1, b"\x00\x00")], None),
    ("download service", RESTART): ([(0, b"\x00\x00")] * 2, None),
    # The download is answered before the image appears; the watcher's
    # lines tell what happened to it.
    ("software manager", ABSENT): ([(0, b"\x00\x00")], [[]]),
    ("software manager", ERROR): ([(0, b"\x00\x00")], [ACTIVATION_FAILED]),
    ("software manager", WRONG): ([(0, b"\x00\x00")], [MALFORMED]),
    ("software manager", LATE): ([(0, b"\x00\x00")], [ACTIVATION_FAILED]),
    ("software manager", RESTART): ([(0, b"\x00\x00")] * 2, [FIRED, FIRED]),
    ("MCU service", ABSENT): ([(0, b"\x00")], None),
    ("MCU service", ERROR): ([(0, b"\x00")], None),
    ("MCU service", WRONG): ([(0, b"\x00")], None),
    ("MCU service", LATE): ([(0, b"\x00")], None),
    ("MCU service", RESTART): ([(0, b"\x03")] * 2, None),
}


def test_every_service_has_every_fault():
    assert set(MATRIX) == {(s, f) for s in cells.TARGETS for f in cells.FAULTS}


@pytest.mark.parametrize("service, fault", list(MATRIX), ids=lambda v: v.replace(" ", "-"))
def test_fault_cell(make_bmc, libtarvex, iana, service, fault):
    answers, lines, serving = cells.run_cell(make_bmc, libtarvex, iana, service, fault)
    want_answers, want_lines = MATRIX[(service, fault)]
    assert answers == want_answers
    if want_lines is not None:
        assert lines == want_lines
    assert serving, "the daemon stopped serving"


def test_activation_reaches_the_restarted_manager(make_bmc, libtarvex, iana):
    _, target = cells.TARGETS["software manager"]
    bmc = make_bmc(providers=[libtarvex], services=target.services)
    for round_ in range(2):
        if round_:
            faults.restart_service(bmc, "software_manager")
        cells.send(bmc, iana, target.request)
        faults.wait_until(lambda n=round_ + 1: len(
            bmc.service("software_manager").calls(member="Set")) == n, timeout=5)
    sets = bmc.service("software_manager").calls(member="Set")
    assert [c["path"] for c in sets] == ["/xyz/openbmc_project/software/image_1"] * 2


@pytest.mark.parametrize("template, member, interface, path, args", [
    ("download_body", "DownloadViaTFTP", "xyz.openbmc_project.Common.TFTP",
     "/xyz/openbmc_project/software", ["fw.tar", "127.0.0.1"]),
    ("software_updater_body", "Reset", "xyz.openbmc_project.Common.FactoryReset",
     "/xyz/openbmc_project/software", []),
])
def test_body_templates_answer_a_body(make_bmc, template, member, interface, path, args):
    """The wrong-reply cells are only worth something if the reply has one."""
    name = template.removesuffix("_body")
    bmc = make_bmc(daemon=False, services={name: {
        "template": str(faults.TEMPLATES / f"{template}.py"),
        "parameters": {"notify": False}}})
    bus_name = {"download": "xyz.openbmc_project.Software.Download",
                "software_updater": "xyz.openbmc_project.Software.BMC.Updater"}[name]
    signature = "ss" if args else ""
    reply = bmc.client_bus().call_blocking(bus_name, path, interface, member,
                                           signature, args)
    assert reply == "unexpected body"


def test_mcu_name_taken(make_bmc, libtarvex, iana):
    """Another peer owns the MCU response name before the daemon starts:
    the MCU commands are not registered, everything else serves."""
    bmc = make_bmc(providers=[libtarvex], services={
        "squatter": {"template": str(faults.TEMPLATES / "name_squatter.py")},
        "mcu": {"parameters": {"voltageState": 3}}})
    assert [cells.send(bmc, iana, ("app", cmd, data)) for cmd, data in
            [(0x67, b""), (0x7A, b""), (0x78, b""), (0x65, b"\x01\x01")]] == [(0xC1, b"")] * 4
    assert cells.send(bmc, iana, ("oem", b"\x05\x01")) == (0, b"\x01\x6f\x02")
    assert faults.still_serving(bmc, iana)
