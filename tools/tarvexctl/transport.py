"""ipmitool: its connection options, its command lines, its runs and sessions
(raw, exec) and what its output means."""

import re
import subprocess
import tempfile
import threading
import time

from .errors import BadResponse, LoginRefused, SessionRefused, TransportError, UsageError
from .protocol import Response


# ipmitool's own options: those that take a value, and the flags. They are
# handed to ipmitool exactly as given.
IPMITOOL_VALUE_OPTIONS = set("IHpUfdzSDeCkyLAPmbtBTloONR")
IPMITOOL_FLAG_OPTIONS = set("EKaY46vcZ")


def ipmitool_argv(ipmitool, connection, request):
    return (
        [ipmitool]
        + list(connection)
        + ["raw", "0x%02x" % request.netfn, "0x%02x" % request.cmd]
        + ["0x%02x" % b for b in request.data]
    )


def shown_argv(argv):
    """The command line with any -P password and -k or -y key hidden."""
    shown = []
    hide_next = False
    for arg in argv:
        if hide_next:
            shown.append("****")
            hide_next = False
        elif arg in ("-P", "-k", "-y"):
            shown.append(arg)
            hide_next = True
        elif arg[:2] in ("-P", "-k", "-y") and len(arg) > 2:
            shown.append(arg[:2] + "****")
        else:
            shown.append(arg)
    return " ".join(shown)


def parse_raw_output(text):
    """The data bytes that `ipmitool raw` prints on success."""
    tokens = text.split()
    if not all(re.fullmatch(r"[0-9a-fA-F]{2}", t) for t in tokens):
        raise BadResponse("ipmitool printed something other than data bytes: %r" % text.strip())
    return bytes(int(t, 16) for t in tokens)


RSP_PATTERN = re.compile(r"Unable to send RAW command \(.*rsp=0x([0-9a-fA-F]{1,2})\)")

# ipmitool's words when the BMC refuses the session's privilege level: over
# lanplus the session opens at User and "Set Session Privilege Level" to the
# -L level is refused (0x81, the account's or channel's limit is below it);
# over lan the Activate Session request is.
PRIVILEGE_REFUSAL = re.compile(
    r"Set Session Privilege Level to (?P<level>[A-Z]+) failed: "
    r"|Activate Session error:\s*(?:Requested privilege level exceeds limit"
    r"|Insufficient privilege level)")
# ipmitool's words for a session that never opened. With -y it may still
# exit 0 after them, having sent nothing.
SESSION_FAILURE = re.compile(
    r"Unable to establish (?:IPMI v2 / RMCP\+|IPMI v1\.5 / RMCP|LAN) session"
    r"|Activate Session (?:command failed|error)"
    r"|Set Session Privilege Level to [A-Z]+ failed"
    r"|Get Session Challenge command failed")


# ipmitool's words (at -v) when the BMC answered the RMCP+ login but did not
# accept it: the BMC's HMAC in RAKP 2 does not match the password given (a
# wrong password, or Kg), or RAKP 2 carries the BMC's refusal of the user
# name or of the account's role.
LOGIN_REFUSAL = re.compile(
    r"RAKP 2 HMAC is invalid"
    r"|RAKP [24] message indicates an error : (?P<status>[^\n]+)")


def login_refusal_reason(stderr):
    """Why the BMC refused the login, in the administrator's words, or None."""
    found = LOGIN_REFUSAL.search(stderr)
    if not found:
        return None
    status = (found.group("status") or "").strip()
    if not status:
        return "the password (or the BMC key, Kg) is wrong"
    if status == "unauthorized name":
        return ("the BMC knows no account of that name that may use IPMI over LAN "
                "(no such user, or not in the ipmi group)")
    if status == "invalid role":
        return "the account may not log in at that privilege (it may be disabled)"
    return "the BMC said: %s" % status


