"""The command line: our options, ipmitool's, hosts files and profiles into
one checked Invocation."""

import re
import shlex
import sys
from typing import NamedTuple

from .buildinfo import build_default_iana
from .checks import parse_iana
from .confirm import lan_interface
from .errors import UsageError
from .lan_off import state_file
from .profiles import resolve_profile
from .table import match_command
from .transport import (
    KEY_OPTIONS, KEY_VARIABLES, PASSWORD_VARIABLES, is_ipmitool_option, merge_options,
    option_key, option_units, split_ipmitool_options, take_ipmitool_option, without_host,
)


DEFAULT_TIMEOUT = 60.0
# The BMC watches for the fetched image for 10 minutes, then applies it and
# restarts: --wait follows it that long and 5 minutes more.
DEFAULT_WAIT_LIMIT = 15 * 60.0
# Enough BMCs at once to get through a rack quickly, few enough that the
# administrator's machine and the management network are not flooded.
DEFAULT_PARALLEL = 16
PARALLEL_MAX = 256


class Host(NamedTuple):
    """One BMC of many: its name (-H), its own ipmitool options and the
    environment its ipmitool gets on top of ours, as (NAME, VALUE) pairs."""

    name: str
    options: tuple = ()
    env: tuple = ()


class Invocation(NamedTuple):
    command: tuple
    args: tuple
    connection: tuple
    iana: int
    json: bool
    raw: bool
    yes: bool
    timeout: float
    ipmitool: str
    warnings: tuple
    # Many BMCs: each Host's connection is `connection` with its -H and its
    # options; empty for the one BMC that `connection` names.
    hosts: tuple = ()
    verify: bool = True
    verbose: int = 0
    parallel: int = DEFAULT_PARALLEL
    # (NAME, VALUE) pairs for ipmitool's environment: a profile's password.
    env: tuple = ()
    allow_shorter: bool = False
    csv: bool = False
    dry_run: bool = False
    # The hosts came on standard input (--hosts -): no question can be
    # answered there.
    hosts_from_stdin: bool = False
    tftp_check: bool = True
    wait: bool = False
    wait_limit: float = 0.0
    # The record of the BMCs whose IPMI over LAN this tool switched off.
    lan_off_file: str = ""


class Show(NamedTuple):
    """A text to print instead of running a command: help, version, ..."""

    kind: str
    words: tuple = ()


class Option(NamedTuple):
    name: str
    value: str
    text: str
    hidden: bool = False


# Our own options; the parser, --help, the man page and the completion are
# all made from this table and COMMAND_TABLE.
OPTION_TABLE = (
    Option("--iana", "N", "the vendor's IANA number, decimal or 0x hex (default: "
           "TARVEX_IANA, else the profile's, else the build's, %(iana)s)"),
    Option("--json", "", "print one JSON object for scripts; for many BMCs one "
           "object per line, each with its host"),
    Option("--csv", "", "print a CSV header and one row per BMC, the fields of "
           "--json (nested ones as JSON text)"),
    Option("--raw", "", "also show the exact ipmitool command line, request and "
           "answer bytes"),
    Option("--dry-run", "", "print the ipmitool command lines each BMC would get and "
           "send nothing"),
    Option("--yes", "", "do not ask before a factory reset, nor before switching "
           "off or moving IPMI over LAN over a LAN connection"),
    Option("--no-verify", "", "do not read a service or the password policy back "
           "after changing it"),
    Option("--wait", "", "after firmware update, follow it to its end: the BMC going away "
           "and coming back with a new firmware revision (see FIRMWARE WATCH)"),
    Option("--wait-limit", "S", "how long --wait follows an update (default %(wait)g s: "
           "the BMC's 10-minute watch and a margin)"),
    Option("--no-tftp-check", "", "send a firmware update without first reading the "
           "file's first block from the TFTP server"),
    Option("--allow-shorter", "", "send a password-policy set whose minimum length "
           "the BMC would store shorter than asked (it does not compare with the "
           "policy the BMC holds now)"),
    Option("--timeout", "S", "give ipmitool S seconds (default %(timeout)g); for "
           "many BMCs, S seconds for each BMC's whole command"),
    Option("--ipmitool", "PATH", "the ipmitool to run (default: TARVEX_IPMITOOL, "
           "else ipmitool on PATH)"),
    Option("--hosts", "FILE", "run the command on every BMC listed in FILE (see "
           "MANY BMCS)"),
    Option("--group", "NAME", "run the command on the hosts of group NAME of the "
           "profile file (see PROFILES)"),
    Option("--profile", "NAME", "take the connection options from profile NAME "
           "(default: TARVEX_PROFILE)"),
    Option("--config", "FILE", "the profile file (default: TARVEX_CONFIG, else "
           "$XDG_CONFIG_HOME/tarvexctl/config, else ~/.config/tarvexctl/config)"),
    Option("--parallel", "N", "for many BMCs, talk to at most N at once (1-%d, "
           "default %d)" % (PARALLEL_MAX, DEFAULT_PARALLEL)),
    Option("--version", "", "print the version and exit"),
    Option("--help", "", "this text; after a command, that command's help (also -h)"),
    Option("--print-man", "", "the man page, in roff", hidden=True),
    Option("--print-completion", "", "the bash completion script", hidden=True),
)
OPTIONS_BY_NAME = {option.name: option for option in OPTION_TABLE}


