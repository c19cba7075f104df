"""main(): the command line into a run, on one BMC or many, and its output."""

import json
import os
import sys
import threading
import time

from .buildinfo import PROG, version
from .checks import parse_u16
from .commands import WAIT_TICK_SECONDS, check_firmware_update, shorter_policy
from .confirm import ask, cancelled_message, confirmation, lan_interface
from .docs import command_help, completion_script, document, help_text, render_man
from .errors import EXIT_CANCELLED, EXIT_INTERRUPTED, EXIT_OK, EXIT_REFUSED, EXIT_USAGE, UsageError
from .execute import execute, lan_off_hint
from .fleet import run_fleet
from .output import csv_lines, message_text, result_object
from .parser import Show, check_passwords, parse_command_line
from .table import argument_warnings
from .tftp import TFTP_PORT, tftp_check
from .transport import (
    INTERRUPTED, SLOW_SECONDS, Sender, end_running_processes, host_connection, option_value,
)


def show_text(show):
    if show.kind == "version":
        return "%s %s\n" % (PROG, version())
    if show.kind == "print-man":
        return render_man(document(), version())
    if show.kind == "print-completion":
        return completion_script()
    if show.words:
        text = command_help(list(show.words))
        if text is not None:
            return text
    return help_text()


def child_environment(env, pairs):
    if not pairs:
        return None
    child = dict(env)
    child.update(pairs)
    return child


def main(argv=None, env=None, stdin=None, stdout=None, stderr=None, send=None):
    argv = sys.argv[1:] if argv is None else argv
    env = os.environ if env is None else env
    stdin = stdin or sys.stdin
    stdout = stdout or sys.stdout
    stderr = stderr or sys.stderr
    try:
        return run(argv, env, stdin, stdout, stderr, send)
    except KeyboardInterrupt:
        INTERRUPTED.set()
        end_running_processes()
        stderr.write("\n%s: interrupted\n" % PROG)
        return EXIT_INTERRUPTED


EVENT_TEXT = {
    "accepted": "update accepted; firmware {firmware_before} before",
    "away": "the BMC went away",
    "back": "the BMC is back, firmware {firmware}",
    "updated": "firmware {firmware_before} -> {firmware_after}",
    "waiting": "still waiting ({state}); up to {left:g} s more",
}


class UpdateEvents:
    """What follows a firmware update --wait on one BMC as it happens: a
    line per step, or a JSON object per step with --json; and, while
    nothing happens, a "waiting" step at least every WAIT_TICK_SECONDS."""

    def __init__(self, inv, stdout, every=WAIT_TICK_SECONDS):
        self.inv = inv
        self.stdout = stdout
        self.every = every
        self.start = time.monotonic()
        self.said = None
        self.state = None
        self.lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._tick, daemon=True)

    def __call__(self, name, fields):
        with self.lock:
            if name == "accepted":
                self.state = "firmware %s" % fields["firmware_before"]
                self._thread.start()
            elif name == "away":
                self.state = "no answer"
            elif name == "back":
                self.state = "firmware %s" % fields["firmware"]
            self._write(name, fields)

    def _write(self, name, fields):
        seconds = round(time.monotonic() - self.start, 1)
        self.said = time.monotonic()
        if self.inv.json:
            self.stdout.write(json.dumps(dict({"event": name, "seconds": seconds}, **fields))
                              + "\n")
        else:
            self.stdout.write("[%6.1f s] %s\n" % (seconds, EVENT_TEXT[name].format(**fields)))
        self.stdout.flush()

    def _tick(self):
        while not self._stop.wait(0.2):
            with self.lock:
                if time.monotonic() - self.said >= self.every:
                    left = self.inv.wait_limit - (time.monotonic() - self.start)
                    self._write("waiting", {"state": self.state, "left": max(0, round(left))})

    def stop(self):
        self._stop.set()
        if self._thread.is_alive():
            self._thread.join()


def update_events(inv, stdout):
    """The UpdateEvents of a firmware update --wait on one BMC; None otherwise."""
    if not (inv.wait and inv.command == ("firmware", "update")) or inv.dry_run or inv.csv:
        return None
    return UpdateEvents(inv, stdout)


def still_trying(inv, stderr):
    """What a LAN call to one BMC says once when ipmitool has had no answer
    for a while (a LAN door that is shut costs it its retries); None off the
    LAN."""
    if not lan_interface(inv.connection):
        return None
    host = option_value(inv.connection, "H")

    def say():
        stderr.write("%s: still trying to reach %s over the LAN after %g s (ipmitool retries "
                     "before it gives up; tarvexctl ends it after %g s)\n"
                     % (PROG, host, SLOW_SECONDS, inv.timeout))
        stderr.flush()
    return say


