"""What the tool says about accounts and about the LAN session it ends
itself: a session refused at the privilege asked for (-L), a command
refused 0xD4, IPMI over LAN switched off over IPMI over LAN, and an
ipmitool that exits 0 after a session that never opened.

ipmitool's stderr below is its own wording (ipmitool 1.8.19's messages):
over lanplus the session opens at User, then "Set Session Privilege Level"
to the -L level is answered 0x81 when the account's or the channel's limit
is below it, which ipmitool prints with the code's text, then gives up."""

import json
import time

import pytest

from conftest import IANA, ok, refused

LANPLUS = ["-I", "lanplus", "-H", "bmc", "-U", "operator", "-E"]
NO_SESSION = "Error: Unable to establish IPMI v2 / RMCP+ session\n"


def privilege_refused(level, reason="Unknown (0x81)"):
    return {"rc": 1, "stderr": "Set Session Privilege Level to %s failed: %s\n%s"
            % (level, reason, NO_SESSION)}


# extra options, command, ipmitool's answer, words of the message, words it must not hold
SESSION_REFUSALS = [
    ([], ["power", "get"], privilege_refused("ADMINISTRATOR"),
     ["refused this account a session at privilege ADMINISTRATOR (-L, ipmitool's default)",
      "account's privilege on this channel is below it",
      "needs an Administrator account: use one (a lower -L cannot help)",
      "the mcu commands need User or above"],
     []),
    (["-L", "OPERATOR"], ["service", "status"],
     privilege_refused("OPERATOR", "Insufficient privilege level"),
     ["at privilege OPERATOR (-L OPERATOR)", "needs an Administrator account"], []),
    ([], ["mcu", "heartbeat"], privilege_refused("ADMINISTRATOR"),
     ["at privilege ADMINISTRATOR", "needs only User: connect with -L set to the account's "
      "level (-L USER or -L OPERATOR)"],
     ["use one (a lower -L"]),
    (["-I", "lan"], ["power", "get"],
     {"rc": 1, "stderr": "Activate Session error:\tRequested privilege level exceeds limit\n"
      "Error: Unable to establish LAN session\n"},
     ["refused this account a session at privilege ADMINISTRATOR", "Administrator account"], []),
]


@pytest.mark.parametrize("extra, argv, answer, words, not_words", SESSION_REFUSALS)
def test_a_session_refused_at_its_privilege_speaks_of_the_account(
        run, fake, extra, argv, answer, words, not_words):
    fake.answer(answer)
    result = run(*LANPLUS, *extra, *argv)
    assert result.status == 1, result.err
    # One message, in lines a terminal shows whole: the first after the
    # tool's name, the others indented under it.
    lines = result.err.splitlines()
    assert lines[0].startswith("tarvexctl: ") and len(lines) > 1
    assert all(line.startswith("  ") and line[2] != " " for line in lines[1:])
    assert max(len(line) for line in lines) <= 100
    message = " ".join(line.strip() for line in lines)
    for word in words + ["ipmitool said: Set Session Privilege Level"
                         if "Set Session" in answer["stderr"] else "ipmitool said: "]:
        assert word in message
    for word in not_words + ["no answer", "check the connection"]:
        assert word not in message


def test_a_session_refused_at_its_privilege_in_json_and_over_many_bmcs(run, fake):
    fake.answer(privilege_refused("ADMINISTRATOR"))
    got = run(*LANPLUS, "--json", "power", "get").json()
    assert (got["ok"], got["error"], got["session_privilege"]) == \
        (False, "refused", "ADMINISTRATOR")
    result = run(*LANPLUS, "-H", "bmc2", "power", "get")
    assert result.status == 1
    rows = [line for line in result.out.splitlines() if line.startswith("bmc")]
    assert rows and all("refused: account below -L ADMINISTRATOR" in r for r in rows)


# connection, command, words of the 0xD4 message, words it must not hold
PRIVILEGE_HINTS = [
    (LANPLUS + ["-L", "USER"], ["power", "get"],
     ["needs an Administrator account: if this account is one, connect with "
      "-L ADMINISTRATOR (now -L USER); otherwise use an Administrator account"], []),
    (LANPLUS, ["threshold", "get"],
     ["needs an Administrator account, and the session already asked for ADMINISTRATOR "
      "(ipmitool's default)", "channel's privilege limit"],
     ["connect with -L ADMINISTRATOR"]),
    (LANPLUS + ["-L", "CALLBACK"], ["mcu", "heartbeat"],
     ["the mcu commands need a session at User or above: connect with -L USER or "
      "higher (now -L CALLBACK)"],
     ["Administrator"]),
]


@pytest.mark.parametrize("connection, argv, words, not_words", PRIVILEGE_HINTS)
def test_insufficient_privilege_says_which_account_the_command_needs(
        run, fake, connection, argv, words, not_words):
    netfn, cmd = (0x06, 0x67) if argv[0] == "mcu" else (0x2E, 0x05)
    fake.answer(refused(0xD4, netfn=netfn, cmd=cmd, text="Insufficient privilege level"))
    result = run(*connection, *argv)
    assert result.status == 1
    assert "0xD4 (insufficient privilege level)" in result.err
    for word in words:
        assert word in result.err
    for word in not_words:
        assert word not in result.err