def _parse_timeout(text):
    try:
        value = float(text)
    except ValueError:
        value = -1.0
    if not 0 < value <= 3600:
        raise UsageError("--timeout takes seconds, more than 0 and at most 3600, not %r" % text)
    return value


def _parse_wait_limit(text):
    try:
        value = float(text)
    except ValueError:
        value = -1.0
    if not 0 < value <= 24 * 3600:
        raise UsageError("--wait-limit takes seconds, more than 0 and at most 86400, not %r"
                         % text)
    return value


def _parse_parallel(text):
    if not re.fullmatch(r"[0-9]+", text) or not 1 <= int(text) <= PARALLEL_MAX:
        raise UsageError("--parallel takes a number from 1 to %d, not %r" % (PARALLEL_MAX, text))
    return int(text)


def _option_value(argv, i, name):
    if "=" in argv[i]:
        return argv[i].split("=", 1)[1], i + 1
    if i + 1 >= len(argv):
        raise UsageError("%s needs a value" % name)
    return argv[i + 1], i + 2


PASSWORD_WARNING = (
    "-P shows the password to every user of this machine: "
    "use -E (password in IPMI_PASSWORD) or -f FILE instead"
)
KEY_WARNING = (
    "%s shows the BMC's key (Kg) to every user of this machine: "
    "put it in IPMI_KGKEY and use -K instead"
)

ENV_WORD = re.compile(r"[A-Za-z_][A-Za-z0-9_]*=")
HOSTS_FILE_SECRET = "%s: a hosts file holds no password: give -f FILE (a password file) or -E"
HOSTS_FILE_KEY = ("%s: a hosts file holds no key: put the BMC's key (Kg) in IPMI_KGKEY "
                  "and give -K on the command line")


def parse_hosts_file(text, source):
    """The BMCs of a hosts file: one per line, the host name first, then
    ipmitool options for that host alone and NAME=VALUE words for its
    ipmitool's environment; `#` starts a comment."""
    hosts = []
    seen = set()
    for number, line in enumerate(text.splitlines(), 1):
        where = "%s:%d" % (source, number)
        try:
            words = shlex.split(line, comments=True)
        except ValueError as err:
            raise UsageError("%s: %s" % (where, err)) from None
        if not words:
            continue
        name, rest = words[0], words[1:]
        if name.startswith("-") or ENV_WORD.match(name):
            raise UsageError("%s: a line starts with the host name, not %r" % (where, name))
        env = []
        option_words = []
        for word in rest:
            if ENV_WORD.match(word):
                key, value = word.split("=", 1)
                if key in PASSWORD_VARIABLES:
                    raise UsageError(HOSTS_FILE_SECRET % where)
                if key in KEY_VARIABLES:
                    raise UsageError(HOSTS_FILE_KEY % where)
                # Only ipmitool's own settings: a shared hosts file must not
                # change which programs run (PATH, LD_PRELOAD, ...).
                if not key.startswith("IPMI_"):
                    raise UsageError(
                        "%s: %s is not an ipmitool setting; a hosts file sets "
                        "only IPMI_* variables" % (where, key))
                env.append((key, value))
            else:
                option_words.append(word)
        units = split_ipmitool_options(option_words, where)
        for unit in units:
            if unit[0][1] == "H":
                raise UsageError(
                    "%s: the host is the line's first word; drop %s" % (where, unit[0]))
            if unit[0][1] == "P":
                raise UsageError(HOSTS_FILE_SECRET % where)
            if unit[0][1] in KEY_OPTIONS:
                raise UsageError(HOSTS_FILE_KEY % where)
        if name in seen:
            raise UsageError("%s: %s is listed twice" % (where, name))
        seen.add(name)
        hosts.append(Host(name, tuple(w for unit in units for w in unit), tuple(env)))
    if not hosts:
        raise UsageError("%s names no host" % source)
    return hosts


