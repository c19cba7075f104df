#!/bin/sh
# create_usbhid.sh stand-in: the emulated board has no USB gadget
# controller for the KVM's keyboard and mouse, so there is nothing to set
# up before obmc-ikvm.
exit 0
