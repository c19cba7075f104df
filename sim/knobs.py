"""The values the tests' fault knobs share (sim/service.py reads the knobs
file): the error a failing stand-in answers and the time-out pair of the
"too late" cases."""

# What an OpenBMC service answers for a failure of its own.
FAILURE = "xyz.openbmc_project.Common.Error.InternalFailure"

# The daemon's call time-out in the "too late" cases (env= of the BMC), and
# the delay in seconds that outlasts it. The daemon's whole process gets
# this time-out, ipmid's own calls too: at start-up it exits when its
# ListNames goes unanswered in time, which a loaded 2-core machine made
# happen at 1 s. LATE stays well above it.
SHORT_TIMEOUT = {"SYSTEMD_BUS_TIMEOUT": "3"}
LATE = 5
