"""The questions before a change: factory reset, and anything that could cut
off the session it is sent over."""

from .transport import option_value


LAN_INTERFACES = ("lan", "lanplus")


def lan_interface(connection):
    """The LAN interface a connection reaches the BMC over, or None."""
    interface = option_value(connection, "I")
    if interface is None:
        # With a host and no interface, ipmitool goes over the LAN.
        return "lan" if option_value(connection, "H") is not None else None
    return interface if interface in LAN_INTERFACES else None


def lockout_reason(command, args, connection):
    """Why a command may cut this connection off from the BMC, or None."""
    if command not in (("service", "disable"), ("service", "port")):
        return None
    if args[0].lower() != "ipmi":
        return None
    interface = lan_interface(connection)
    if interface is None:
        return None
    if command == ("service", "disable"):
        return (
            "this switches off IPMI over LAN, and tarvexctl reaches the BMC over "
            "LAN (-I %s): from then on the BMC answers no LAN session, this "
            "tool's next one included; only the host's in-band interface, SSH or "
            "the web interface can switch it back on" % interface)
    return (
        "this moves IPMI over LAN to port %s, and tarvexctl reaches the BMC over "
        "LAN (-I %s): once the service restarts, the BMC answers LAN sessions "
        "on that port only (ipmitool -p %s)" % (args[1], interface, args[1]))


def cuts_own_session(command, args, connection):
    """Whether the command switches off the IPMI over LAN this connection
    uses, so that nothing can be read back over it."""
    return command == ("service", "disable") and \
        lockout_reason(command, args, connection) is not None


# A question names at most this many BMCs, then says how many more.
NAMED_IN_QUESTION = 5


def bmc_name(connection):
    """How a question names the BMC of a connection: its -H, else the
    interface it is reached over."""
    host = option_value(connection, "H")
    if host:
        return host
    interface = option_value(connection, "I")
    return "the BMC on %s" % ("-I " + interface if interface else "ipmitool's default interface")


def named_bmcs(connections):
    names = [bmc_name(c) for c in connections]
    shown = ", ".join(names[:NAMED_IN_QUESTION])
    if len(names) > NAMED_IN_QUESTION:
        shown += " and %d more" % (len(names) - NAMED_IN_QUESTION)
    return shown


def confirmation(inv, connections):
    """(the question to ask, what is cancelled on no) or None, before
    anything is sent to any of the connections. The question names the
    BMCs it is about."""
    if inv.yes or inv.dry_run:
        return None
    if inv.command == ("factory-reset",):
        if len(connections) > 1:
            question = "This restores the factory settings of %d BMCs (%s) and reboots them." % (
                len(connections), named_bmcs(connections))
        else:
            question = "This restores the factory settings of %s and reboots it." % (
                named_bmcs(connections))
        return question, "factory reset"
    at_risk = [(c, r) for c in connections
               for r in [lockout_reason(inv.command, inv.args, c)] if r]
    if not at_risk:
        return None
    reason = at_risk[0][1]
    question = "Careful: %s: %s." % (named_bmcs([at_risk[0][0]]), reason)
    if len(connections) > 1:
        question = "Careful, on %d of %d BMCs (%s): %s." % (
            len(at_risk), len(connections), named_bmcs([c for c, _ in at_risk]), reason)
    return question, " ".join(inv.command + inv.args)


def ask(question, stdin, stderr):
    stderr.write(question + "\nType 'yes' to go on: ")
    stderr.flush()
    answer = stdin.readline() if stdin is not None else ""
    return answer.strip().lower() in ("yes", "y")


def cancelled_message(subject):
    return "%s cancelled, nothing was sent: answer yes, or pass --yes" % subject
