"""Changes read back, the lock-out question, one ipmitool session for the
service table, and the habits of a Unix tool: -v, whole error texts,
Ctrl-C, --version, per-command help, the man page and the completion."""

import io
import json
import os
import re
import signal
import subprocess
import time

import pytest

from conftest import IANA, PYTHON, TOOL, ok, refused

OEM = (0x2E, 0x05)


# command, the state before, its answer, the read-back's answer, exit
# status, words on stderr
KVM_OFF, SSH_ON = IANA + b"\x00\x0c\x17", IANA + b"\x01\x16\x00"
READ_BACKS = [
    (["service", "enable", "kvm"], KVM_OFF, IANA + b"\x00", KVM_OFF, 1,
     "the BMC accepted the switch, but KVM (kvm) reads back disabled"),
    (["service", "disable", "ssh"], SSH_ON, IANA + b"\x00", SSH_ON, 1,
     "but SSH server (ssh) reads back enabled"),
    (["service", "port", "ssh", "2222"], SSH_ON, IANA + b"\x00", SSH_ON, 1,
     "the BMC accepted the port change, but SSH server (ssh) reads back port 22, not 2222"),
    (["service", "enable", "kvm"], KVM_OFF, IANA + b"\x00", IANA + b"\x01\x0c\x17", 0, None),
    (["service", "port", "snmp", "1161"], IANA + b"\x00\xa1\x00", IANA + b"\x00",
     IANA + b"\x00\x89\x04", 0, None),
]


@pytest.mark.parametrize("argv, before, answer, read, status, words", READ_BACKS)
def test_a_change_is_read_back(run, fake, argv, before, answer, read, status, words):
    fake.answer(ok(before), ok(answer), ok(read))
    result = run(*argv)
    service = ["ssh", "ipmi", "https", "kvm", "snmp"].index(argv[2])
    read_request = OEM + (IANA + bytes([5, service]),)
    assert fake.raw_requests()[0] == fake.raw_requests()[2] == read_request
    assert result.status == status
    if words:
        assert result.out == ""
        (line,) = result.err.splitlines()
        assert words in line and line.endswith("(--no-verify skips this check)")
        fake.answer(ok(before), ok(answer), ok(read))
        got = run("--json", *argv).json()
        assert (got["ok"], got["error"]) == (False, "refused")
        assert got["read_back"]["port"] == int.from_bytes(read[4:6], "little")
    else:
        assert result.err == ""


# A change to what the BMC already has is still sent (it switches every
# unit of the service), and said to have changed nothing.
@pytest.mark.parametrize("argv, state, line", [
    (["service", "port", "ssh", "22"], SSH_ON, "SSH server (ssh) port unchanged: already 22"),
    (["service", "enable", "ssh"], SSH_ON, "SSH server (ssh) unchanged: already enabled"),
    (["service", "disable", "kvm"], KVM_OFF, "KVM (kvm) unchanged: already disabled"),
])
def test_a_change_to_what_the_bmc_has_says_unchanged(run, fake, argv, state, line):
    fake.answer(ok(state), ok(IANA + b"\x00"), ok(state))
    result = run(*argv)
    assert (result.status, result.out, result.err) == (0, line + "\n", "")
    assert len(fake.raw_requests()) == 3 and fake.raw_requests()[1][2][3] in (6, 7)
    fake.answer(ok(state), ok(IANA + b"\x00"), ok(state))
    assert run("--json", *argv).json()["changed"] is False


def test_no_verify_sends_the_change_alone(run, fake):
    fake.answer(ok(IANA + b"\x00"), ok(IANA + b"\x00\x0c\x17"))
    result = run("--no-verify", "service", "enable", "kvm")
    assert (result.status, result.out) == (0, "KVM (kvm) enabled\n")
    assert len(fake.calls()) == 1


def test_a_read_back_that_fails_is_reported_as_such(run, fake):
    fake.answer(ok(KVM_OFF), ok(IANA + b"\x00"), refused(0xC1))
    result = run("service", "enable", "kvm")
    assert result.status == 1 and "0xC1" in result.err


def test_password_policy_reports_what_the_bmc_stores(run, fake):
    # A BMC that keeps another length than this tool expects: its word counts.
    fake.answer(ok(IANA), ok(IANA + b"\x03\x0c"))
    got = run("--json", "password-policy", "set", "3", "10").json()
    assert got["stored"] == {"level": 3, "min_length": 12}
    assert got["requested"] == {"level": 3, "min_length": 10}
    fake.answer(ok(IANA), ok(IANA + b"\x03\x0c"))
    assert run("password-policy", "set", "3", "10").out == \
        "Password policy set: level 3, minimum length 12\n"