# ipmitool's answer to a LAN switched off by its own session: the BMC
# answers, then the session's close finds no netipmid.
@pytest.mark.parametrize("answer", [
    ok(IANA + b"\x00"),
    dict(ok(IANA + b"\x00"), stderr="Close Session command failed\n"),
])
def test_ipmi_over_lan_switched_off_over_its_own_session_ends_as_expected(run, fake, answer):
    # The state before it, then the switch; nothing after.
    fake.answer(ok(IANA + b"\x01\x6f\x02"), answer)
    result = run(*LANPLUS, "service", "disable", "ipmi", stdin="yes\n")
    assert result.status == 0, result.err
    assert "Type 'yes' to go on" in result.err
    assert "IPMI over LAN is now off, and this connection has ended with it, as expected" \
        in result.out
    assert "no answer" not in result.out + result.err
    assert len(fake.calls()) == 2
    fake.answer(ok(IANA + b"\x01\x6f\x02"), answer)
    got = run(*LANPLUS, "--yes", "--json", "service", "disable", "ipmi").json()
    assert (got["ok"], got["enabled"], got["connection_ended"], got["read_back"]) == \
        (True, False, True, None)


def test_a_fleet_row_of_ipmi_over_lan_switched_off_says_it_was_not_read_back(run, fake):
    fake.answer(ok(IANA + b"\x01\x6f\x02"), ok(IANA + b"\x00"), ok(IANA + b"\x01\x6f\x02"),
                ok(IANA + b"\x00"))
    result = run(*LANPLUS, "-H", "b", "--parallel", "1", "--yes", "service", "disable", "ipmi")
    assert result.status == 0, result.err
    rows = [line for line in result.out.splitlines() if line.startswith(("bmc ", "b "))]
    assert len(rows) == 2 and all(
        row.endswith("IPMI over LAN (ipmi) disabled; connection ended with it, not read back")
        for row in rows), result.out


NO_RESPONSE = {"rc": 1, "stderr": "No response from remote controller\n"
               "Unable to send RAW command (channel=0x0 netfn=0x2e lun=0x0 cmd=0x5)\n"}


def test_ipmi_over_lan_switch_without_an_answer_says_it_may_be_off(run, fake):
    fake.answer(ok(IANA + b"\x01\x6f\x02"), NO_RESPONSE)
    result = run(*LANPLUS, "--yes", "service", "disable", "ipmi")
    assert result.status == 3
    assert "IPMI over LAN may have gone off before its answer came back" in result.err
    # Unreachable before the switch: it was never sent.
    fake.answer(NO_RESPONSE)
    result = run(*LANPLUS, "--yes", "service", "disable", "ipmi")
    assert result.status == 3 and len(fake.calls()) == 1
    assert "may have gone off" not in result.err


@pytest.mark.parametrize("argv", [["power", "get"], ["service", "status"]])
def test_ipmitool_exiting_0_after_a_failed_session_is_unreachable(run, fake, argv):
    # ipmitool does, with -y and a wrong key.
    fake.answer({"rc": 0, "stderr": NO_SESSION})
    result = run(*LANPLUS, "-y", "00" * 20, *argv)
    assert result.status == 3, result.err
    assert "no answer from the BMC: Error: Unable to establish IPMI v2 / RMCP+ session" \
        in result.err
    assert "firmware" not in result.err


# ipmitool's words at -v when the BMC answered the RMCP+ login and refused it.
LOGIN_REFUSALS = [
    ("> RAKP 2 HMAC is invalid\n", "the password (or the BMC key, Kg) is wrong"),
    ("RAKP 2 message indicates an error : unauthorized name\n",
     "knows no account of that name that may use IPMI over LAN"),
    ("RAKP 2 message indicates an error : invalid role\n", "may be disabled"),
]


@pytest.mark.parametrize("words, reason", LOGIN_REFUSALS)
def test_a_refused_login_is_its_own_outcome(run, fake, words, reason):
    fake.answer({"rc": 1, "stderr": "Loading IANA PEN Registry...\n" + words + NO_SESSION})
    result = run(*LANPLUS, "power", "get")
    assert result.status == 6
    message = " ".join(line.strip() for line in result.err.splitlines())
    assert message.startswith("tarvexctl: the BMC refused the login of user operator: ")
    assert reason in message
    assert "check -U and the password (-E, -f)" in message
    assert "ipmitool said: " + words.lstrip("> ").strip() in message
    for word in ["no answer", "Loading IANA"]:
        assert word not in message
    # ipmitool says why only at -v: the tool asks for it over lanplus alone.
    assert fake.processes(as_run=True)[0][:3] == ["-v", "-I", "lanplus"]


