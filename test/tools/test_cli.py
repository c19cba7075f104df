"""Exit statuses and their messages, input checks, ipmitool options, the
IANA number, --raw, --json on failure, the factory-reset question, --help."""

import os
import re

import pytest

from conftest import (BUILD_IANA, IANA, IANA_ARGS, IANA_HEX, OTHER_IANA, UNREACHABLE, ok,
                      refused)


BAD_INPUT = [
    (["service", "status", "ftp"], "unknown service 'ftp': use one of ssh, ipmi, https, kvm, snmp"),
    (["service", "enable", "telnet"], "unknown service 'telnet'"),
    (["service", "port", "https", "8443"], "the https port is fixed at 443"),
    (["service", "port", "kvm", "5901"], "the kvm port is fixed at 5900"),
    (["service", "port", "ssh", "65536"], "the port must be 0 to 65535, not 65536"),
    (["service", "port", "ssh", "-1"], "the port must be 0 to 65535, not -1"),
    (["service", "port", "ssh", "22a"], "the port must be a number, not '22a'"),
    (["service", "port", "ssh"], "usage: tarvexctl service port SERVICE PORT"),
    (["threshold", "set", "70000"], "the threshold must be 0 to 65535, not 70000"),
    (["threshold", "set"], "usage: tarvexctl threshold set WATTS"),
    (["firmware", "update", "192.168.1", "fw.tar"], "dotted IPv4 address"),
    (["firmware", "update", "192.168.1.256", "fw.tar"], "dotted IPv4 address"),
    (["firmware", "update", "192.168.01.1", "fw.tar"], "dotted IPv4 address"),
    (["firmware", "update", "tftp.example.net", "fw.tar"], "the BMC takes no host names"),
    (["firmware", "update", "10.0.0.1", ""], "file name is empty"),
    (["firmware", "update", "10.0.0.1", "x" * 256], "256 bytes; the command carries at most 255"),
    (["firmware", "update", "10.0.0.1", "x" * 245], "which leaves 244 for the name"),
    (["password-policy", "set", "256", "8"], "the complexity level must be 0 to 255"),
    (["password-policy", "set", "3", "300"], "the minimum length must be 0 to 255"),
    (["mcu", "disk-status", "1", "256"], "the disk state must be 0 to 255"),
    (["mcu", "disk-status", "1"], "usage: tarvexctl mcu disk-status DISK STATE"),
    (["power", "get", "now"], "usage: tarvexctl power get"),
    (["power"], "unknown command 'power': power takes get"),
    (["reboot"], "unknown command 'reboot'"),
    ([], "no command given"),
    (["--iana", "0x1000000", "power", "get"], "--iana: the IANA number must be 0 to 16777215"),
    (["--iana", "vendor", "power", "get"], "--iana: the IANA number must be a number"),
    (["--timeout", "0", "power", "get"], "--timeout takes seconds"),
    (["--wait-limit", "60", "firmware", "update", "10.0.0.1", "fw.tar"],
     "--wait-limit is the limit of --wait: give --wait too"),
    (["--frobnicate", "power", "get"], "unknown option --frobnicate"),
    (["-I"], "ipmitool option -I needs a value"),
    (["power", "get", "-H", "bmc"], "ipmitool option -H must come before the command"),
]


@pytest.mark.parametrize("argv,message", BAD_INPUT, ids=[" ".join(b[0])[:40] for b in BAD_INPUT])
def test_bad_input_is_refused_before_anything_is_sent(run, fake, argv, message):
    result = run(*argv)
    assert result.status == 2
    assert fake.calls() == []
    assert result.out == ""
    lines = result.err.splitlines()
    assert len(lines) == 1 and lines[0].startswith("tarvexctl: ")
    assert message in lines[0] and lines[0].endswith("(see tarvexctl --help)")


