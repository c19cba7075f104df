"""--help, per-command help, the man page and the bash completion, made from
the option and command tables."""

import textwrap
from typing import NamedTuple

from . import table
from .buildinfo import build_default_iana, doc_location
from .parser import DEFAULT_TIMEOUT, DEFAULT_WAIT_LIMIT, OPTION_TABLE
from .protocol import FIXED_PORTS, SERVICE_NAMES
from .refusals import PRIVILEGE_RULE
from .transport import IPMITOOL_VALUE_OPTIONS


class Doc(NamedTuple):
    """A section: its title and blocks, each ("p", text), ("pre", text),
    ("list", [text, ...]) or ("defs", [(term, text), ...], term width)."""

    title: str
    blocks: tuple


SYNOPSIS = """\
tarvexctl [IPMITOOL-OPTIONS] [OPTIONS] COMMAND [ARGUMENTS]
tarvexctl -H HOST -H HOST... [OPTIONS] COMMAND [ARGUMENTS]
tarvexctl --hosts FILE | --group NAME [OPTIONS] COMMAND [ARGUMENTS]
tarvexctl [COMMAND] --help
tarvexctl --version"""

EXIT_TABLE = (
    ("0", "the BMC answered with completion code 0x00"),
    ("1", "the BMC refused the request (non-zero completion code) or the session's "
          "privilege, accepted a change that its read-back shows did not take, or did "
          "not complete a firmware update within --wait-limit; or the tool refused to "
          "send (a TFTP file the server does not give, a password policy stored shorter than asked)"),
    ("2", "bad input or usage: nothing was sent"),
    ("3", "transport failure: ipmitool got no answer (or could not run)"),
    ("4", "the answer's bytes do not fit the command"),
    ("5", "not confirmed (factory reset, or switching off or moving IPMI over LAN "
          "over LAN): nothing was sent"),
    ("6", "login refused: the BMC answered the LAN login and did not accept it (a wrong "
          "password or Kg, an unknown or disabled user; ipmitool's RAKP 2 words): "
          "nothing was sent"),
    ("130", "interrupted (Ctrl-C): the ipmitool processes were ended"),
)

ENVIRONMENT_TABLE = (
    ("TARVEX_IANA", "the IANA number when --iana is not given"),
    ("TARVEX_IPMITOOL", "the ipmitool to run when --ipmitool is not given"),
    ("TARVEX_TFTP_PORT", "the UDP port of the TFTP pre-flight check (default 69, the "
                         "port the BMC asks)"),
    ("TARVEX_PROFILE", "the profile when --profile is not given"),
    ("TARVEX_CONFIG", "the profile file when --config is not given"),
    ("XDG_CONFIG_HOME", "where the profile file is looked for (default ~/.config)"),
    ("IPMI_PASSWORD", "read by ipmitool for -E"),
    ("IPMI_DUMMY_SOCK", "the socket of ipmitool's dummy interface"),
)

FIRMWARE_WATCH = Doc("FIRMWARE WATCH", (
    ("p", "After `firmware update` the BMC watches for the fetched image for 10 "
          "minutes and activates it; the outcome is not reported over IPMI."),
    ("p", "--wait reads the firmware revision first (Get Device ID), sends the request, "
          "then asks Get Device ID every second for a minute, then every 5 s (more often "
          "for a short --wait-limit) and "
          "reports each step: accepted, the BMC going away, coming back, the new "
          "revision (JSON lines with --json). The verdict: updated (old -> new, exit 0), "
          "not updated within the limit (exit 1, with what to check on the BMC), back "
          "from its restart with the same firmware (exit 1, said at once), or "
          "unreachable since (exit 3). It never resets or reboots the BMC. Before "
          "anything is sent the tool reads the file's first block from the TFTP server "
          "(see --no-tftp-check)."),
    ("list", [
        "One watch at a time, 10 minutes from the request that armed it.",
        "A request arms the watch even when the BMC refuses its download.",
        "Any image the BMC's software manager publishes during the watch is "
        "activated, whatever its source, an image uploaded another way too.",
        "A second request during a watch sends its download but does not extend "
        "the watch: its image may arrive after the watch has ended, and is then "
        "not activated. Let the first watch end before asking for another image.",
    ]),
))

SERVICE_NOTE = ("SERVICE is one of ssh, ipmi, https, kvm, snmp. Numbers are decimal or "
                "hexadecimal with 0x in front.")


