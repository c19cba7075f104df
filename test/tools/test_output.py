"""The output administrators and scripts rely on: one JSON schema for
every result (and the table in docs/tarvexctl.md that says it), CSV,
--dry-run, --hosts -, questions that name the BMC, and the progress line."""

import csv
import io
import json
import re

import pytest

from conftest import IANA, REPO, UNREACHABLE, ok, refused

# One argument list per command, and an answer it takes as a success.
EVERY_COMMAND = [
    (["power", "get"], [ok(IANA + b"\x7b\x02")]),
    (["threshold", "get"], [ok(IANA + b"\x2c\x01")]),
    (["threshold", "set", "300"], [ok(IANA)]),
    (["--yes", "factory-reset"], [ok(IANA)]),
    (["--no-tftp-check", "firmware", "update", "10.0.0.1", "fw.tar"], [ok(IANA + b"\x00\x00")]),
    (["service", "status", "ssh"], [ok(IANA + b"\x01\x16\x00")]),
    (["service", "enable", "kvm"], [ok(IANA + b"\x00\x0c\x17"), ok(IANA + b"\x00"),
                                    ok(IANA + b"\x01\x0c\x17")]),
    (["service", "disable", "kvm"], [ok(IANA + b"\x01\x0c\x17"), ok(IANA + b"\x00"),
                                     ok(IANA + b"\x00\x0c\x17")]),
    (["service", "port", "ssh", "2222"], [ok(IANA + b"\x01\x16\x00"), ok(IANA + b"\x00"),
                                          ok(IANA + b"\x01\xae\x08")]),
    (["password-policy", "get"], [ok(IANA + b"\x03\x0a")]),
    (["password-policy", "set", "3", "10"], [ok(IANA), ok(IANA + b"\x03\x0a")]),
    (["mcu", "heartbeat"], [ok(b"\x07\x67")]),
    (["mcu", "disk-status", "1", "2"], [ok(b"\x07\x65")]),
    (["mcu", "power-status"], [ok(b"\x05")]),
    (["mcu", "power-button"], [ok(b"\x02")]),
]
OUTCOMES = {
    "ok": None,
    "refused": [refused(0xC1)],
    "unreachable": [UNREACHABLE],
    "bad-answer": [ok(b"\x01\x02\x03")],
}


def command_words(argv):
    words = [a for a in argv if not a.startswith("-")]
    return tuple(words[:1] if words[0] == "factory-reset" else words[:2])


@pytest.mark.parametrize("argv, success", EVERY_COMMAND,
                         ids=[" ".join(c[0]) for c in EVERY_COMMAND])
def test_every_result_has_the_same_keys_whatever_happened(tool, run, fake, argv, success):
    keys = set(tool.output.result_keys(command_words(argv)))
    seen_errors = set()
    for outcome, answers in OUTCOMES.items():
        fake.answer(*(answers or success))
        result = run("--json", *argv)
        got = result.json()
        assert set(got) == keys, outcome
        assert got["ok"] is (result.status == 0) is (got["error"] is None), (outcome, got)
        assert (got["message"] is None) == (result.err == ""), (outcome, got)
        if got["completion_code"] is not None:
            assert got["completion_text"] == tool.protocol.cc_text(got["completion_code"])
        seen_errors.add(got["error"])
    assert seen_errors == {None, "refused", "transport", "bad-response"}


def test_a_read_back_that_disagrees_says_what_the_bmc_has(run, fake):
    # The switch answered 0x00, the service reads back disabled.
    off = ok(IANA + b"\x00\x0c\x17")
    fake.answer(off, ok(IANA + b"\x00"), off)
    got = run("--json", "service", "enable", "kvm").json()
    assert (got["ok"], got["error"], got["enabled"], got["changed"]) == \
        (False, "refused", False, False)
    assert (got["completion_code"], got["completion_text"]) == (0, "normal completion")


def test_the_documented_schema_is_the_tools(tool):
    text = (REPO / "docs" / "tarvexctl.md").read_text()
    section = text[text.index("### The JSON result"):]
    section = section[:section.index("\n## ")]
    documented = {}
    for name, fields in re.findall(r"^\| ([a-z -]+[a-z]) \| ([a-z_, ]+) \|$", section, re.M):
        if name != "command":
            documented[tuple(name.split())] = tuple(f.strip() for f in fields.split(","))
    assert documented == {c.words: c.fields for c in tool.table.COMMAND_TABLE}
    for key in tool.output.COMMON_KEYS:
        assert "`%s`" % key in section


