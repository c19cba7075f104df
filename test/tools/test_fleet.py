"""Many BMCs in one call: hosts files, profiles and groups, the options
each host's ipmitool gets, the table, the JSON lines and the overall exit
status."""

import json

import pytest

from conftest import IANA, UNREACHABLE, ok, refused


def parse(tool, argv, env=None, files=None):
    """parse_command_line with the files it reads given here."""
    files = files or {}

    def read_text(path):
        if path not in files:
            raise FileNotFoundError(2, "No such file or directory")
        return files[path]

    return tool.parser.parse_command_line(argv, env or {}, read_text)


HOSTS_FILE = """\
# rack 4
bmc-a
bmc-b -U root -f /etc/b.pass   # its own user
  10.0.0.3 -I lan -p 6230 IPMI_DUMMY_SOCK=/tmp/c.sock

bmc-d -vv
"""


def test_hosts_file_lines(tool):
    assert tool.parser.parse_hosts_file(HOSTS_FILE, "hosts") == [
        tool.parser.Host("bmc-a"),
        tool.parser.Host("bmc-b", ("-U", "root", "-f", "/etc/b.pass")),
        tool.parser.Host("10.0.0.3", ("-I", "lan", "-p", "6230"),
                         (("IPMI_DUMMY_SOCK", "/tmp/c.sock"),)),
        tool.parser.Host("bmc-d", ("-vv",)),
    ]


@pytest.mark.parametrize("text, words", [
    ("", "hosts names no host"),
    ("# only a comment\n\n", "hosts names no host"),
    ("-U admin\n", "hosts:1: a line starts with the host name, not '-U'"),
    ("a\nb -H c\n", "hosts:2: the host is the line's first word; drop -H"),
    ("a -P secret\n", "hosts:1: a hosts file holds no password"),
    ("a IPMI_PASSWORD=secret\n", "hosts:1: a hosts file holds no password"),
    ("a IPMI_KGKEY=0102\n", "hosts:1: a hosts file holds no key: put the BMC's key (Kg) in "
     "IPMI_KGKEY and give -K on the command line"),
    ("a -k gkey\n", "hosts:1: a hosts file holds no key"),
    ("a -y 0102\n", "hosts:1: a hosts file holds no key"),
    ("a -y0102\n", "hosts:1: a hosts file holds no key"),
    ("a -K\n", "hosts:1: a hosts file holds no key"),
    ("a LD_PRELOAD=/tmp/x.so\n", "hosts:1: LD_PRELOAD is not an ipmitool setting"),
    ("a PATH=/tmp\n", "hosts:1: PATH is not an ipmitool setting"),
    ("a --json\n", "hosts:1: '--json' is not an ipmitool option"),
    ("a -U\n", "ipmitool option -U needs a value"),
    ("a\nb\na\n", "hosts:3: a is listed twice"),
    ("a 'unclosed\n", "hosts:1: No closing quotation"),
])
def test_bad_hosts_files_are_refused_with_the_line(tool, text, words):
    with pytest.raises(tool.errors.UsageError) as err:
        tool.parser.parse_hosts_file(text, "hosts")
    assert words in str(err.value)


def test_host_options_replace_the_command_lines(tool):
    inv = parse(tool, ["-I", "lanplus", "-U", "admin", "-E", "--hosts", "h", "power", "get"],
                files={"h": HOSTS_FILE})
    assert inv.connection == ("-I", "lanplus", "-U", "admin", "-E")
    connections = [tool.transport.host_connection(inv.connection, h) for h in inv.hosts]
    assert connections == [
        ("-I", "lanplus", "-U", "admin", "-E", "-H", "bmc-a"),
        ("-I", "lanplus", "-U", "root", "-f", "/etc/b.pass", "-H", "bmc-b"),
        ("-U", "admin", "-E", "-I", "lan", "-p", "6230", "-H", "10.0.0.3"),
        ("-I", "lanplus", "-U", "admin", "-E", "-vv", "-H", "bmc-d"),
    ]


@pytest.mark.parametrize("argv, hosts, connection", [
    # One -H is the one-BMC form, exactly as given.
    (["-I", "lan", "-H", "a", "power", "get"], (), ("-I", "lan", "-H", "a")),
    (["-I", "lan", "-H", "a", "-Hb", "power", "get"], ("a", "b"), ("-I", "lan")),
    (["-H", "a", "-H", "b", "-H", "c", "-E", "power", "get"], ("a", "b", "c"), ("-E",)),
])
def test_repeated_host_option_means_many_bmcs(tool, argv, hosts, connection):
    inv = parse(tool, argv)
    assert tuple(h.name for h in inv.hosts) == hosts
    assert inv.connection == connection


CONFIG = """\
[profile lab]
interface = lanplus
user = admin
password-env = LAB_PASS
iana = 0xC2CF
options = -N 5 -R 2

[profile filed]
interface = lan
password-file = /etc/bmc.pass
hosts = x1, x2 x3

[profile one]
interface = lanplus
hosts = only-one

[group rack4]
profile = lab
hosts = r4-1 r4-2
"""