def password_problem(connection, env_names, readable):
    """Why ipmitool could not get the password its LAN connection names,
    or None: -f FILE that cannot be read, -E with neither of its variables
    set. ipmitool would go on without one and the BMC refuse the login,
    which reads as a wrong password. env_names: the variables set for
    ipmitool; readable(path): whether the file can be read here."""
    if not lan_interface(connection):
        return None
    source = [unit for unit in option_units(connection) if option_key(unit) == "password"]
    if not source:
        return None
    unit = source[-1]
    if unit[0][1] == "f":
        path = unit[0][2:] if len(unit) == 1 else unit[1]
        if not readable(path):
            return ("-f %s: the password file cannot be read here (missing, or no permission); "
                    "nothing was sent" % path)
    if unit[0][1] == "E" and not any(name in env_names for name in PASSWORD_VARIABLES):
        return ("-E takes the password from IPMI_PASSWORD (or IPMITOOL_PASSWORD), which is "
                "not set; nothing was sent")
    return None


def check_passwords(inv, env, readable=None):
    """Raises UsageError when a BMC's ipmitool could not get its password
    (see password_problem); a dry run is not checked, it may be meant for
    another machine. env: the caller's environment."""
    if inv.dry_run:
        return
    names = set(env) | {name for name, _ in inv.env}
    for host in inv.hosts or [Host("")]:
        one = merge_options(inv.connection, host.options) + \
            (("-H", host.name) if host.name else ())
        problem = password_problem(one, names | {name for name, _ in host.env},
                                   readable or file_readable)
        if problem:
            raise UsageError(("%s: %s" % (host.name, problem)) if host.name else problem)


def file_readable(path):
    try:
        with open(path, "rb"):
            return True
    except OSError:
        return False


def read_text_file(path):
    with open(path, encoding="utf-8", errors="replace") as handle:
        return handle.read()


