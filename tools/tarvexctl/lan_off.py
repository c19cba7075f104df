"""Which BMCs this tool switched IPMI over LAN off on, so that a later LAN
connection to one that gets no answer can say why it may not."""

import json
import os
import time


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
        record[host] = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(now()))
    elif host in record:
        del record[host]
    else:
        return
    _write(path, record)


def hint(host, at):
    return ("IPMI over LAN on %s was switched off with tarvexctl at %s and may still be "
            "off: switch it on over another interface (the host's in-band -I open, SSH or "
            "the web interface: service enable ipmi)" % (host, at))