@pytest.mark.parametrize("argv, asks", [
    (["-I", "lanplus", "-H", "bmc", "-E", "service", "disable", "ipmi"], True),
    (["-Ilan", "-H", "bmc", "service", "disable", "IPMI"], True),
    (["-H", "bmc", "service", "disable", "ipmi"], True),
    (["-I", "lanplus", "-H", "bmc", "service", "port", "ipmi", "6230"], True),
    (["-I", "open", "service", "disable", "ipmi"], False),
    (["-I", "lanplus", "-H", "bmc", "-I", "open", "service", "disable", "ipmi"], False),
    (["service", "disable", "ipmi"], False),
    (["-I", "lanplus", "-H", "bmc", "service", "disable", "ssh"], False),
    (["-I", "lanplus", "-H", "bmc", "service", "enable", "ipmi"], False),
    (["-I", "lanplus", "-H", "bmc", "service", "port", "ssh", "2222"], False),
])
def test_lockout_rule(tool, argv, asks):
    inv = tool.parser.parse_command_line(argv, {})
    assert (tool.confirm.confirmation(inv, [inv.connection]) is not None) == asks


@pytest.mark.parametrize("answer", ["no\n", "\n", ""])
def test_lockout_answered_no_sends_nothing(run, fake, answer):
    result = run("-I", "lanplus", "-H", "bmc", "-E", "service", "disable", "ipmi", stdin=answer)
    assert result.status == 5 and fake.calls() == []
    assert "switches off IPMI over LAN, and tarvexctl reaches the BMC over LAN (-I lanplus)" \
        in result.err
    assert result.err.endswith(
        "Type 'yes' to go on: tarvexctl: service disable ipmi cancelled, nothing was sent: "
        "answer yes, or pass --yes\n")


def test_lockout_answered_yes_or_yes_option_goes_on(run, fake):
    for extra, stdin in (([], "yes\n"), (["--yes"], "")):
        fake.answer(ok(IANA + b"\x01\x6f\x02"), ok(IANA + b"\x00"), ok(IANA + b"\x01\x2e\x18"))
        result = run("-I", "lanplus", "-H", "bmc", *extra, "service", "port", "ipmi", "6190",
                     stdin=stdin)
        assert result.status == 0, result.err
        assert ("Type 'yes'" in result.err) == (not extra)
        assert fake.raw_requests()[1] == OEM + (IANA + b"\x07\x01\x2e\x18",)


def test_disabling_ipmi_over_its_own_lan_session_is_not_read_back(run, fake):
    # The read-back would go over the LAN session the change just ended.
    fake.answer(ok(IANA + b"\x01\x6f\x02"), ok(IANA + b"\x00"))
    result = run("-I", "lanplus", "-H", "bmc", "--yes", "service", "disable", "ipmi")
    assert result.status == 0, result.err
    assert fake.raw_requests() == [OEM + (IANA + b"\x05\x01",), OEM + (IANA + b"\x06\x01\x00",)]
    assert "Not read back" in result.out


def test_service_table_is_one_ipmitool_process(run, fake):
    fake.answer(*[ok(IANA + bytes([s % 2, 22 + s, 0])) for s in range(5)])
    result = run("-I", "dummy", "service", "status")
    assert result.status == 0
    (process,) = fake.processes()
    assert process[:2] == ["-I", "dummy"] and process[2] == "exec"
    assert fake.raw_requests() == [OEM + (IANA + bytes([5, s]),) for s in range(5)]
    assert not os.path.exists(process[3]), "the command file is left behind"
    # --raw shows the one command line and each request it carried.
    fake.answer(*[ok(IANA + bytes([s % 2, 22 + s, 0])) for s in range(5)])
    lines = run("-I", "dummy", "--raw", "service", "status").out.splitlines()
    assert lines[0] == "$ ipmitool -I dummy exec FILE   # FILE: the 5 raw requests below, " \
        "one session"
    assert lines[1] == "  raw 0x2e 0x05 %s 0x05 0x00" % " ".join("0x%02x" % b for b in IANA)
    assert [line[:2] for line in lines[1:16]] == ["  ", "> ", "< "] * 5