def parse_command_line(argv, env, read_text=read_text_file, stdin=None):
    """Splits the arguments into ipmitool's options, ours and the command.

    ipmitool's options come before the command; ours may stand anywhere.
    """
    connection = []
    cli_hosts = []
    words = []
    warnings = []
    values = {}
    flags = set()
    verbose = 0
    i = 0
    while i < len(argv):
        arg = argv[i]
        name = arg.split("=", 1)[0]
        if words and re.fullmatch(r"-[0-9]+", arg):
            words.append(arg)
            i += 1
        elif arg in ("-h", "--help", "help") and (arg != "help" or not words):
            flags.add("--help")
            i += 1
        elif name in OPTIONS_BY_NAME:
            if OPTIONS_BY_NAME[name].value:
                values[name], i = _option_value(argv, i, name)
            elif "=" in arg:
                raise UsageError("%s takes no value" % name)
            else:
                flags.add(name)
                i += 1
        elif arg.startswith("--"):
            raise UsageError("unknown option %s" % arg)
        elif is_ipmitool_option(arg):
            if words:
                raise UsageError("ipmitool option %s must come before the command" % arg)
            unit, i = take_ipmitool_option(argv, i)
            connection += unit
            if arg[1] == "P":
                warnings.append(PASSWORD_WARNING)
            elif arg[1] in "ky":
                warnings.append(KEY_WARNING % arg[:2])
            elif arg[1] == "H":
                cli_hosts.append(unit[-1] if len(unit) == 2 else unit[0][2:])
            elif arg[1] == "v":
                verbose += len(arg) - 1
        elif arg.startswith("-") and len(arg) > 1:
            raise UsageError("unknown option %s" % arg)
        else:
            words.append(arg)
            i += 1
    for kind in ("--help", "--version", "--print-man", "--print-completion"):
        if kind in flags:
            return Show(kind[2:], tuple(words))
    timeout = _parse_timeout(values["--timeout"]) if "--timeout" in values else DEFAULT_TIMEOUT
    parallel = _parse_parallel(values["--parallel"]) if "--parallel" in values else DEFAULT_PARALLEL
    wait_limit = (_parse_wait_limit(values["--wait-limit"]) if "--wait-limit" in values
                  else DEFAULT_WAIT_LIMIT)
    ipmitool = values.get("--ipmitool") or env.get("TARVEX_IPMITOOL") or "ipmitool"
    profile_opts, pairs, profile_iana, profile_hosts, group_hosts = resolve_profile(
        values, env, read_text)
    merged = merge_options(profile_opts, connection)
    if any(option_key(unit) == "password" for unit in option_units(connection)):
        pairs = ()
    if "--iana" in values:
        iana_text, iana_from = values["--iana"], "--iana"
    elif env.get("TARVEX_IANA") is not None:
        iana_text, iana_from = env["TARVEX_IANA"], "TARVEX_IANA"
    else:
        iana_text, iana_from = profile_iana, "the profile's iana"
    if iana_text is None:
        iana = build_default_iana()
    else:
        try:
            iana = parse_iana(iana_text)
        except UsageError as err:
            raise UsageError("%s: %s" % (iana_from, err)) from None
    sources = [s for s, given in (("-H", len(cli_hosts) > 1), ("--hosts", "--hosts" in values),
                                  ("--group", group_hosts is not None)) if given]
    if len(sources) > 1 or (sources and cli_hosts and sources != ["-H"]):
        raise UsageError("name the BMCs one way: -H, --hosts or --group")
    hosts = []
    if "--json" in flags and "--csv" in flags:
        raise UsageError("give --json or --csv, not both")
    if "--hosts" in values:
        path = values["--hosts"]
        try:
            text = (stdin or sys.stdin).read() if path == "-" else read_text(path)
            path = "standard input" if path == "-" else path
        except OSError as err:
            raise UsageError("cannot read the hosts file %s: %s" % (path, err.strerror)) from None
        hosts = parse_hosts_file(text, path)
    elif group_hosts is not None:
        hosts = [Host(h) for h in group_hosts]
    elif len(cli_hosts) > 1:
        hosts = [Host(h) for h in cli_hosts]
    elif not cli_hosts and len(profile_hosts) == 1:
        merged += ("-H", profile_hosts[0])
    elif not cli_hosts and profile_hosts:
        hosts = [Host(h) for h in profile_hosts]
    names = [host.name for host in hosts]
    if len(set(names)) != len(names):
        twice = sorted({n for n in names if names.count(n) > 1})
        raise UsageError("%s named twice" % ", ".join(twice))
    if hosts:
        merged = without_host(merged)
    command, args = match_command(words)
    for option in ("--wait", "--wait-limit", "--no-tftp-check"):
        if (option in flags or option in values) and command != ("firmware", "update"):
            raise UsageError("%s is for firmware update" % option)
    if "--wait-limit" in values and "--wait" not in flags:
        raise UsageError("--wait-limit is the limit of --wait: give --wait too")
    return Invocation(
        command, tuple(args), tuple(merged), iana, "--json" in flags, "--raw" in flags,
        "--yes" in flags, timeout, ipmitool, tuple(warnings), tuple(hosts),
        "--no-verify" not in flags, verbose, parallel, tuple(pairs),
        "--allow-shorter" in flags, "--csv" in flags, "--dry-run" in flags,
        values.get("--hosts") == "-", "--no-tftp-check" not in flags,
        "--wait" in flags, wait_limit, state_file(env),
    )
