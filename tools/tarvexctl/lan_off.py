"""Which BMCs this tool switched IPMI over LAN off on, so that a later LAN
connection to one that gets no answer can say why it may not."""

import json
import os
import time

TIME_FORMAT = "%Y-%m-%d %H:%M:%S"
# After answering a switch-off, the BMC stops IPMI over LAN's units from 1 s
# later, each stop taking up to its service manager's 20 s; until the last
# is over, LAN sessions still open and read IPMI over LAN as on. An answer
# over the LAN this soon after the switch-off says nothing about later.
SETTLING_SECONDS = 25


def state_file(env):
    """Where the record is kept: $XDG_STATE_HOME/tarvexctl/ipmi-lan-off
    (default ~/.local/state)."""
    base = env.get("XDG_STATE_HOME") or os.path.join(
        env.get("HOME") or os.path.expanduser("~"), ".local", "state")
    return os.path.join(base, "tarvexctl", "ipmi-lan-off")


def _read(path):
    try:
        with open(path, encoding="utf-8") as handle:
            record = json.load(handle)
    except (OSError, ValueError):
        return {}
    return record if isinstance(record, dict) else {}


def _write(path, record):
    # A record that cannot be kept only costs a hint later.
    try:
        os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
        temporary = "%s.%d" % (path, os.getpid())
        with open(temporary, "w", encoding="utf-8") as handle:
            json.dump(record, handle, sort_keys=True)
        os.replace(temporary, path)
    except OSError:
        pass


def switched_off_at(path, host):
    """When IPMI over LAN was switched off on host, as text, or None."""
    if not path or not host:
        return None
    value = _read(path).get(host)
    return value if isinstance(value, str) else None


def note(path, host, off, now=time.time):
    """Records that IPMI over LAN is now off (off=True) or on on host."""
    if not path or not host:
        return
    record = _read(path)
    if off:
        record[host] = time.strftime(TIME_FORMAT, time.localtime(now()))
    elif host in record:
        del record[host]
    else:
        return
    _write(path, record)


def settling(at, now):
    """Whether a switch-off noted at `at` (as text) may still be under way
    at `now`; a time that cannot be read is old."""
    try:
        noted = time.mktime(time.strptime(at, TIME_FORMAT))
    except (TypeError, ValueError, OverflowError):
        return False
    return now - noted < SETTLING_SECONDS


def answered_over_lan(path, host, now=time.time):
    """host answered over the LAN: IPMI over LAN is on again, unless the
    answer came while its switch-off was still under way."""
    at = switched_off_at(path, host)
    if at is not None and not settling(at, now()):
        note(path, host, False)


def switched_on_in_band(path):
    """IPMI over LAN was switched on over an interface that names no host
    (in-band): which BMC is not known, so no note stands."""
    if path and _read(path):
        _write(path, {})


def hint(host, at, now=time.time):
    text = ("IPMI over LAN on %s was switched off with tarvexctl at %s and may still be "
            "off: switch it on over another interface (the host's in-band -I open, SSH or "
            "the web interface: service enable ipmi)" % (host, at))
    if settling(at, now()):
        text += ("; the BMC is still stopping its units (up to about 21 s after its "
                 "answer) and reads IPMI over LAN as on until they are stopped")
    return text