@pytest.mark.parametrize("argv, env, connection, pairs, iana, hosts", [
    (["--profile", "lab"], {"LAB_PASS": "pw"},
     ("-I", "lanplus", "-U", "admin", "-E", "-N", "5", "-R", "2"), (("IPMI_PASSWORD", "pw"),),
     0xC2CF, ()),
    # The command line wins, option by option; its password source drops
    # the profile's, with the variable the profile would have set.
    (["--profile", "lab", "-U", "root", "-f", "/tmp/p", "--iana", "7"], {"LAB_PASS": "pw"},
     ("-I", "lanplus", "-N", "5", "-R", "2", "-U", "root", "-f", "/tmp/p"), (), 7, ()),
    (["--profile", "lab"], {"LAB_PASS": "pw", "TARVEX_IANA": "9"},
     ("-I", "lanplus", "-U", "admin", "-E", "-N", "5", "-R", "2"), (("IPMI_PASSWORD", "pw"),),
     9, ()),
    (["--profile", "filed"], {}, ("-I", "lan", "-f", "/etc/bmc.pass"), (), None,
     ("x1", "x2", "x3")),
    (["--profile", "filed", "-H", "mine"], {}, ("-I", "lan", "-f", "/etc/bmc.pass", "-H", "mine"),
     (), None, ()),
    (["--profile", "one"], {}, ("-I", "lanplus", "-H", "only-one"), (), None, ()),
    (["--group", "rack4"], {"LAB_PASS": "pw"},
     ("-I", "lanplus", "-U", "admin", "-E", "-N", "5", "-R", "2"), (("IPMI_PASSWORD", "pw"),),
     0xC2CF, ("r4-1", "r4-2")),
    (["--group", "rack4", "--profile", "filed"], {}, ("-I", "lan", "-f", "/etc/bmc.pass"), (),
     None, ("r4-1", "r4-2")),
    ([], {"TARVEX_PROFILE": "one"}, ("-I", "lanplus", "-H", "only-one"), (), None, ()),
])
def test_profiles_and_the_command_line(tool, argv, env, connection, pairs, iana, hosts):
    env = dict(env, TARVEX_CONFIG="cfg")
    inv = parse(tool, argv + ["power", "get"], env, files={"cfg": CONFIG})
    assert inv.connection == connection
    assert inv.env == pairs
    assert inv.iana == (tool.buildinfo.build_default_iana() if iana is None else iana)
    assert tuple(h.name for h in inv.hosts) == hosts


@pytest.mark.parametrize("config, argv, env, words", [
    (CONFIG, ["--profile", "lab"], {}, "password-env names LAB_PASS, which is not set"),
    (CONFIG, ["--profile", "nope"], {}, "cfg has no profile 'nope' (profiles: filed, lab, one)"),
    (CONFIG, ["--group", "rack9"], {}, "cfg has no group 'rack9' (groups: rack4)"),
    ("[profile p]\npassword = hunter2\n", ["--profile", "p"], {},
     "[profile p] holds a password: a profile names where it comes from"),
    ("[profile p]\ninterfaces = lan\n", ["--profile", "p"], {}, "unknown key 'interfaces'"),
    ("[lab]\nuser = a\n", ["--profile", "lab"], {}, "sections are [profile NAME] and [group"),
    ("[profile p]\noptions = -P x\n", ["--profile", "p"], {}, "options may not hold -P"),
    ("[profile p]\noptions = -N 5 -k gkey\n", ["--profile", "p"], {},
     "options may not hold -k: use IPMI_KGKEY and -K on the command line"),
    ("[profile p]\noptions = -y0102\n", ["--profile", "p"], {}, "options may not hold -y"),
    ("[profile p]\noptions = -K\n", ["--profile", "p"], {}, "options may not hold -K"),
    ("[profile p]\npassword-env = A\npassword-file = /f\n", ["--profile", "p"], {"A": "1"},
     "give password-env or password-file, not both"),
    ("[group g]\nhosts =\n", ["--group", "g"], {}, "group g names no host"),
    (CONFIG, ["--group", "rack4", "-H", "a", "-H", "b"], {"LAB_PASS": "x"},
     "name the BMCs one way"),
    (CONFIG, ["--hosts", "cfg", "-H", "a"], {}, "name the BMCs one way"),
])
def test_bad_profiles_are_usage_errors(tool, config, argv, env, words):
    env = dict(env, TARVEX_CONFIG="cfg")
    with pytest.raises(tool.errors.UsageError) as err:
        parse(tool, argv + ["power", "get"], env, files={"cfg": config})
    assert words in str(err.value)


def test_profile_file_location(tool):
    assert tool.profiles.config_path({"TARVEX_CONFIG": "/c"}) == "/c"
    assert tool.profiles.config_path({"XDG_CONFIG_HOME": "/x", "HOME": "/h"}) == \
        "/x/tarvexctl/config"
    assert tool.profiles.config_path({"HOME": "/h"}) == "/h/.config/tarvexctl/config"