# What the real ipmitool 1.8.19 printed for `exec` of the tool's command
# file: the second request refused, the others answered.
EXEC_STDOUT = "@tarvexctl-0 \n 01 ff 7f 01 16 00\n@tarvexctl-1 \n@tarvexctl-2 \n" \
              " 01 ff 7f 01 6f 02\n@tarvexctl-end \n"
EXEC_STDERR = "Unable to send RAW command (channel=0x0 netfn=0x2e lun=0x0 cmd=0x5 " \
              "rsp=0xc1): Invalid command\n"


def test_exec_output_is_split_by_the_markers(tool):
    assert tool.transport.parse_exec_output(3, 1, EXEC_STDOUT, EXEC_STDERR) == [
        tool.protocol.Response(0, bytes.fromhex("01ff7f011600")), tool.protocol.Response(0xC1, b""),
        tool.protocol.Response(0, bytes.fromhex("01ff7f016f02"))]
    script = tool.transport.exec_script(
        [tool.protocol.request_get_protocol_state(0x7FFF01, s) for s in range(2)])
    assert script == ("echo @tarvexctl-0\nraw 0x2e 0x05 0x01 0xff 0x7f 0x05 0x00\n"
                      "echo @tarvexctl-1\nraw 0x2e 0x05 0x01 0xff 0x7f 0x05 0x01\n"
                      "echo @tarvexctl-end\n")


@pytest.mark.parametrize("stdout, stderr, rc", [
    ("", "dummy failed on connect(): : No such file or directory\n", 1),
    ("@tarvexctl-0 \n 01 ff 7f 01 16 00\n@tarvexctl-1 \n", "", 1),
    ("@tarvexctl-0 \n@tarvexctl-1 \n@tarvexctl-2 \n@tarvexctl-end \n",
     "Unable to send RAW command (channel=0x0 netfn=0x2e lun=0x0 cmd=0x5)\n", 1),
])
def test_exec_without_a_session_is_a_transport_failure(tool, stdout, stderr, rc):
    with pytest.raises(tool.errors.TransportError):
        tool.transport.parse_exec_output(3, rc, stdout, stderr)


def test_transport_failure_shows_ipmitool_whole_error(run, fake):
    fake.answer({"rc": 1, "stderr": "Unable to read password from environment\nPassword: "
                 "Error: Unable to establish IPMI v2 / RMCP+ session\n"})
    result = run("-I", "lanplus", "-H", "bmc", "-E", "power", "get")
    assert result.status == 3
    assert result.err.splitlines() == [
        "tarvexctl: no answer from the BMC: Unable to read password from environment; "
        "Error: Unable to establish IPMI v2 / RMCP+ session; check the connection options "
        "(-I, -H, -U, -E or -f) and that the BMC is up and IPMI over LAN on"]


@pytest.mark.parametrize("flags", [["-v"], ["-vv"], ["-v", "-v", "-v"]])
def test_verbose_goes_to_ipmitool_and_its_messages_are_shown(run, fake, flags):
    fake.answer(dict(ok(IANA + b"\x7b\x02"), stderr="RAW REQ (channel=0x0 netfn=0x2e)\n"))
    result = run("-I", "dummy", *flags, "power", "get")
    assert result.status == 0
    assert fake.calls()[0][:2 + len(flags)] == ["-I", "dummy"] + flags
    assert result.err == "RAW REQ (channel=0x0 netfn=0x2e)\n"
    assert result.out == "Power input: 635 W\n"