def no_answer(stderr, returncode):
    """The TransportError for an ipmitool that got no answer: a
    SessionRefused when the BMC refused the session's privilege level, a
    LoginRefused when it refused the login itself."""
    text = error_text(stderr, returncode)
    reason = login_refusal_reason(stderr)
    if reason:
        return LoginRefused(text, reason)
    found = PRIVILEGE_REFUSAL.search(stderr)
    if found:
        return SessionRefused(text, found.group("level"))
    return TransportError(text)


# What ipmitool says at -v on top of its errors: the tool asks for -v over
# lanplus to learn why a login failed, and keeps these out of its messages.
VERBOSE_CHATTER = re.compile(
    r"^(?:Loading IANA PEN Registry|Running Get VSO Capabilities|Discovered IPMB address"
    r"|Invalid completion code received: Invalid command|RAW REQ|RAW RSP"
    r"|(?:[0-9a-fA-F]{2}\s*)+$)")


def error_text(stderr, returncode):
    """ipmitool's whole error text on one line: the first line often names
    the cause ("Unable to read password from environment"), the last only
    the consequence."""
    lines = []
    for line in stderr.splitlines():
        # ipmitool's password prompt, when it found no password, is no error.
        line = re.sub(r"^(Password: )+", "", line.strip())
        if VERBOSE_CHATTER.match(line):
            continue
        line = re.sub(r"^> ", "", line)
        if line and line not in lines:
            lines.append(line)
    return "; ".join(lines) if lines else "ipmitool exited with status %d" % returncode


def interpret_ipmitool(returncode, stdout, stderr):
    """The BMC's answer, from how `ipmitool raw` ended.

    With completion code 0 ipmitool prints the data bytes and exits 0; with
    any other code it names the code on stderr and exits 1, showing no data.
    Anything else means no answer came back.
    """
    if returncode == 0 and (stdout.strip() or not SESSION_FAILURE.search(stderr)):
        return Response(0, parse_raw_output(stdout))
    found = RSP_PATTERN.search(stderr)
    if found:
        return Response(int(found.group(1), 16), b"")
    raise no_answer(stderr, returncode)


# Between the requests of one `ipmitool exec` session the tool has ipmitool
# echo these, so that each answer's bytes can be told apart.
MARKER = "@tarvexctl-"
RAW_FAILURE = re.compile(r"Unable to send RAW command")


def exec_script(requests):
    """The command file for `ipmitool exec`: each raw request after a marker."""
    lines = []
    for index, request in enumerate(requests):
        lines.append("echo %s%d" % (MARKER, index))
        lines.append(" ".join(ipmitool_argv("ipmitool", (), request)[1:]))
    lines.append("echo %send" % MARKER)
    return "\n".join(lines) + "\n"


def parse_exec_output(count, returncode, stdout, stderr):
    """The answers of the `count` requests of exec_script().

    ipmitool prints each answer's bytes to stdout after its marker and each
    failure as one line on stderr, in order, and goes on to the next line;
    so a request with nothing after its marker takes the next failure line.
    No markers at all means the session never opened.
    """
    segments = {}
    current = None
    for line in stdout.splitlines():
        word = line.strip()
        if word.startswith(MARKER):
            current = word[len(MARKER):]
            segments[current] = []
        elif current is not None:
            segments[current].append(line)
    if "end" not in segments:
        raise no_answer(stderr, returncode)
    failures = [line for line in stderr.splitlines() if RAW_FAILURE.search(line)]
    responses = []
    for index in range(count):
        text = "\n".join(segments.get(str(index), []))
        if text.strip():
            responses.append(Response(0, parse_raw_output(text)))
            continue
        if not failures:
            if returncode != 0 or SESSION_FAILURE.search(stderr):
                # ipmitool stopped part-way, or never had a session.
                raise no_answer(stderr, returncode)
            responses.append(Response(0, b""))
            continue
        failure = failures.pop(0)
        found = RSP_PATTERN.search(failure)
        if not found:
            raise no_answer(stderr, returncode)
        responses.append(Response(int(found.group(1), 16), b""))
    return responses


