"""One command on many BMCs in parallel: progress, the table and the overall
status."""

import json
import sys
import threading

from .buildinfo import PROG
from .commands import WAIT_TICK_SECONDS, state_word
from .errors import (
    EXIT_BAD_RESPONSE, EXIT_LOGIN_REFUSED, EXIT_OK, EXIT_REFUSED, EXIT_TRANSPORT,
)
from .execute import execute
from .output import csv_lines, message_text
from .protocol import cc_text
from .transport import INTERRUPTED, end_running_processes, host_connection


STATUS_WORDS = {
    EXIT_OK: "ok",
    EXIT_REFUSED: "refused",
    EXIT_TRANSPORT: "unreachable",
    EXIT_BAD_RESPONSE: "bad answer",
    EXIT_LOGIN_REFUSED: "login refused",
}
# From the least to the most serious: a BMC that did not answer at all says
# less than one whose answer did not fit, which says less than one that
# refused the login (nothing could be asked), then a refusal.
SEVERITY = (EXIT_OK, EXIT_REFUSED, EXIT_LOGIN_REFUSED, EXIT_BAD_RESPONSE, EXIT_TRANSPORT)


def worst_status(statuses):
    """The exit status of many BMCs: the most serious of theirs."""
    return max(statuses, key=SEVERITY.index, default=EXIT_OK)


def fleet_summary(statuses):
    counts = {status: statuses.count(status) for status in SEVERITY}
    parts = ["%d %s" % (counts[s], STATUS_WORDS[s])
             for s in (EXIT_OK, EXIT_REFUSED, EXIT_TRANSPORT)]
    for status in (EXIT_LOGIN_REFUSED, EXIT_BAD_RESPONSE):
        if counts[status]:
            parts.append("%d %s" % (counts[status], STATUS_WORDS[status]))
    return "%d BMC%s: %s" % (len(statuses), "" if len(statuses) == 1 else "s", ", ".join(parts))


def short_result(status, result, lines):
    """One BMC's outcome in a few words, for its row of the table."""
    if status == EXIT_OK:
        first = next((line for line in lines if not line.startswith(("$ ", "> ", "< "))), "ok")
        if result.get("connection_ended"):
            return first + "; connection ended with it, not read back"
        return first
    if status == EXIT_LOGIN_REFUSED and result.get("message"):
        # "the BMC refused the login of user U: WHY; check ...": the why.
        return result["message"].split("; ")[0].split(": ", 1)[-1]
    read = result.get("read_back")
    if read is not None:
        if "port" in result and "enabled" not in result:
            return "refused: reads back port %d" % read["port"]
        return "refused: reads back %s" % state_word(read["active"])
    if result.get("verdict") == "not-updated":
        return "not updated: still %s" % result["firmware_before"]
    if result.get("verdict") == "same-firmware":
        return "not updated: came back with the same firmware %s" % result["firmware_after"]
    if result.get("verdict") == "unreachable":
        return "unreachable since the update (was %s)" % result["firmware_before"]
    if result.get("session_privilege"):
        return "refused: account below -L %s" % result["session_privilege"]
    if result.get("completion_code"):
        code = result["completion_code"]
        return "refused: 0x%02X (%s)" % (code, cc_text(code))
    return STATUS_WORDS.get(status, result.get("error", "failed"))


def host_message(name, message):
    """One BMC's message of many: one line after its host, for grep and so
    that the BMCs' messages do not run into one another."""
    return message_text("%s: %s: " % (PROG, name), "; ".join(message.splitlines()))


def fleet_table(outcomes, command):
    """outcomes: (host name, status, result, lines) per BMC, in order."""
    width = max([4] + [len(o[0]) for o in outcomes])
    if command == ("service", "status"):
        lines = ["%-*s  %-8s %-9s %s" % (width, "HOST", "SERVICE", "STATE", "PORT")]
        for host, status, result, _ in outcomes:
            rows = result.get("services")
            if not rows:
                lines.append("%-*s  %-8s %s" % (width, host, "-", short_result(status, result, [])))
                continue
            for row in rows:
                if row["completion_code"]:
                    lines.append("%-*s  %-8s refused: 0x%02X (%s)" % (
                        width, host, row["service"], row["completion_code"],
                        cc_text(row["completion_code"])))
                else:
                    lines.append("%-*s  %-8s %-9s %d" % (
                        width, host, row["service"], row["state"], row["port"]))
        return lines
    words = [STATUS_WORDS.get(o[1], "failed") for o in outcomes]
    status_width = max([len("STATUS")] + [len(w) for w in words])
    lines = ["%-*s  %-*s  %s" % (width, "HOST", status_width, "STATUS", "RESULT")]
    for (host, status, result, host_lines), word in zip(outcomes, words):
        lines.append("%-*s  %-*s  %s" % (
            width, host, status_width, word, short_result(status, result, host_lines)))
    return lines