def test_csv_has_one_header_and_one_row_per_bmc_with_the_json_fields(tool, run, fake):
    fake.answer(ok(IANA + b"\x7b\x02"), UNREACHABLE)
    result = run("-H", "a", "-H", "b", "--parallel", "1", "--csv", "power", "get")
    assert result.status == 3
    rows = list(csv.reader(io.StringIO(result.out)))
    assert rows[0] == ["host"] + list(tool.output.result_keys(("power", "get")))
    assert len(rows) == 3
    got = [dict(zip(rows[0], row)) for row in rows[1:]]
    assert (got[0]["host"], got[0]["ok"], got[0]["power_watts"], got[0]["error"]) == \
        ("a", "true", "635", "")
    assert (got[1]["host"], got[1]["ok"], got[1]["error"], got[1]["power_watts"]) == \
        ("b", "false", "transport", "")
    assert "2 BMCs: 1 ok, 0 refused, 1 unreachable" in result.err
    # Nested fields are JSON in their cell.
    fake.answer(ok(IANA), ok(IANA + b"\x04\x06"))
    rows = list(csv.reader(io.StringIO(run("--csv", "password-policy", "set", "12", "6").out)))
    assert len(rows) == 2
    assert json.loads(dict(zip(rows[0], rows[1]))["stored"]) == {"level": 4, "min_length": 6}


def test_csv_service_status_has_one_row_per_bmc_and_service(run, fake):
    # BMC a: ssh enabled, ipmi refused 0xD4 on its own query; the rest
    # enabled. BMC b does not answer.
    fake.answer(ok(IANA + b"\x01\x16\x00"), {"rc": 1, "stderr": "Unable to send RAW command "
                "(channel=0x0 netfn=0x2e lun=0x0 cmd=0x5 rsp=0xd4): Insufficient privilege\n"},
                ok(IANA + b"\x01\xbb\x01"), ok(IANA + b"\x00\x0c\x17"),
                ok(IANA + b"\x01\xa1\x00"), UNREACHABLE)
    result = run("-H", "a", "-H", "b", "--parallel", "1", "--csv", "service", "status")
    rows = list(csv.reader(io.StringIO(result.out)))
    assert "services" not in rows[0]
    got = [dict(zip(rows[0], row)) for row in rows[1:]]
    assert [(r["host"], r["service"], r["state"], r["port"], r["completion_code"])
            for r in got] == [
        ("a", "ssh", "enabled", "22", "0"), ("a", "ipmi", "", "", "212"),
        ("a", "https", "enabled", "443", "0"), ("a", "kvm", "disabled", "5900", "0"),
        ("a", "snmp", "enabled", "161", "0"), ("b", "", "", "", "")]
    assert got[1]["completion_text"] == "insufficient privilege level"
    assert got[-1]["error"] == "transport" and got[0]["ok"] == "false"


def test_json_and_csv_together_are_a_usage_error(run, fake):
    result = run("--json", "--csv", "power", "get")
    assert result.status == 2 and fake.calls() == []


@pytest.mark.parametrize("argv, lines", [
    (["-I", "lanplus", "-U", "admin", "-P", "s3cret", "-H", "a", "-H", "b", "service", "port",
      "ssh", "2222"],
     ["a: ipmitool -v -I lanplus -U admin -P **** -H a raw 0x2e 0x05 %s 0x05 0x00   # the state "
      "before the change",
      "a: ipmitool -v -I lanplus -U admin -P **** -H a raw 0x2e 0x05 %s 0x07 0x00 0xae 0x08",
      "a: ipmitool -v -I lanplus -U admin -P **** -H a raw 0x2e 0x05 %s 0x05 0x00   # the "
      "read-back, once the change was answered 0x00"]),
    (["-I", "lanplus", "-H", "bmc", "factory-reset"],
     ["ipmitool -v -I lanplus -H bmc raw 0x2e 0x05 %s 0x03 0x00"]),
    (["-I", "lanplus", "-H", "bmc", "-k", "gkey", "service", "disable", "ipmi"],
     ["ipmitool -v -I lanplus -H bmc -k **** raw 0x2e 0x05 %s 0x05 0x01   # the state before "
      "the change",
      "ipmitool -v -I lanplus -H bmc -k **** raw 0x2e 0x05 %s 0x06 0x01 0x00"]),
    (["service", "status"],
     ["ipmitool exec FILE   # FILE: the 5 raw requests below, one session"]
     + ["  raw 0x2e 0x05 %%s 0x05 0x%02x" % s for s in range(5)]),
    (["mcu", "disk-status", "3", "1"], ["ipmitool raw 0x06 0x65 0x03 0x01"]),
])
def test_dry_run_prints_the_command_lines_and_sends_nothing(run, fake, argv, lines):
    iana = " ".join("0x%02x" % b for b in IANA)
    result = run("--dry-run", *argv, stdin="")
    assert (result.status, fake.calls()) == (0, [])
    expected = [line.replace("%s", iana) for line in lines]
    assert result.out.splitlines()[:len(expected)] == expected
    assert "Type 'yes'" not in result.err and "s3cret" not in result.out and \
        "gkey" not in result.out


