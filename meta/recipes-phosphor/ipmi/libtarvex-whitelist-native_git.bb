# EXAMPLE ONLY, like libtarvex_git.bb beside it: the provider's entries for
# phosphor-host-ipmid's allowlist. An image that lists libtarvex in
# VIRTUAL-RUNTIME_phosphor-ipmi-providers makes phosphor-ipmi-host depend on
# this recipe and build its allowlist filter with these entries; without
# them, while the host's RestrictionMode is on, ipmid answers 0xD4 to the
# provider's commands on the system interface.
SUMMARY = "libtarvex's entries for phosphor-host-ipmid's allowlist"
HOMEPAGE = "https://example.com/libtarvex"
LICENSE = "Apache-2.0"
LIC_FILES_CHKSUM = "file://LICENSE;md5=3b83ef96387f14655fc854ddc3c6bd57"

SRC_URI = "git://example.com/libtarvex.git;branch=main;protocol=https"
SRCREV = "0000000000000000000000000000000000000000"
PV = "0.1.0+git${SRCPV}"

inherit meson native

# The entries file alone: no provider, so no OpenBMC stack is needed. It is
# installed as ${datadir}/phosphor-ipmi-host/libtarvex.conf, in the
# native sysroot where phosphor-ipmi-host's recipe collects its providers'
# allowlists.
EXTRA_OEMESON = " \
    -Dprovider=disabled \
    -Dtools=disabled \
    -Dtests=disabled \
    -Dbench=disabled \
    -Dallowlist=enabled \
"