class Progress:
    """"N of M BMCs done" on standard error while a fleet run is under way,
    on a terminal only, rewritten in place and wiped before other output."""

    def __init__(self, stream, total, lock):
        self.stream = stream
        self.total = total
        self.lock = lock
        self.done = 0
        self.on = total > 1 and getattr(stream, "isatty", lambda: False)()
        self.shown = False

    def one_done(self, _future):
        with self.lock:
            self.done += 1
            self.show()

    def show(self):
        if self.on and self.done < self.total:
            self.stream.write("\r%s: %d of %d BMCs done\033[K" % (PROG, self.done, self.total))
            self.stream.flush()
            self.shown = True

    def clear(self):
        if self.shown:
            self.stream.write("\r\033[K")
            self.stream.flush()
            self.shown = False



class WaitTicker:
    """While a fleet's --wait runs: a line on standard error every
    WAIT_TICK_SECONDS, how many BMCs are still followed and for how long."""

    def __init__(self, stream, lock, progress, total, limit, every=WAIT_TICK_SECONDS):
        self.stream = stream
        self.lock = lock
        self.progress = progress
        self.total = total
        self.limit = limit
        self.every = every
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._thread.start()

    def stop(self):
        self._stop.set()
        self._thread.join()

    def _run(self):
        waited = 0.0
        while not self._stop.wait(self.every):
            waited += self.every
            with self.lock:
                left = self.total - self.progress.done
                if left <= 0:
                    return
                self.progress.clear()
                self.stream.write("%s: still waiting for %d of %d BMCs after %g s (limit %g s "
                                  "each)\n" % (PROG, left, self.total, waited, self.limit))
                self.stream.flush()
                self.progress.show()


def run_fleet(inv, make_send, stdout, stderr):
    """Runs the command on every host, at most inv.parallel at once; prints
    as each host in turn is done; returns the worst status."""
    write_lock = threading.Lock()

    def one(host):
        host_inv = inv._replace(connection=host_connection(inv.connection, host), hosts=(),
                                yes=True)
        status, result, lines, message = execute(host_inv, make_send(host_inv, host, write_lock),
                                                 env=tuple(inv.env) + tuple(host.env))
        return host, status, dict([("host", host.name)] + list(result.items())), lines, message

    from concurrent.futures import ThreadPoolExecutor  # only for many BMCs

    outcomes = []
    progress = Progress(stderr, len(inv.hosts), write_lock)

    waiting = inv.wait and not inv.dry_run

    def finished(future):
        # A long wait: each BMC's verdict the moment it has one, once: its
        # message when it has one, else its result.
        if future.cancelled() or future.exception() is not None:
            return
        host, status, result, lines, message = future.result()
        with write_lock:
            progress.clear()
            stderr.write(host_message(host.name, message
                                      or short_result(status, result, lines)))
            stderr.flush()
    pool = ThreadPoolExecutor(max_workers=min(inv.parallel, len(inv.hosts)))
    if inv.csv and not inv.dry_run:
        stdout.write(csv_lines(inv.command, None))
    ticker = None
    try:
        futures = [pool.submit(one, host) for host in inv.hosts]
        for future in futures:
            if waiting:
                future.add_done_callback(finished)
            future.add_done_callback(progress.one_done)
        if waiting:
            ticker = WaitTicker(stderr, write_lock, progress, len(inv.hosts), inv.wait_limit)
            ticker.start()
        for future in futures:
            host, status, result, lines, message = future.result()
            outcomes.append((host.name, status, result, lines))
            with write_lock:
                progress.clear()
                if inv.dry_run:
                    stdout.write("".join("%s: %s\n" % (host.name, line) for line in lines))
                elif inv.json:
                    stdout.write(json.dumps(result) + "\n")
                elif inv.csv:
                    stdout.write(csv_lines(inv.command, [result]))
                elif inv.raw:
                    stdout.write("".join("%s: %s\n" % (host.name, line) for line in lines
                                         if line.startswith(("$ ", "> ", "< "))))
                stdout.flush()
                if message and not waiting:
                    stderr.write(host_message(host.name, message))
                progress.show()
    except BaseException:
        if ticker:
            ticker.stop()
        INTERRUPTED.set()
        if sys.version_info >= (3, 9):
            pool.shutdown(wait=False, cancel_futures=True)
        end_running_processes()
        raise
    pool.shutdown()
    if ticker:
        ticker.stop()
    progress.clear()
    statuses = [o[1] for o in outcomes]
    if inv.dry_run:
        return EXIT_OK
    if not inv.json and not inv.csv:
        stdout.write("\n".join(fleet_table(outcomes, inv.command)) + "\n")
        stdout.write(fleet_summary(statuses) + "\n")
    else:
        stderr.write("%s: %s\n" % (PROG, fleet_summary(statuses)))
    return worst_status(statuses)