LAN = ["-I", "lanplus", "-H", "bmc", "-U", "admin"]
UNSET = {"IPMI_PASSWORD": None, "IPMITOOL_PASSWORD": None}
# argv, environment, the usage error's words (None: it runs)
PASSWORD_SOURCES = [
    (LAN + ["-f", "/nonexistent/bmc.pass"], {},
     "-f /nonexistent/bmc.pass: the password file cannot be read here"),
    (LAN + ["-E"], UNSET, "-E takes the password from IPMI_PASSWORD (or IPMITOOL_PASSWORD), "
     "which is not set"),
    (LAN + ["-E"], dict(UNSET, IPMITOOL_PASSWORD="secret"), None),
    (["-H", "bmc", "-E"], UNSET, "-E takes the password"),
    # Off the LAN no password is used.
    (["-I", "dummy", "-E"], UNSET, None),
    (["-I", "lanplus", "-U", "admin", "-E", "-H", "a", "-H", "b"], UNSET,
     "a: -E takes the password"),
]


@pytest.mark.parametrize("argv,env,words", PASSWORD_SOURCES)
def test_a_password_ipmitool_cannot_get_is_a_usage_error(run, fake, argv, env, words):
    fake.answer(ok(IANA + b"\x7b\x02"))
    result = run(*argv, "power", "get", env=env)
    if words is None:
        assert result.status == 0, result.err
        return
    assert (result.status, fake.calls()) == (2, [])
    assert words in result.err and "nothing was sent" in result.err
    assert "refused the login" not in result.err


def test_a_hosts_file_password_file_is_checked_per_host(run, fake, tmp_path):
    good = tmp_path / "good.pass"
    good.write_text("secret\n")
    hosts = tmp_path / "hosts"
    hosts.write_text("a -f %s\nb -f %s\n" % (good, tmp_path / "missing.pass"))
    result = run("-I", "lanplus", "-U", "admin", "--hosts", hosts, "power", "get")
    assert (result.status, fake.calls()) == (2, [])
    assert "b: -f %s: the password file cannot be read" % (tmp_path / "missing.pass") \
        in result.err
    # A dry run sends nothing and is not checked.
    assert run("-I", "lanplus", "-U", "admin", "--hosts", hosts, "--dry-run", "power",
               "get").status == 0


def test_bad_iana_in_the_environment_is_named(run, fake):
    result = run("power", "get", env={"TARVEX_IANA": "0xZZ"})
    assert result.status == 2 and fake.calls() == []
    assert "TARVEX_IANA: the IANA number must be a number" in result.err


# answer, exit status, words of the one-line message
FAILURES = [
    (refused(0xC1), 1, ["0xC1 (invalid command)", "--iana or TARVEX_IANA, now 0x%06X" % BUILD_IANA]),
    (refused(0xD4, text="Insufficient privilege level"), 1,
     ["0xD4 (insufficient privilege level)", "-L ADMINISTRATOR", "RestrictionMode",
      "allowlist"]),
    (refused(0xC7, text="Request data length invalid"), 1,
     ["0xC7 (request data length invalid)", "firmware does not match"]),
    (UNREACHABLE, 3, ["no answer from the BMC: dummy failed on connect(): : No such file",
                      "check the connection options"]),
    ({"rc": 1, "stderr": "Unable to send RAW command (channel=0x0 netfn=0x2e lun=0x0 cmd=0x5)\n"},
     3, ["no answer from the BMC: Unable to send RAW command"]),
    ({"rc": 1, "stderr": ""}, 3, ["ipmitool exited with status 1"]),
    (ok(OTHER_IANA + b"\x7b\x02"), 4, ["does not start with the IANA bytes " + IANA_HEX,
                                      "firmware may not match"]),
    (ok(IANA + b"\x7b"), 4, ["power reading: expected 2 data byte(s), got 1 (7b)"]),
    ({"stdout": "Error: something\n"}, 4, ["something other than data bytes"]),
]


@pytest.mark.parametrize("answer,status,words", FAILURES)
def test_failures_give_their_status_and_one_line(run, fake, answer, status, words):
    fake.answer(answer)
    result = run("power", "get")
    assert result.status == status
    assert result.out == ""
    lines = result.err.splitlines()
    assert len(lines) == 1 and lines[0].startswith("tarvexctl: ")
    for word in words:
        assert word in lines[0]


@pytest.mark.parametrize("answer,status,error", [
    (refused(0xC1), 1, "refused"), (UNREACHABLE, 3, "transport"), (ok(b""), 4, "bad-response"),
])
def test_failures_in_json(run, fake, answer, status, error):
    fake.answer(answer)
    result = run("--json", "threshold", "get")
    assert result.status == status
    got = result.json()
    assert got["ok"] is False and got["error"] == error
    assert got["message"] in result.err
    if error == "refused":
        assert (got["completion_code"], got["completion_text"]) == (0xC1, "invalid command")