# The ipmitool processes running now, so that Ctrl-C can end them.
_RUNNING = set()
_RUNNING_LOCK = threading.Lock()


def end_running_processes():
    with _RUNNING_LOCK:
        procs = list(_RUNNING)
    for proc in procs:
        try:
            proc.kill()
        except OSError:
            pass


# A LAN call still running after this long is said to be still trying.
SLOW_SECONDS = 5.0


def run_process(argv, timeout, env=None, detach=False, budget=None, slow=None):
    """(exit status, stdout, stderr) of ipmitool; TransportError when it
    cannot be run or does not end in time. detach: without the terminal, so
    that an ipmitool missing a password cannot stop to ask for it (one of
    many BMCs at once); slow: called once when it has run SLOW_SECONDS."""
    try:
        proc = subprocess.Popen(
            argv,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            universal_newlines=True,
            errors="replace",
            env=env,
            start_new_session=detach,
        )
    except FileNotFoundError:
        raise TransportError(
            "%s not found: install ipmitool, or name it with --ipmitool or "
            "TARVEX_IPMITOOL" % argv[0]
        ) from None
    except PermissionError:
        raise TransportError("%s cannot be run (permission denied)" % argv[0]) from None
    with _RUNNING_LOCK:
        _RUNNING.add(proc)
        if INTERRUPTED.is_set():
            proc.kill()
    started = time.monotonic()
    try:
        try:
            out, err = proc.communicate(timeout=min(timeout, SLOW_SECONDS) if slow else timeout)
        except subprocess.TimeoutExpired:
            if not slow or timeout <= SLOW_SECONDS:
                raise
            slow()
            # Retrying communicate() loses no output.
            out, err = proc.communicate(timeout=max(0.0, timeout - (time.monotonic() - started)))
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        raise TransportError("no answer within %g s" % (budget or timeout)) from None
    except BaseException:
        # Ctrl-C: an ipmitool of ours must not outlive us.
        proc.kill()
        raise
    finally:
        with _RUNNING_LOCK:
            _RUNNING.discard(proc)
    return proc.returncode, out, err


def as_run(argv, connection, verbose):
    """The ipmitool command line as the tool runs it: over lanplus with -v
    in front unless the user asked for ipmitool's messages (-v) already."""
    if not verbose and option_value(connection, "I") == "lanplus":
        # Only at -v does ipmitool say why a login failed (a wrong
        # password, an unknown user); its other -v lines are dropped.
        return argv[:1] + ["-v"] + argv[1:]
    return list(argv)


class Sender:
    """Sends requests over one ipmitool connection.

    deadline: a time.monotonic() after which nothing more is started (one
    host's own time-out); show: where ipmitool's stderr goes when -v asked
    for its messages.
    """

    def __init__(self, ipmitool, connection, timeout, env=None, deadline=None, show=None,
                 detach=False, slow=None):
        self.detach = detach
        # Said once, the first time an ipmitool of this connection is slow.
        self.slow = slow
        self.ipmitool = ipmitool
        self.connection = tuple(connection)
        self.timeout = timeout
        self.env = env
        self.deadline = deadline
        self.show = show

    def _time_left(self):
        if self.deadline is None:
            return self.timeout
        left = self.deadline - time.monotonic()
        if left <= 0:
            raise TransportError("no answer within %g s" % self.timeout)
        return left

    def _run(self, argv):
        argv = as_run(argv, self.connection, self.show is not None)
        returncode, out, err = run_process(argv, self._time_left(), self.env, self.detach,
                                           self.timeout, self._slow if self.slow else None)
        if self.show is not None and err:
            self.show(err)
        return returncode, out, err

    def _slow(self):
        slow, self.slow = self.slow, None
        if slow:
            slow()

    def send(self, request):
        return interpret_ipmitool(
            *self._run(ipmitool_argv(self.ipmitool, self.connection, request))
        )

    def send_many(self, requests):
        """Every request in one ipmitool process and one session."""
        if len(requests) == 1:
            return [self.send(requests[0])]
        with tempfile.NamedTemporaryFile("w", prefix="tarvexctl-", suffix=".cmds") as script:
            script.write(exec_script(requests))
            script.flush()
            argv = [self.ipmitool] + list(self.connection) + ["exec", script.name]
            return parse_exec_output(len(requests), *self._run(argv))

    __call__ = send