def test_a_refused_login_in_json_and_counted_apart_over_many_bmcs(run, fake):
    hmac = {"rc": 1, "stderr": "> RAKP 2 HMAC is invalid\n" + NO_SESSION}
    fake.answer(hmac)
    got = run(*LANPLUS, "--json", "power", "get").json()
    assert (got["ok"], got["error"], got["completion_code"]) == (False, "login-refused", None)
    # bmc: refused login; b: answers; c: no answer at all.
    fake.answer(hmac, ok(IANA + b"\x7b\x02"), {"rc": 1, "stderr": NO_SESSION})
    result = run(*LANPLUS, "-H", "b", "-H", "c", "--parallel", "1", "power", "get")
    rows = {line.split()[0]: line.split() for line in result.out.splitlines()}
    assert " ".join(rows["bmc"][1:]) == \
        "login refused the password (or the BMC key, Kg) is wrong"
    assert "unreachable" in rows["c"]
    # Each BMC's message is one line after its host.
    messages = [line for line in result.err.splitlines() if line.startswith("tarvexctl: bmc: ")]
    assert len(messages) == 1 and "refused the login" in messages[0] \
        and "ipmitool said: RAKP 2 HMAC is invalid" in messages[0]
    assert not [line for line in result.err.splitlines() if not line.startswith("tarvexctl: ")]
    assert result.out.splitlines()[-1] == \
        "3 BMCs: 1 ok, 0 refused, 1 unreachable, 1 login refused"
    assert result.status == 3


def test_no_v_is_added_where_the_user_asked_for_it_or_off_the_lan(run, fake):
    fake.answer(ok(IANA + b"\x7b\x02"))
    run(*LANPLUS, "-v", "power", "get")
    run("-I", "dummy", "power", "get")
    assert [argv[:2] for argv in fake.processes(as_run=True)] == \
        [["-I", "lanplus"], ["-I", "dummy"]]


def test_a_lan_failure_after_ipmi_over_lan_was_switched_off_says_so(run, fake):
    # Switched off over its own LAN session: the connection ends with it.
    fake.answer(ok(IANA + b"\x01\x6f\x02"), ok(IANA + b"\x00"))
    assert run(*LANPLUS, "--yes", "service", "disable", "ipmi").status == 0
    fake.answer({"rc": 1, "stderr": NO_SESSION})
    result = run(*LANPLUS, "power", "get")
    assert result.status == 3
    lines = result.err.splitlines()
    # Said before ipmitool's wait, then in the failure's message.
    assert lines[0].startswith("tarvexctl: warning: IPMI over LAN on bmc was switched off "
                               "with tarvexctl at ")
    assert "and IPMI over LAN on; IPMI over LAN on bmc was switched off" in lines[1]
    # Another BMC is not concerned.
    assert "switched off" not in run(*LANPLUS[:3], "other", *LANPLUS[4:], "power", "get").err
    # An answer while the BMC is still stopping the units keeps the record...
    fake.answer(ok(IANA + b"\x7b\x02"))
    answered = run(*LANPLUS, "power", "get")
    assert answered.status == 0 and "warning: IPMI over LAN on bmc" in answered.err
    assert "the BMC is still stopping its units" in answered.err
    fake.answer({"rc": 1, "stderr": NO_SESSION})
    assert "IPMI over LAN on bmc was switched off" in run(*LANPLUS, "power", "get").err
    # ...one after it goes.
    age_lan_off_record(fake, 26)
    fake.answer({"rc": 1, "stderr": NO_SESSION})
    assert "still stopping" not in run(*LANPLUS, "power", "get").err
    fake.answer(ok(IANA + b"\x7b\x02"))
    assert run(*LANPLUS, "power", "get").status == 0
    fake.answer({"rc": 1, "stderr": NO_SESSION})
    assert "switched off" not in run(*LANPLUS, "power", "get").err


LAN_OFF_RECORD = "state/tarvexctl/ipmi-lan-off"


def age_lan_off_record(fake, seconds):
    """Moves every switch-off of the record `seconds` into the past."""
    path = fake.dir / LAN_OFF_RECORD
    record = json.loads(path.read_text())
    for host, at in record.items():
        then = time.mktime(time.strptime(at, "%Y-%m-%d %H:%M:%S")) - seconds
        record[host] = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(then))
    path.write_text(json.dumps(record))


def switch_off(run, fake, host):
    fake.answer(ok(IANA + b"\x01\x6f\x02"), ok(IANA + b"\x00"))
    assert run(*LANPLUS[:3], host, *LANPLUS[4:], "--yes", "service", "disable", "ipmi").status \
        == 0


# How IPMI over LAN was switched on again, and the notes that go with it.
@pytest.mark.parametrize("argv,left", [
    (LANPLUS, ["other"]),
    (["-I", "dummy"], []),
    (["-I", "open"], []),
])
def test_switching_ipmi_over_lan_on_removes_its_note(run, fake, argv, left):
    switch_off(run, fake, "bmc")
    switch_off(run, fake, "other")
    fake.answer(ok(IANA + b"\x00\x6f\x02"), ok(IANA + b"\x00"), ok(IANA + b"\x01\x6f\x02"))
    assert run(*argv, "service", "enable", "ipmi").status == 0
    assert sorted(json.loads((fake.dir / LAN_OFF_RECORD).read_text())) == left
