# EXAMPLE ONLY: a starting point for an OpenBMC machine layer. This
# repository does not build it (it has no Yocto build); test/install checks
# that every meson option it passes exists in meson_options.txt.
SUMMARY = "libtarvex: OEM and MCU IPMI commands, a provider for ipmid"
DESCRIPTION = "libtarvex.so.0, loaded by phosphor-host-ipmid's ipmid from \
its provider directory. Its run-time needs: docs/integration.md."
HOMEPAGE = "https://example.com/libtarvex"
LICENSE = "Apache-2.0"
LIC_FILES_CHKSUM = "file://LICENSE;md5=3b83ef96387f14655fc854ddc3c6bd57"

# Point these at the vendor's copy of the repository and a fixed commit.
SRC_URI = "git://example.com/libtarvex.git;branch=main;protocol=https"
SRCREV = "0000000000000000000000000000000000000000"
PV = "0.1.0+git${SRCPV}"
S = "${WORKDIR}/git"

inherit meson pkgconfig

# The stack it builds against: libipmid comes with phosphor-ipmi-host. It
# must be the image's own stack (the bus and context classes change without
# a soname change).
DEPENDS += " \
    boost \
    phosphor-ipmi-host \
    phosphor-logging \
    sdbusplus \
    systemd \
"

# The vendor's IANA enterprise number, decimal or 0x hex; the default is the
# build's placeholder, which configure warns about.
TARVEX_OEM_IANA ?= "0x7FFF01"

EXTRA_OEMESON = " \
    -Doem-iana=${TARVEX_OEM_IANA} \
    -Dtests=disabled \
    -Dbench=disabled \
    -Dtools=disabled \
"

# ipmid loads every non-symlink .so file of this directory; the build
# installs libtarvex.so.0 alone, with no development link.
FILES:${PN} += "${libdir}/ipmid-providers/libtarvex.so.0"

# The image then lists the provider among ipmid's, in the machine layer,
# through the variable its phosphor-ipmi-host recipe reads for the list of
# IPMI providers (its name differs between layers and was not checked here;
# look it up in the layer), for example:
#   VIRTUAL-RUNTIME_phosphor-ipmi-providers:append = " libtarvex"
