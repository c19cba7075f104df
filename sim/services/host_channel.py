"""The host interface's channel bridge (kcsbridged on a BMC with KCS): it
owns xyz.openbmc_project.Ipmi.Channel.ipmi_kcs3 from just after ipmid is up
until ipmid stops, and sends nothing while no host speaks.

ipmid needs it, or some other message, within sd-bus's call time-out of its
start: its start-up ListNames reply is read off the socket during its
blocking RequestName call and waits in sd-bus's queue, and its event loop
only looks at that queue when the socket has something new. The channel
owner's NameOwnerChanged (ipmid matches Ipmi.Channel.*) is that something on
a real BMC, as is the traffic of a busy bus; without it, the first message
after the time-out makes sd-bus fail the queued call first, and ipmid exits.

No parameters, no methods.
"""

BUS_NAME = "xyz.openbmc_project.Ipmi.Channel.ipmi_kcs3"
MAIN_OBJ = "/xyz/openbmc_project/Ipmi/Channel/ipmi_kcs3"
MAIN_IFACE = "xyz.openbmc_project.Ipmi.Channel.SMS"
SYSTEM_BUS = True


def load(mock, parameters):
    del mock, parameters