def test_hosts_from_standard_input(run, fake):
    fake.answer(ok(IANA + b"\x7b\x02"))
    result = run("--hosts", "-", "--parallel", "1", "power", "get",
                 stdin="a -I dummy\n# c\nb -I dummy\n")
    assert result.status == 0
    assert [c[c.index("-H") + 1] for c in fake.calls()] == ["a", "b"]
    # No answer can come from there: a question needs --yes, nothing sent.
    fake.answer(ok(IANA))
    result = run("--hosts", "-", "factory-reset", stdin="a\nb\n")
    assert result.status == 2 and fake.calls() == []
    assert "factory settings of 2 BMCs (a, b)" in result.err and "pass --yes" in result.err


@pytest.mark.parametrize("argv, question", [
    (["-I", "lanplus", "-H", "bmc-r4-01", "factory-reset"],
     "This restores the factory settings of bmc-r4-01 and reboots it."),
    (["-I", "open", "factory-reset"],
     "This restores the factory settings of the BMC on -I open and reboots it."),
    (["-I", "lanplus", "-H", "bmc-r4-01", "service", "disable", "ipmi"],
     "Careful: bmc-r4-01: this switches off IPMI over LAN"),
    (["-I", "lanplus"] + [w for n in range(7) for w in ("-H", "h%d" % n)] + ["factory-reset"],
     "factory settings of 7 BMCs (h0, h1, h2, h3, h4 and 2 more) and reboots them."),
])
def test_every_question_names_the_bmc(run, fake, argv, question):
    result = run(*argv, stdin="no\n")
    assert result.status == 5 and fake.calls() == []
    assert question in result.err


class Terminal(io.StringIO):
    def isatty(self):
        return True


def test_progress_on_a_terminal_only_and_wiped_before_the_table(tool, fake):
    env = {"PATH": "/usr/bin:/bin"}
    fake.answer(ok(IANA + b"\x7b\x02"))
    argv = ["--ipmitool", str(fake.path), "-H", "a", "-H", "b", "-H", "c", "--parallel", "1",
            "power", "get"]
    for stream, shown in ((Terminal(), True), (io.StringIO(), False)):
        out = io.StringIO()
        assert tool.cli.main(argv, env=env, stdin=io.StringIO(), stdout=out, stderr=stream) == 0
        err = stream.getvalue()
        assert ("BMCs done" in err) == shown
        if shown:
            assert re.search(r"\r[^\r]*: [12] of 3 BMCs done", err)
            assert err.endswith("\r\033[K")
        assert "BMCs done" not in out.getvalue()


def test_dry_run_lines_of_dummy_hosts_keep_their_socket(run, fake, tmp_path):
    hosts = tmp_path / "hosts"
    hosts.write_text("a -I dummy IPMI_DUMMY_SOCK='/run/sim a/ipmi.sock'\nb -I dummy\n")
    result = run("--hosts", hosts, "--dry-run", "power", "get")
    assert result.status == 0 and fake.calls() == []
    assert result.out.splitlines() == [
        "a: IPMI_DUMMY_SOCK='/run/sim a/ipmi.sock' ipmitool -I dummy -H a raw 0x2e 0x05 %s 0x02"
        % " ".join("0x%02x" % b for b in IANA),
        "b: ipmitool -I dummy -H b raw 0x2e 0x05 %s 0x02" % " ".join("0x%02x" % b for b in IANA)]