def tftp_refusal(inv, env):
    """Why a firmware update must not be sent, from the TFTP pre-flight
    check, or None. One check serves every BMC: they get the same server."""
    if inv.command != ("firmware", "update") or not inv.tftp_check or inv.dry_run:
        return None
    server, name = check_firmware_update(inv.args)
    address = ".".join(str(b) for b in server)
    try:
        port = parse_u16(env.get("TARVEX_TFTP_PORT") or str(TFTP_PORT), "TARVEX_TFTP_PORT")
    except UsageError as err:
        return str(err)
    problem = tftp_check(address, name, port)
    if problem is None:
        return None
    return ("not sent: %s; check the server and the file name, or give --no-tftp-check to "
            "send it anyway (this machine asked; the BMC's view of the server may differ)"
            % problem)


def run(argv, env, stdin, stdout, stderr, send):
    try:
        inv = parse_command_line(argv, env, stdin=stdin)
        if isinstance(inv, Show):
            stdout.write(show_text(inv))
            return EXIT_OK
        check_passwords(inv, env)
        warnings = list(inv.warnings) + argument_warnings(inv.command, inv.args)
    except UsageError as err:
        stderr.write("%s: %s (see %s --help)\n" % (PROG, err, PROG))
        return EXIT_USAGE
    shorter = shorter_policy(inv.command, inv.args, inv.allow_shorter)
    if shorter:
        # The refusal says what the BMC would store; its warning is no news.
        warnings = list(inv.warnings)
    for warning in warnings:
        stderr.write("%s: warning: %s\n" % (PROG, warning))
    refusal = shorter or tftp_refusal(inv, env)
    if refusal:
        if inv.json:
            result = result_object(inv.command, EXIT_REFUSED, {"error": "refused"}, refusal, [])
            stdout.write(json.dumps(result, indent=2) + "\n")
        stderr.write(message_text("%s: " % PROG, refusal))
        return EXIT_REFUSED

    def shower(prefix, lock):
        if not inv.verbose:
            return None

        def show(text):
            with lock:
                stderr.write("".join(prefix + line + "\n" for line in text.splitlines()))
                stderr.flush()
        return show

    if inv.hosts:
        question = confirmation(inv, [host_connection(inv.connection, h) for h in inv.hosts])
        if question and inv.hosts_from_stdin:
            stderr.write("%s: %s\n%s: the hosts came on standard input, so the question "
                         "cannot be answered there: pass --yes (see %s --help)\n"
                         % (PROG, question[0], PROG, PROG))
            return EXIT_USAGE
        if question and not ask(question[0], stdin, stderr):
            stderr.write("%s: %s\n" % (PROG, cancelled_message(question[1])))
            return EXIT_CANCELLED

        def make_send(host_inv, host, lock):
            pairs = tuple(inv.env) + tuple(host.env)
            return Sender(inv.ipmitool, host_inv.connection, inv.timeout,
                          env=child_environment(env, pairs),
                          deadline=time.monotonic() + inv.timeout
                          + (inv.wait_limit if inv.wait else 0),
                          show=shower(host.name + ": ", lock), detach=True)
        return run_fleet(inv, make_send, stdout, stderr)

    events = update_events(inv, stdout)
    if send is None:
        send = Sender(inv.ipmitool, inv.connection, inv.timeout,
                      env=child_environment(env, inv.env), show=shower("", threading.Lock()),
                      slow=None if events else still_trying(inv, stderr))
    hint = lan_off_hint(inv)
    if hint and not inv.dry_run:
        # ipmitool may take a while to give up on a LAN door that is shut.
        stderr.write("%s: warning: %s\n" % (PROG, hint))
        stderr.flush()
    try:
        status, result, lines, message = execute(inv, send, stdin, stderr, events, env=inv.env)
    finally:
        if events:
            events.stop()
    if inv.json and events:
        # After the event lines, the result is one line too.
        stdout.write(json.dumps(result) + "\n")
    elif inv.json:
        stdout.write(json.dumps(result, indent=2) + "\n")
    elif inv.csv and not inv.dry_run:
        host = option_value(inv.connection, "H") or ""
        stdout.write(csv_lines(inv.command, None)
                     + csv_lines(inv.command, [dict(result, host=host)]))
    elif lines:
        stdout.write("\n".join(lines) + "\n")
    if message:
        stderr.write(message_text("%s: " % PROG, message))
    return status


def entry():
    """The program: main() with sys's streams, its status the exit status."""
    try:
        sys.exit(main())
    except BrokenPipeError:
        # A reader that went away (| head) is not an error of ours.
        sys.stderr.close()
        sys.exit(EXIT_OK)