def document():
    """The whole manual, --help and the man page alike."""
    iana = "0x%06X" % build_default_iana()
    values = {"iana": iana, "timeout": DEFAULT_TIMEOUT, "wait": DEFAULT_WAIT_LIMIT}
    return (
        Doc("NAME", (("p", "tarvexctl - the Tarvex BMC's OEM and MCU commands by name, "
                           "over ipmitool"),)),
        Doc("SYNOPSIS", (
            ("pre", SYNOPSIS),
            ("p", "Builds the request, runs `ipmitool [IPMITOOL-OPTIONS] raw ...`, and "
                  "decodes the answer. The OEM commands are NetFn 0x2E command 0x05, "
                  "with the vendor's IANA number (three bytes, least significant first) "
                  "and a sub-command byte; the MCU commands are NetFn 0x06 commands "
                  "0x65, 0x67, 0x78 and 0x7A. commands.md, %s, lists every request "
                  "and answer byte; tarvexctl.md beside it covers many BMCs, profiles "
                  "and the read-backs." % doc_location()),
        )),
        Doc("COMMANDS", (
            ("defs", [(" ".join(c.words + c.args), c.text) for c in table.COMMAND_TABLE], 31),
            ("p", SERVICE_NOTE),
        )),
        FIRMWARE_WATCH,
        Doc("ACCOUNTS", (
            ("p", "Over -I lan or lanplus the session runs at the privilege -L asks for "
                  "(ipmitool's default ADMINISTRATOR), granted up to the account's "
                  "privilege and the channel's limit: " + PRIVILEGE_RULE + ". A session "
                  "refused at its -L level says that the account's privilege is below "
                  "it (exit 1); 0xD4 says which account the command needs, and "
                  "suggests -L ADMINISTRATOR only when -L asked for less."),
        )),
        Doc("MANY BMCS", (
            ("p", "Give -H more than once, --hosts FILE or --group NAME, and the command "
                  "runs on every BMC, at most --parallel at once, each within its own "
                  "--timeout. The output is one table with a HOST column and a summary "
                  "line (how many ok, refused, unreachable, and login refused when any); "
                  "with --json, one JSON object per line, each with \"host\", and the "
                  "summary on standard error. The exit status is the most serious of "
                  "the BMCs': 3 (unreachable) over 4 (bad answer) over 6 (login "
                  "refused) over 1 (refused) over 0. A "
                  "question (factory reset, lock-out) is asked once for all of them, "
                  "before anything is sent."),
            ("p", "A hosts file holds one BMC per line: the host name first, then "
                  "ipmitool options for that BMC alone, which replace the command "
                  "line's, and NAME=VALUE words for its ipmitool's environment (never "
                  "a password: use -f FILE or -E). # starts a comment."),
            ("pre", "# rack 4\nbmc-r4-01.example.net\nbmc-r4-02.example.net -U root "
                    "-f /etc/bmc/r4-02.pass\n10.4.0.17 -I lan -p 6230"),
        )),
        Doc("PROFILES", (
            ("p", "The profile file (INI; see FILES) names connection settings and "
                  "groups of hosts. --profile NAME (or TARVEX_PROFILE) takes a "
                  "profile's settings; --group NAME runs on a group's hosts with its "
                  "profile. Options on the command line override the profile's, an "
                  "option that names the password (-E, -f or -P) the profile's "
                  "password source. A profile never holds the password itself: "
                  "password-env names the environment variable to give ipmitool's -E, "
                  "password-file the file for ipmitool's -f. Keys of [profile NAME]: "
                  "interface, user, privilege, port, cipher-suite, password-env, "
                  "password-file, iana, hosts and options (other ipmitool options). "
                  "Keys of [group NAME]: hosts and profile."),
            ("pre", "[profile lab]\ninterface = lanplus\nuser = admin\n"
                    "password-env = LAB_BMC_PASSWORD\niana = 0x7FFF01\n\n"
                    "[group rack4]\nprofile = lab\nhosts = bmc-r4-01 bmc-r4-02 bmc-r4-03"),
        )),
        Doc("OPTIONS", (
            ("p", "IPMITOOL-OPTIONS come before COMMAND and go to ipmitool unchanged: "
                  "-I INTERFACE, -H HOST, -p PORT, -U USER, -E (password from the "
                  "IPMI_PASSWORD environment variable), -f FILE (password from a "
                  "file), -L LEVEL, -C CIPHERSUITE, -N SECONDS, -R RETRIES, and the "
                  "others ipmitool takes. -v (also -vv, or again) makes ipmitool "
                  "verbose; its messages are shown on standard error. -P PASSWORD is "
                  "passed on too, with a warning: it shows the password to every user "
                  "of the machine; use -E or -f."),
            ("defs", [(o.name + (" " + o.value if o.value else ""), o.text % values)
                      for o in OPTION_TABLE if not o.hidden], 16),
        )),
        Doc("EXIT STATUS", (
            ("defs", list(EXIT_TABLE), 4),
            ("p", "Every non-zero status comes with a message on standard error saying "
                  "what to do (for many BMCs, one per BMC, after its host), its further "
                  "lines indented."),
        )),
        Doc("EXAMPLES", (
            ("pre", "tarvexctl -I lanplus -H bmc.example.net -U admin -E power get\n"
                    "tarvexctl -I lanplus -H bmc.example.net -U admin -f ~/.bmcpass \\\n"
                    "    --json service status\n"
                    "tarvexctl -I lanplus -H bmc.example.net -U admin -E \\\n"
                    "    firmware update 192.168.1.10 fw.tar\n"
                    "tarvexctl -I lanplus -H bmc.example.net -U admin -E --raw \\\n"
                    "    service port ssh 2222\n"
                    "tarvexctl -I dummy --raw password-policy get\n"
                    "tarvexctl --profile lab --hosts rack4.txt --json service status\n"
                    "tarvexctl --group rack4 --yes service disable ipmi"),
        )),
        Doc("ENVIRONMENT", (("defs", list(ENVIRONMENT_TABLE), 18),)),
        Doc("FILES", (
            ("defs", [("$XDG_CONFIG_HOME/tarvexctl/config",
                       "the profile file (~/.config/tarvexctl/config when "
                       "XDG_CONFIG_HOME is not set)")], 18),
        )),
    )


