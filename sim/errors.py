"""The simulated BMC's one error."""


class BmcError(RuntimeError):
    """The simulated BMC could not be brought up, or a helper failed."""