def test_ctrl_c_ends_ipmitool_and_exits_130(fake, tmp_path):
    fake.answer(dict(ok(IANA + b"\x7b\x02"), sleep=30))
    env = dict(os.environ, PATH="%s:%s" % (fake.dir, os.environ.get("PATH", "")))
    # SIGINT as a terminal's Ctrl-C delivers it, even when the test itself
    # runs with it ignored.
    proc = subprocess.Popen([PYTHON, str(TOOL), "-H", "a", "-H", "b", "power", "get"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            universal_newlines=True, env=env,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        deadline = time.monotonic() + 20
        while len(fake.calls()) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert len(fake.calls()) == 2
        started = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=20)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 130
    assert time.monotonic() - started < 10
    assert err.strip().splitlines() == ["tarvexctl: interrupted"]


def test_version(run, fake, tool):
    result = run("--version")
    assert result.status == 0 and fake.calls() == []
    assert re.fullmatch(r"tarvexctl (\d+\.\d+\.\d+|\(source tree\))\n", result.out)
    if "TARVEX_BUILD_IANA" in os.environ:
        assert result.out != "tarvexctl (source tree)\n"


def test_every_command_has_its_own_help(run, fake, tool):
    for command in tool.table.COMMAND_TABLE:
        result = run(*command.words, "--help")
        assert result.status == 0 and fake.calls() == []
        usage = "tarvexctl [IPMITOOL-OPTIONS] [OPTIONS] " + " ".join(command.words + command.args)
        assert usage in result.out
        assert " ".join(command.text.split()) in " ".join(result.out.split())
    result = run("service", "--help")
    assert all("service " + sub in result.out for sub in ("status", "enable", "disable", "port"))


def handled_commands(tool):
    """What the tool runs: every command of its table."""
    return sorted(command.words for command in tool.table.COMMAND_TABLE)


def test_every_command_is_parsed_and_in_the_man_page(tool):
    man = tool.docs.render_man(tool.docs.document(), "1.0")
    for words in handled_commands(tool):
        required = [a for a in tool.table.find_command(words).args if not a.startswith("[")]
        assert tool.table.match_command(list(words) + ["1"] * len(required))[0] == words
        assert re.search(r'^\.BI? "?%s[ "\n]' % re.escape(" ".join(words).replace("-", "\\-")),
                         man, re.M), words
    for option in tool.parser.OPTION_TABLE:
        if not option.hidden:
            assert ".B %s" % option.name.replace("-", "\\-") in man


def complete(script, words):
    """COMPREPLY of the completion for a command line being typed."""
    line = " ".join('"%s"' % w for w in words)
    done = subprocess.run(
        ["bash", "-c", 'source "$0"; COMP_WORDS=(tarvexctl %s); COMP_CWORD=%d; _tarvexctl; '
         'printf "%%s\\n" "${COMPREPLY[@]}"' % (line, len(words)), script],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, check=True)
    return done.stdout.split()


@pytest.fixture(scope="module")
def completion_file(tool, tmp_path_factory):
    path = tmp_path_factory.mktemp("completion") / "tarvexctl"
    path.write_text(tool.docs.completion_script())
    return str(path)


def test_completion_offers_every_command(tool, completion_file):
    commands = handled_commands(tool)
    assert set(complete(completion_file, [""])) == {w[0] for w in commands}
    for group in {w[0] for w in commands if len(w) > 1}:
        assert set(complete(completion_file, ["-I", "dummy", group, ""])) == {
            w[1] for w in commands if w[0] == group}
    assert complete(completion_file, ["--json", "service", "status", ""]) == [
        "ssh", "ipmi", "https", "kvm", "snmp"]
    # https and kvm have fixed ports.
    assert complete(completion_file, ["service", "port", ""]) == ["ssh", "ipmi", "snmp"]
    assert "--no-verify" in complete(completion_file, ["--no"])
    # An option's value is not taken for a command word.
    assert set(complete(completion_file, ["--hosts", "rack.txt", "mcu", ""])) == {
        "heartbeat", "disk-status", "power-status", "power-button"}


def test_a_command_added_to_the_table_is_parsed_run_documented_and_completed(
        tool, monkeypatch, tmp_path):
    """One record is all a command needs: the parser, the dispatch, the
    JSON schema, --help, the man page and the completion all follow it."""
    def echo(ctx, args):
        return tool.commands.Outcome({"echo": args[0]}, ["echoed %s" % args[0]])

    added = tool.table.Command(("mcu", "echo"), ("TEXT",), "have a word echoed",
                               "echo TEXT back unchanged", handler=echo, check=None,
                               fields=("echo",))
    monkeypatch.setattr(tool.table, "COMMAND_TABLE", tool.table.COMMAND_TABLE + (added,))

    def main(*argv):
        out, err = io.StringIO(), io.StringIO()
        status = tool.cli.main(list(argv), env={"PATH": str(tmp_path)}, stdin=io.StringIO(),
                               stdout=out, stderr=err, send=lambda request: None)
        return status, out.getvalue(), err.getvalue()

    assert main("mcu", "echo", "hi") == (0, "echoed hi\n", "")
    status, out, _ = main("--json", "mcu", "echo", "hi")
    result = json.loads(out)
    assert status == 0 and list(result) == list(tool.output.COMMON_KEYS) + ["echo"]
    assert (result["command"], result["ok"], result["echo"]) == ("mcu echo", True, "hi")
    status, _, err = main("mcu", "echo")
    assert status == 2 and "usage: tarvexctl mcu echo TEXT" in err
    assert "mcu echo" in main("--help")[1]
    assert "echo TEXT back unchanged" in main("mcu", "echo", "--help")[1]
    man = tool.docs.render_man(tool.docs.document(), "1.0")
    assert re.search(r'^\.BI? "?mcu echo[ "\n]', man, re.M)
    script = tmp_path / "tarvexctl"
    script.write_text(tool.docs.completion_script())
    assert "echo" in complete(str(script), ["mcu", ""])


def test_completion_names_the_profiles(completion_file, tmp_path):
    config = tmp_path / "config"
    config.write_text("[profile lab]\n[profile prod]\n[group rack4]\n")
    done = subprocess.run(
        ["bash", "-c", 'source "$0"; COMP_WORDS=(tarvexctl --profile ""); COMP_CWORD=2; '
         '_tarvexctl; echo "${COMPREPLY[@]}"', completion_file],
        stdout=subprocess.PIPE, universal_newlines=True, check=True,
        env=dict(os.environ, TARVEX_CONFIG=str(config)))
    assert done.stdout.split() == ["lab", "prod"]
    # --config on the line is the file the tool would read.
    other = tmp_path / "other"
    other.write_text("[profile edge]\n[group rack9]\n")
    done = subprocess.run(
        ["bash", "-c", 'source "$0"; COMP_WORDS=(tarvexctl --config "$1" --group ""); '
         'COMP_CWORD=4; _tarvexctl; echo "${COMPREPLY[@]}"', completion_file, str(other)],
        stdout=subprocess.PIPE, universal_newlines=True, check=True,
        env=dict(os.environ, TARVEX_CONFIG=str(config)))
    assert done.stdout.split() == ["rack9"]


@pytest.mark.skipif("TARVEX_BUILD_IANA" not in os.environ,
                    reason="needs the build's man page and completion")
def test_the_build_made_them_from_this_tool(tool):
    build = TOOL.parent
    assert (build / "tarvexctl.1").read_text() == tool.docs.render_man(tool.docs.document(),
                                                                    tool.buildinfo.version())
    assert (build / "completion" / "tarvexctl").read_text() == tool.docs.completion_script()


IPMI_ON, IPMI_OFF = IANA + b"\x01\x6f\x02", IANA + b"\x00\x6f\x02"


def test_switching_ipmi_off_is_read_back_once_the_stops_after_the_answer_ran(run, fake):
    # The BMC answers first and stops the units about a second later: the
    # first read-backs still find IPMI over LAN on.
    fake.answer(ok(IPMI_ON), ok(IANA + b"\x00"), ok(IPMI_ON), ok(IPMI_ON), ok(IPMI_OFF))
    result = run("-I", "dummy", "--json", "service", "disable", "ipmi")
    assert result.status == 0, result.err
    got = result.json()
    assert (got["ok"], got["enabled"], got["read_back"]) == \
        (True, False, {"active": False, "port": 623})
    assert len(fake.calls()) == 5


def test_the_read_back_waits_only_for_the_deferred_stops(tool):
    commands = tool.commands
    # IPMI over LAN off: up to the BMC's 1 s delay and its service manager's 20 s.
    assert commands.settle_window(1, {"enable": False}) >= 21.0
    # Nothing else is deferred: a unit that did not switch is reported at once.
    for service, asked in [(1, {"enable": True}), (0, {"enable": False}), (1, {"port": 624})]:
        assert commands.settle_window(service, asked) == 0.0
    now = [0.0]
    reads = []

    def read():
        reads.append(now[0])
        return (True, 623)

    def sleep(seconds):
        now[0] += seconds

    # Still on after the window: the last value, having asked every half second.
    assert commands.read_back_settled(read, lambda got: not got[0], 22.0,
                                      clock=lambda: now[0], sleep=sleep) == (True, 623)
    assert reads[-1] == 22.0 and len(reads) == 45


def test_read_back_in_json_tells_verified_from_not_read(run, fake):
    fake.answer(ok(KVM_OFF), ok(IANA + b"\x00"), ok(IANA + b"\x01\x0c\x17"))
    assert run("-I", "dummy", "--json", "service", "enable", "kvm").json()["read_back"] == \
        {"active": True, "port": 5900}
    fake.answer(ok(IANA + b"\x00"))
    got = run("-I", "dummy", "--json", "--no-verify", "service", "enable", "kvm").json()
    assert got["ok"] and got["read_back"] is None