def render_text(docs):
    """The manual as --help prints it."""
    out = []
    for doc in docs:
        out.append(doc.title)
        for block in doc.blocks:
            kind = block[0]
            if kind == "p":
                out += textwrap.wrap(block[1], 75, initial_indent="    ",
                                     subsequent_indent="    ", break_on_hyphens=False)
            elif kind == "pre":
                out += ["    " + line if line else "" for line in block[1].splitlines()]
            elif kind == "list":
                for item in block[1]:
                    out += textwrap.wrap(item, 75, initial_indent="    - ",
                                         subsequent_indent="      ", break_on_hyphens=False)
            elif kind == "defs":
                width = block[2]
                for term, text in block[1]:
                    wrapped = textwrap.wrap(text, 75 - 4 - width, break_on_hyphens=False)
                    if len(term) >= width:
                        out.append("    " + term)
                        out += [" " * (4 + width) + w for w in wrapped]
                    else:
                        out.append("    %-*s%s" % (width, term, wrapped[0]))
                        out += [" " * (4 + width) + w for w in wrapped[1:]]
            out.append("")
        if out[-1] == "":
            out.pop()
        out.append("")
    return "\n".join(out)


def help_text():
    return render_text(document())


def command_help(words):
    """`tarvexctl COMMAND --help`: that command, or the commands of a group."""
    for size in (2, 1):
        key = tuple(words[:size])
        match = [c for c in table.COMMAND_TABLE if c.words == key]
        if match:
            command = match[0]
            blocks = [("pre", "tarvexctl [IPMITOOL-OPTIONS] [OPTIONS] %s" % " ".join(
                command.words + command.args)), ("p", command.text)]
            if any(a.strip("[]") == "SERVICE" for a in command.args):
                blocks.append(("p", SERVICE_NOTE))
            docs = [Doc("USAGE", tuple(blocks))]
            if command.words == ("firmware", "update"):
                docs.append(FIRMWARE_WATCH)
            return render_text(docs) + "See tarvexctl --help for the options.\n"
    group = [c for c in table.COMMAND_TABLE if c.words[0] == words[0]]
    if group:
        defs = [(" ".join(c.words + c.args), c.summary) for c in group]
        return render_text([Doc("COMMANDS", (("defs", defs, 31),))]) + (
            "See tarvexctl %s SUBCOMMAND --help.\n" % words[0])
    return None


def roff_escape(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\n".join(("\\&" + line if line.startswith((".", "'")) else line)
                     for line in text.split("\n"))