# A refused switch or port change says what failed on the BMC and what to
# check there; other OEM refusals keep pointing at the IANA number first.
@pytest.mark.parametrize("argv, words, not_words", [
    (["service", "enable", "kvm"], ["0xC1 (invalid command)", "start or stop of one of the service's units failed",
                                    "systemctl status"], ["port"]),
    (["service", "disable", "ipmi"], ["units failed", "other units were still switched"], ["unit file"]),
    (["service", "port", "snmp", "1161"], ["could not write the port into the service's unit file",
                                          "left as it was", "port line", "writable and not full"],
     ["systemctl status"]),
    (["threshold", "get"], ["check that the IANA number"], ["unit"]),
])
def test_refused_switch_and_port_change_say_what_to_check(run, fake, argv, words, not_words):
    for json_output in (False, True):
        fake.answer(refused(0xC1))
        result = run(*(["--json"] if json_output else []), *argv)
        assert result.status == 1
        assert result.out == "" if not json_output else result.json()["ok"] is False
        message = result.err.splitlines()
        assert len(message) == 1 and message[0].startswith("tarvexctl: the BMC refused the request")
        for word in words:
            assert word in message[0]
        for word in not_words:
            assert word not in message[0]
        assert "now 0x%06X" % BUILD_IANA in message[0]


def test_unconfirmed_disk_status_says_the_mcu_did_not_confirm(run, fake):
    fake.answer(refused(0xFF, netfn=0x06, cmd=0x65, text="Unspecified error"))
    result = run("mcu", "disk-status", "2", "1")
    assert result.status == 1
    assert "0xFF (unspecified error): the MCU did not confirm within 3 seconds" in result.err


def test_one_refused_service_keeps_the_table_and_exits_1(run, fake):
    fake.answer(ok(IANA + b"\x01\x16\x00"), ok(IANA + b"\x01\x6f\x02"), refused(0xC1),
                ok(IANA + b"\x00\x0c\x17"), ok(IANA + b"\x01\xa1\x00"))
    result = run("service", "status")
    assert result.status == 1
    assert len(fake.calls()) == 5
    assert "https    HTTPS web server   refused: 0xC1 (invalid command)" in result.out
    assert "snmp     SNMP agent         enabled   161" in result.out
    assert result.err.startswith("tarvexctl: the BMC refused a service query")
    fake.answer(refused(0xC1), ok(IANA + b"\x01\x6f\x02"))
    got = run("--json", "service", "status").json()
    assert got["ok"] is False and got["error"] == "refused"
    assert [s["completion_code"] for s in got["services"]] == [0xC1, 0, 0, 0, 0]
    assert got["services"][0]["active"] is None and got["services"][1]["port"] == 623


def test_transport_failure_stops_the_service_table(run, fake):
    fake.answer(ok(IANA + b"\x01\x16\x00"), UNREACHABLE)
    result = run("service", "status")
    assert result.status == 3
    assert len(fake.calls()) == 2


def test_missing_ipmitool_is_a_transport_failure(run, fake, tmp_path):
    result = run("--ipmitool", tmp_path / "nowhere" / "ipmitool", "power", "get")
    assert result.status == 3
    assert "not found: install ipmitool, or name it with --ipmitool or TARVEX_IPMITOOL" in result.err


def test_ipmitool_that_hangs_is_ended_and_reported(run, fake):
    fake.answer(dict(ok(IANA + b"\x7b\x02"), sleep=30))
    result = run("--timeout", "0.5", "power", "get")
    assert result.status == 3
    assert "no answer within 0.5 s" in result.err


def test_a_slow_lan_call_says_once_that_it_is_still_trying(run, fake):
    # Two slow calls (the state before, the switch), one notice, after 5 s.
    fake.answer(dict(ok(IANA + b"\x00\x16\x00"), sleep=5.2), dict(ok(IANA + b"\x00"), sleep=5.2),
                ok(IANA + b"\x01\x16\x00"))
    result = run("-I", "lanplus", "-H", "bmc", "-U", "admin", "-E", "service", "enable", "ssh")
    assert result.status == 0, result.err
    assert result.err.count("still trying") == 1
    assert "tarvexctl: still trying to reach bmc over the LAN after 5 s" in result.err