def run_ipmitool(argv, timeout):
    return interpret_ipmitool(*run_process(argv, timeout))


# ipmitool's options that tarvexctl itself looks at.
PASSWORD_OPTIONS = set("EfP")
# The environment variables ipmitool's -E reads.
PASSWORD_VARIABLES = ("IPMI_PASSWORD", "IPMITOOL_PASSWORD")
# ipmitool reads the BMC key of IPMI 2.0 sessions from here.
KEY_VARIABLES = ("IPMI_KGKEY",)
# -k KEY and -y HEX carry the key itself, -K reads it from IPMI_KGKEY: one
# choice, where the key comes from.
KEY_OPTIONS = set("kyK")


def is_ipmitool_option(arg):
    if len(arg) >= 2 and arg[0] == "-" and arg[1] in IPMITOOL_VALUE_OPTIONS:
        return True
    return bool(re.fullmatch(r"-[%s]|-v+" % "".join(sorted(IPMITOOL_FLAG_OPTIONS - {"v"})), arg))


def take_ipmitool_option(argv, i):
    """(the option's words, the index after it), as ipmitool reads them."""
    arg = argv[i]
    if arg[1] in IPMITOOL_VALUE_OPTIONS:
        if len(arg) > 2:
            return [arg], i + 1
        if i + 1 < len(argv):
            return [arg, argv[i + 1]], i + 2
        raise UsageError("ipmitool option %s needs a value" % arg)
    return [arg], i + 1


def split_ipmitool_options(words, where):
    """A list of words that must all be ipmitool options, as option units."""
    units = []
    i = 0
    while i < len(words):
        if not is_ipmitool_option(words[i]):
            raise UsageError("%s: %r is not an ipmitool option" % (where, words[i]))
        unit, i = take_ipmitool_option(words, i)
        units.append(tuple(unit))
    return units


def option_units(connection):
    """A connection's options, each as a tuple of its words."""
    return split_ipmitool_options(list(connection), "the ipmitool options")


def option_key(unit):
    """Options that say the same thing share a key: the last one counts.
    -E, -f and -P are one choice, where the password comes from; -v, -vv
    one too."""
    letter = unit[0][1]
    if letter in PASSWORD_OPTIONS:
        return "password"
    if letter in KEY_OPTIONS:
        return "key"
    return letter


def merge_options(base, override):
    """ipmitool options: those of `override` replace those of `base` that
    say the same thing; the rest of both stay, in order."""
    override_units = option_units(override)
    keys = {option_key(unit) for unit in override_units}
    kept = [unit for unit in option_units(base) if option_key(unit) not in keys]
    return tuple(word for unit in kept + override_units for word in unit)


def without_host(connection):
    return tuple(word for unit in option_units(connection) if unit[0][1] != "H"
                 for word in unit)


def option_value(connection, letter):
    """The value of the last -LETTER option of a connection, or None."""
    value = None
    for unit in option_units(connection):
        if unit[0][1] == letter and letter in IPMITOOL_VALUE_OPTIONS:
            value = unit[0][2:] if len(unit) == 1 else unit[1]
    return value


def host_connection(connection, host):
    """The ipmitool options for one BMC of many."""
    return merge_options(without_host(connection), host.options) + ("-H", host.name)


INTERRUPTED = threading.Event()