def render_man(docs, version):
    """The manual as roff for man(1)."""
    out = ['.TH TARVEXCTL 1 "" "tarvexctl %s" "User Commands"' % version]
    for doc in docs:
        out.append(".SH %s" % doc.title)
        for block in doc.blocks:
            kind = block[0]
            if doc.title == "NAME":
                out.append(roff_escape(block[1]))
            elif kind == "p":
                out += [".PP", roff_escape(block[1])]
            elif kind == "pre":
                out += [".PP", ".RS 4", ".nf", roff_escape(block[1]), ".fi", ".RE"]
            elif kind == "list":
                for item in block[1]:
                    out += [".IP \\(bu 2", roff_escape(item)]
            elif kind == "defs":
                for term, text in block[1]:
                    if doc.title == "COMMANDS":
                        words = [w for w in term.split() if not w.isupper() and
                                 not w.startswith("[")]
                        args = term.split()[len(words):]
                        term_roff = ".B %s" % roff_escape(" ".join(words))
                        if args:
                            term_roff = '.BI "%s " "%s"' % (roff_escape(" ".join(words)),
                                                            roff_escape(" ".join(args)))
                    else:
                        term_roff = ".B %s" % roff_escape(term)
                    out += [".TP", term_roff, roff_escape(text)]
    return "\n".join(out) + "\n"


def completion_script():
    """The bash completion, made from the same tables as the parser."""
    groups = []
    subs = {}
    for command in table.COMMAND_TABLE:
        if command.words[0] not in groups:
            groups.append(command.words[0])
        if len(command.words) > 1:
            subs.setdefault(command.words[0], []).append(command.words[1])
    service_commands = [" ".join(c.words) for c in table.COMMAND_TABLE
                        if c.args and c.args[0].strip("[]") == "SERVICE"
                        and c.words != ("service", "port")]
    value_options = [o.name for o in OPTION_TABLE if o.value]
    flag_options = [o.name for o in OPTION_TABLE if not o.value and not o.hidden]
    ipmitool_values = " ".join("-" + c for c in sorted(IPMITOOL_VALUE_OPTIONS))
    sub_cases = "\n".join('        %s) words="%s" ;;' % (g, " ".join(subs[g])) for g in groups
                          if g in subs)
    return COMPLETION_TEMPLATE % {
        "groups": " ".join(groups),
        "sub_cases": sub_cases,
        "service_commands": "|".join('"%s"' % c for c in service_commands),
        "services": " ".join(SERVICE_NAMES),
        "port_services": " ".join(n for n in SERVICE_NAMES if n not in FIXED_PORTS),
        "value_options": "|".join(value_options),
        "options": " ".join(value_options + flag_options),
        "ipmitool_values": ipmitool_values.replace(" ", "|"),
    }


COMPLETION_TEMPLATE = r'''# bash completion for tarvexctl; made by `tarvexctl --print-completion`.

_tarvexctl_profiles() {
    local file=${TARVEX_CONFIG:-${XDG_CONFIG_HOME:-$HOME/.config}/tarvexctl/config} i
    # --config FILE on the line being completed wins, as it does when run.
    for ((i = 1; i < ${#COMP_WORDS[@]} - 1; i++)); do
        [ "${COMP_WORDS[i]}" = --config ] && file=${COMP_WORDS[i+1]}
    done
    file=${file/#\~/$HOME}
    [ -r "$file" ] && sed -n "s/^\[[[:space:]]*$1[[:space:]]\{1,\}\([^]]*\)\]/\1/p" "$file"
}

_tarvexctl() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    case $prev in
        --hosts|--config|--ipmitool|-f)
            COMPREPLY=($(compgen -f -- "$cur")); return ;;
        --profile)
            COMPREPLY=($(compgen -W "$(_tarvexctl_profiles profile)" -- "$cur")); return ;;
        --group)
            COMPREPLY=($(compgen -W "$(_tarvexctl_profiles group)" -- "$cur")); return ;;
        -I)
            COMPREPLY=($(compgen -W "lan lanplus open imb bmc free dummy usb" -- "$cur")); return ;;
        %(value_options)s|%(ipmitool_values)s)
            return ;;
    esac
    # The command words typed so far, past the options and their values.
    local i=1 command=() word
    while [ "$i" -lt "$COMP_CWORD" ]; do
        word=${COMP_WORDS[i]}
        case $word in
            %(value_options)s|%(ipmitool_values)s) i=$((i + 2)); continue ;;
            -*) ;;
            *) command+=("$word") ;;
        esac
        i=$((i + 1))
    done
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "%(options)s" -- "$cur"))
        return
    fi
    local words=""
    case ${#command[@]} in
    0) words="%(groups)s" ;;
    1)
        case ${command[0]} in
%(sub_cases)s
        esac
        ;;
    2)
        case "${command[0]} ${command[1]}" in
            %(service_commands)s) words="%(services)s" ;;
            "service port") words="%(port_services)s" ;;
        esac
        ;;
    esac
    COMPREPLY=($(compgen -W "$words" -- "$cur"))
}

complete -F _tarvexctl tarvexctl
'''
