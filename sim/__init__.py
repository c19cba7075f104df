"""The simulated BMC: the real ipmid of the OpenBMC stack and everything it
talks to, brought up per test and torn down after it (sim/README.md).

    from sim.launcher import SimulatedBmc

One module per concern: launcher (SimulatedBmc's bring-up and teardown),
client (how a test talks to a running BMC), cli (`python3 -m sim up`),
protocol (the IPMI codes and ipmid's bus names), build_config (what a
build directory says), stand_ins (one stand-in service's process), process
(the sim's own processes), properties (the stand-ins' property checks),
knobs (the fault knobs' shared values), tarvexctl_package (the tests' loader
of the admin tool), tftp_server, bus_monitor, lan, journal,
real_services, dummy, dbus_values. Kept free of imports: every service
process imports the package.
"""
