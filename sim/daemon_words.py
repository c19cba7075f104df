"""What the host daemon itself logs, read the same from every version of
phosphor-host-ipmid the simulated BMC runs: the words and fields of a record
change between versions, what it reports does not."""


# The daemon's messages as ipmid up to 2023 logs them (the bare MESSAGE, the
# values in fields), each with the lg2 format later ones log instead
# (LOG2_FMTMSG; the values in fields of the same names).
LG2_FORMATS = {
    "ERROR determining IPMI session credentials":
        "ERROR determining IPMI session credentials on channel {CHANNEL} for userid {USERID}",
    "Received signal; quitting": "Received signal {SIGNAL}; quitting",
    "ERROR opening IPMI provider": "ERROR opening IPMI provider {PROVIDER}: {ERROR}",
    "Open IPMI provider library": "Open IPMI provider library: {PROVIDER}",
    "Error getting dbus names": "Error getting dbus names: {ERROR}",
    # the allowlist filter's
    "Net function not whitelisted": "Net function not allowlisted, NetFn: {NETFN}, Cmd: {CMD}",
}


def said(records, message):
    """The records of the daemon's message (its 2023 words, a key of
    LG2_FORMATS), in the words of whichever daemon sent them."""
    lg2_format = LG2_FORMATS.get(message)
    return [r for r in records
            if r.get("MESSAGE") == message
            or (lg2_format is not None and r.get("LOG2_FMTMSG") == lg2_format)]


def _hex_digits(value):
    """"0x2" or "2" (a number in hex) as "2"."""
    return None if value is None else format(int(value, 16), "x")


def escaped_exceptions(records, handler="Handler"):
    """The daemon's records of an exception that escaped a handler (handler:
    "Handler", "Legacy Handler" or "Legacy OEM Handler"), each as
    {"PRIORITY", "EXCEPTION", "NETFN", "CMD"}, the numbers as hex digits.
    ipmid up to 2023 logs the bare message with EXCEPTION, NETFN and CMD
    fields (hex without 0x); later ones log through lg2, the message naming
    the numbers and the exception, the fields NETFN and CMD as 0x hex and
    the exception as ERROR."""
    base = f"{handler} failed to catch exception"
    found = []
    for record in records:
        message = record.get("MESSAGE", "")
        if message == base:
            what = record.get("EXCEPTION")
        elif message.startswith(base + ", NetFn: "):
            what = record.get("ERROR")
        else:
            continue
        found.append({"PRIORITY": record.get("PRIORITY"), "EXCEPTION": what,
                      "NETFN": _hex_digits(record.get("NETFN")),
                      "CMD": _hex_digits(record.get("CMD"))})
    return found