def test_tarvex_ipmitool_names_the_program(run, fake, tmp_path):
    other = tmp_path / "other"
    other.mkdir()
    os.symlink(fake.path, other / "my-ipmitool")
    fake.answer(ok(IANA + b"\x2c\x01"))
    env = {"TARVEX_IPMITOOL": str(other / "my-ipmitool"),
           "PATH": "/usr/bin:/bin"}
    result = run("threshold", "get", env=env)
    assert result.status == 0 and len(fake.calls()) == 1


CONNECTIONS = [
    ["-I", "lanplus", "-H", "bmc.example.net", "-U", "admin", "-E"],
    ["-I", "lanplus", "-H", "10.1.2.3", "-p", "6230", "-U", "op", "-f", "PASSFILE",
     "-L", "OPERATOR", "-C", "17", "-N", "5", "-R", "2"],
    ["-Ilanplus", "-Hbmc", "-Uadmin", "-E", "-v"],
    ["-I", "dummy"],
]


@pytest.mark.parametrize("connection", CONNECTIONS)
def test_connection_options_reach_ipmitool_unchanged_before_raw(run, fake, connection,
                                                               tmp_path):
    password_file = tmp_path / "bmc.pass"
    password_file.write_text("secret\n")
    connection = [str(password_file) if word == "PASSFILE" else word for word in connection]
    fake.answer(ok(IANA + b"\x7b\x02"))
    assert run(*connection, "power", "get").status == 0
    assert fake.calls() == [connection + ["raw", "0x2e", "0x05"] + IANA_ARGS + ["0x02"]]


def test_our_options_may_follow_the_command(run, fake):
    fake.answer(ok(b"\xcf\xc2\x00\x7b\x02"))
    result = run("-I", "dummy", "power", "get", "--iana", "49871", "--json")
    assert result.status == 0 and result.json()["power_watts"] == 635
    assert fake.calls()[0] == ["-I", "dummy", "raw", "0x2e", "0x05", "0xcf", "0xc2", "0x00", "0x02"]


def test_password_option_is_passed_with_a_warning_and_hidden_in_raw(run, fake):
    fake.answer(ok(IANA + b"\x7b\x02"))
    result = run("-I", "lanplus", "-U", "admin", "-P", "s3cret", "--raw", "power", "get")
    assert result.status == 0
    assert fake.calls()[0][:6] == ["-I", "lanplus", "-U", "admin", "-P", "s3cret"]
    assert "warning: -P shows the password" in result.err and "use -E" in result.err
    assert "s3cret" not in result.out + result.err
    assert "-P **** raw" in result.out


@pytest.mark.parametrize("key, shown", [(["-k", "gkey"], "-k ****"), (["-y0a0b"], "-y****")])
def test_key_option_is_passed_with_a_warning_and_hidden_in_raw(run, fake, key, shown):
    fake.answer(ok(IANA + b"\x7b\x02"))
    result = run("-I", "lanplus", "-U", "admin", "-E", *key, "--raw", "power", "get")
    assert result.status == 0
    assert fake.calls()[0][:5 + len(key)] == ["-I", "lanplus", "-U", "admin", "-E"] + key
    assert "warning: %s shows the BMC's key (Kg)" % key[0][:2] in result.err
    assert "use -K instead" in result.err
    assert key[-1][-4:] not in result.out + result.err
    assert shown + " raw" in result.out


@pytest.mark.parametrize("args,env,sent", [
    ([], {}, IANA),
    (["--iana", "49871"], {}, b"\xcf\xc2\x00"),
    (["--iana=0xC2CF"], {}, b"\xcf\xc2\x00"),
    ([], {"TARVEX_IANA": "0x00C2CF"}, b"\xcf\xc2\x00"),
    (["--iana", "0x7FFF01"], {"TARVEX_IANA": "49871"}, b"\x01\xff\x7f"),
    (["--iana", "0"], {}, b"\x00\x00\x00"),
    (["--iana", "16777215"], {}, b"\xff\xff\xff"),
])
def test_iana_from_option_or_environment(run, fake, args, env, sent):
    fake.answer(ok(sent + b"\x03\x08"))
    result = run(*args, "password-policy", "get", env=env)
    assert result.status == 0, result.err
    assert fake.raw_requests() == [(0x2E, 0x05, sent + b"\x09")]