@pytest.mark.parametrize("statuses, worst", [
    ([], 0), ([0, 0], 0), ([0, 1], 1), ([1, 4, 0], 4), ([4, 3, 1], 3), ([3, 0], 3),
])
def test_worst_status(tool, statuses, worst):
    assert tool.fleet.worst_status(statuses) == worst


def test_summary_counts_each_kind(tool):
    assert tool.fleet.fleet_summary([0, 1, 3, 0]) == "4 BMCs: 2 ok, 1 refused, 1 unreachable"
    assert tool.fleet.fleet_summary([0]) == "1 BMC: 1 ok, 0 refused, 0 unreachable"
    assert tool.fleet.fleet_summary([4, 0]) == \
        "2 BMCs: 1 ok, 0 refused, 0 unreachable, 1 bad answer"


def test_three_bmcs_through_the_program(run, fake, tmp_path):
    hosts = tmp_path / "hosts"
    hosts.write_text("a\nb -U other\nc\n")
    # --parallel 1: the fake answers calls in the order they come.
    fake.answer(ok(IANA + b"\x7b\x02"), refused(0xC1), UNREACHABLE)
    result = run("-I", "lanplus", "-E", "--hosts", hosts, "--parallel", "1", "--json",
                 "power", "get")
    assert [c[:c.index("raw")] for c in fake.calls()] == [
        ["-I", "lanplus", "-E", "-H", "a"], ["-I", "lanplus", "-E", "-U", "other", "-H", "b"],
        ["-I", "lanplus", "-E", "-H", "c"]]
    got = [json.loads(line) for line in result.out.splitlines()]
    assert [(g["host"], g["ok"], g.get("error")) for g in got] == [
        ("a", True, None), ("b", False, "refused"), ("c", False, "transport")]
    assert got[0]["power_watts"] == 635
    assert result.status == 3
    err = result.err.splitlines()
    assert err[-1] == "tarvexctl: 3 BMCs: 1 ok, 1 refused, 1 unreachable"
    assert err[0].startswith("tarvexctl: b: the BMC refused the request with completion code 0xC1")
    assert err[1].startswith("tarvexctl: c: no answer from the BMC: dummy failed on connect()")

    fake.answer(ok(IANA + b"\x7b\x02"), refused(0xC1))
    result = run("-H", "a", "-H", "bmc-long-name", "--parallel", "1", "power", "get")
    assert result.out.splitlines() == [
        "HOST           STATUS   RESULT",
        "a              ok       Power input: 635 W",
        "bmc-long-name  refused  refused: 0xC1 (invalid command)",
        "2 BMCs: 1 ok, 1 refused, 0 unreachable",
    ]
    assert result.status == 1


def test_each_host_has_its_own_time_out(run, fake):
    fake.answer(dict(ok(IANA + b"\x7b\x02"), sleep=30), ok(IANA + b"\x7b\x02"))
    result = run("-H", "slow", "-H", "fast", "--timeout", "1", "--json", "power", "get")
    got = {json.loads(line)["host"]: json.loads(line) for line in result.out.splitlines()}
    # Which host got the slow answer depends on which asked first.
    assert sorted(g["ok"] for g in got.values()) == [False, True]
    slow = [g for g in got.values() if not g["ok"]][0]
    assert "no answer within 1 s" in slow["message"]
    assert result.status == 3


def test_many_bmcs_ask_once_before_sending_anything(run, fake):
    result = run("-I", "lanplus", "-H", "a", "-H", "b", "service", "disable", "ipmi",
                 stdin="no\n")
    assert result.status == 5 and fake.calls() == []
    assert result.err.count("Type 'yes' to go on") == 1
    assert "on 2 of 2 BMCs" in result.err
    assert "service disable ipmi cancelled, nothing was sent" in result.err
    # No read-back: the LAN session it would use ended with the service.
    # The state before, then the switch, on each.
    ipmi_on = ok(IANA + b"\x01\x6f\x02")
    fake.answer(ipmi_on, ok(IANA + b"\x00"), ipmi_on, ok(IANA + b"\x00"))
    result = run("-I", "lanplus", "-H", "a", "-H", "b", "--parallel", "1", "--yes",
                 "service", "disable", "ipmi")
    assert result.status == 0 and len(fake.calls()) == 4


def test_service_status_table_for_many(run, fake):
    answers = [ok(IANA + bytes([1, 22 + s, 0])) for s in range(5)]
    fake.answer(*answers, UNREACHABLE)
    result = run("-H", "a", "-H", "b", "--parallel", "1", "service", "status")
    assert result.out.splitlines() == [
        "HOST  SERVICE  STATE     PORT",
        "a     ssh      enabled   22",
        "a     ipmi     enabled   23",
        "a     https    enabled   24",
        "a     kvm      enabled   25",
        "a     snmp     enabled   26",
        "b     -        unreachable",
        "2 BMCs: 1 ok, 0 refused, 1 unreachable",
    ]
    # One ipmitool per BMC.
    assert [p[-2] for p in fake.processes()] == ["exec", "exec"]
