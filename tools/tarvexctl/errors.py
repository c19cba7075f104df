"""The exit statuses and the failures that lead to them."""

import signal


EXIT_OK = 0
EXIT_REFUSED = 1
EXIT_USAGE = 2
EXIT_TRANSPORT = 3
EXIT_BAD_RESPONSE = 4
EXIT_CANCELLED = 5
EXIT_LOGIN_REFUSED = 6
# What a shell reports for a command ended by SIGINT.
EXIT_INTERRUPTED = 128 + signal.SIGINT


class UsageError(Exception):
    """Bad input: nothing has been sent."""


class TransportError(Exception):
    """ipmitool did not get an answer from the BMC."""


class SessionRefused(TransportError):
    """The BMC knew the account but would not open a session at the
    privilege asked for (-L): a matter of the account, not the connection."""

    def __init__(self, text, level):
        super().__init__(text)
        self.level = level


class LoginRefused(TransportError):
    """The BMC answered the login and did not accept it: a wrong password,
    an unknown or disabled account. Nothing was sent."""

    def __init__(self, text, reason):
        super().__init__(text)
        self.reason = reason


class BadResponse(Exception):
    """An answer whose bytes do not fit the command."""


class Refused(Exception):
    """The BMC answered with a non-zero completion code."""

    def __init__(self, cc, hint):
        super().__init__(cc)
        self.cc = cc
        self.hint = hint


class Cancelled(Exception):
    """The user said no at the confirmation prompt."""