def test_iana_does_not_touch_the_mcu_commands(run, fake):
    fake.answer(ok(b"\x07\x67"))
    assert run("--iana", "49871", "mcu", "heartbeat").status == 0
    assert fake.raw_requests() == [(0x06, 0x67, b"")]


def test_raw_shows_command_line_request_and_answer(run, fake):
    fake.answer(ok(IANA + b"\x01\x16\x00"))
    result = run("-I", "dummy", "--raw", "service", "status", "ssh")
    assert result.status == 0
    assert result.out.splitlines()[:3] == [
        "$ ipmitool -I dummy raw 0x2e 0x05 %s 0x05 0x00" % " ".join(IANA_ARGS),
        "> netfn 0x2e cmd 0x05 data: %s 05 00" % IANA_HEX,
        "< cc 0x00 data: %s 01 16 00" % IANA_HEX,
    ]
    assert "ssh      SSH server         enabled   22" in result.out


@pytest.mark.parametrize("argv", [
    ["-I", "lanplus", "-H", "bmc", "-U", "admin", "-E", "power", "get"],
    ["-I", "lanplus", "-H", "bmc", "-U", "admin", "-E", "-v", "power", "get"],
    ["-I", "dummy", "power", "get"],
])
def test_raw_shows_the_command_line_as_run(run, fake, argv):
    fake.answer(ok(IANA + b"\x7b\x02"))
    result = run("--raw", *argv)
    assert result.status == 0, result.err
    shown = [line[2:] for line in result.out.splitlines() if line.startswith("$ ")]
    assert shown == ["ipmitool " + " ".join(a) for a in fake.processes(as_run=True)]


def test_raw_on_a_refusal_and_in_json(run, fake):
    fake.answer(refused(0xC1))
    result = run("--raw", "--no-verify", "service", "disable", "ssh")
    assert result.status == 1
    assert "< cc 0xc1 (invalid command); ipmitool shows no data" in result.out
    fake.answer(refused(0xC1))
    got = run("--raw", "--no-verify", "--json", "service", "disable", "ssh").json()
    assert got["exchanges"] == [{"netfn": 0x2E, "cmd": 0x05, "request": IANA_HEX + " 06 00 00",
                                 "completion_code": 0xC1, "response": None}]


def test_raw_json_on_success_holds_every_exchange(run, fake):
    fake.answer(*[ok(IANA + bytes([1, s, 0])) for s in range(5)])
    got = run("--raw", "--json", "service", "status").json()
    assert [e["request"] for e in got["exchanges"]] == [
        "%s 05 %02x" % (IANA_HEX, s) for s in range(5)]
    assert [e["response"] for e in got["exchanges"]] == [
        "%s 01 %02x 00" % (IANA_HEX, s) for s in range(5)]


def test_port_zero_is_sent_with_a_warning(run, fake):
    fake.answer(ok(IANA + b"\x01\x6f\x02"), ok(IANA + b"\x00"), ok(IANA + b"\x01\x00\x00"))
    result = run("service", "port", "ipmi", "0")
    assert result.status == 0
    assert fake.raw_requests() == [(0x2E, 0x05, IANA + b"\x05\x01"),
                                   (0x2E, 0x05, IANA + b"\x07\x01\x00\x00"),
                                   (0x2E, 0x05, IANA + b"\x05\x01")]
    assert result.err.startswith("tarvexctl: warning: port 0 is accepted by the BMC")


# A typo in the level (1 for 11, say) must not take the minimum length
# down to 1 on every BMC of a fleet.
@pytest.mark.parametrize("level, length, stored", [("1", "12", (0, 1)), ("0", "8", (0, 1)),
                                                   ("3", "25", (3, 20))])
