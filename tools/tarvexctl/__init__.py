"""tarvexctl: the Tarvex BMC's OEM and MCU commands by name, over ipmitool.

Every request is built here, sent with `ipmitool ... raw` (several in one
`ipmitool ... exec` session) and its answer decoded here. The building,
decoding and every decision (hosts files, profiles, read-back, lock-out,
the overall status of many BMCs, the man page and completion) are small
pure functions; only transport.run_process() starts a process.
"""