def test_password_policy_weaker_than_asked_is_not_sent(run, fake, level, length, stored):
    for extra in ([], ["--json"], ["-H", "a", "-H", "b"]):
        result = run(*extra, "password-policy", "set", level, length)
        assert result.status == 1 and fake.calls() == []
        assert result.err.splitlines() == [
            "tarvexctl: not sent: the BMC would store level %d with minimum length %d, "
            "shorter than the %s asked for (levels 0 and 1 mean length 1; lengths above 20 "
            "are stored as 20); give --allow-shorter to send it anyway" % (stored + (length,))]
        if extra == ["--json"]:
            got = result.json()
            assert (got["ok"], got["error"]) == (False, "refused")


@pytest.mark.parametrize("level,length,note", [
    ("0", "8", "stores level 0, minimum length 1"),
    ("2", "3", "stores level 2, minimum length 6"),
    ("3", "25", "stores level 3, minimum length 20"),
    ("4", "10", None),
    ("9", "0", "stores level 4, minimum length 6"),
])
def test_password_policy_notes_how_the_bmc_stores_it(run, fake, level, length, note):
    stored = [int(n) for n in re.findall(r"[0-9]+", note)] if note else [4, 10]
    fake.answer(ok(IANA), ok(IANA + bytes(stored)))
    # A shorter length than asked is sent only when allowed (below).
    weaker = ["--allow-shorter"] if note and stored[1] < int(length) else []
    result = run(*weaker, "password-policy", "set", level, length)
    assert result.status == 0
    assert fake.raw_requests() == [(0x2E, 0x05, IANA + bytes([8, int(level), int(length)])),
                                   (0x2E, 0x05, IANA + b"\x09")]
    if note is None:
        assert result.err == ""
    else:
        assert "warning: the BMC " + note in result.err


@pytest.mark.parametrize("answer", ["yes\n", "YES\n", "y\n"])
def test_factory_reset_goes_on_when_confirmed(run, fake, answer):
    fake.answer(ok(IANA))
    result = run("factory-reset", stdin=answer)
    assert result.status == 0
    assert "Type 'yes' to go on" in result.err
    assert fake.raw_requests() == [(0x2E, 0x05, IANA + b"\x03\x00")]


@pytest.mark.parametrize("answer", ["no\n", "\n", "", "yes please\n"])
def test_factory_reset_sends_nothing_unless_confirmed(run, fake, answer):
    result = run("factory-reset", stdin=answer)
    assert result.status == 5
    assert fake.calls() == []
    assert "factory reset cancelled, nothing was sent: answer yes, or pass --yes" in result.err


def test_factory_reset_with_yes_asks_nothing(run, fake):
    fake.answer(ok(IANA))
    result = run("factory-reset", "--yes", stdin="")
    assert result.status == 0 and result.err == ""
    assert len(fake.calls()) == 1


def test_firmware_update_help_says_how_the_watch_behaves(run, fake):
    result = run("firmware", "update", "--help")
    assert result.status == 0 and fake.calls() == []
    text = " ".join(result.out.split())
    for sentence in [
        "One watch at a time",
        "A request arms the watch even when the BMC refuses its download.",
        "Any image the BMC's software manager publishes during the watch is activated, "
        "whatever its source",
        "A second request during a watch sends its download but does not extend the "
        "watch: its image may arrive after the watch has ended, and is then not activated.",
    ]:
        assert sentence in text


def test_help_reads_like_a_man_page_and_never_shows_a_password(run, fake):
    for flag in ("--help", "-h", "help"):
        result = run(flag)
        assert result.status == 0 and fake.calls() == []
        text = result.out
        sections = ["NAME", "SYNOPSIS", "COMMANDS", "OPTIONS", "EXIT STATUS",
                    "EXAMPLES", "ENVIRONMENT"]
        positions = [text.find("\n%s\n" % s if s != "NAME" else "NAME\n") for s in sections]
        assert -1 not in positions and positions == sorted(positions)
        examples = text[text.index("\nEXAMPLES\n"):text.index("\nENVIRONMENT\n")]
        assert "-P" not in examples and "tarvexctl" in examples
        for command in ("power get", "threshold set", "factory-reset", "firmware update",
                        "service status", "service port", "password-policy set",
                        "mcu disk-status", "mcu power-button"):
            assert command in text
        assert "0x%06X" % BUILD_IANA in text
