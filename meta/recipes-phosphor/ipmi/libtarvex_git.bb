# EXAMPLE ONLY: a starting point for an OpenBMC machine layer. This
# repository has no Yocto build: test/install/test_layer.py parses it with
# the layer's bitbake and classes and runs its do_install over the
# project's own build; test/install/test_recipe.py checks the rest.
SUMMARY = "libtarvex: OEM and MCU IPMI commands, a provider for ipmid"
DESCRIPTION = "libtarvex.so.0, loaded by phosphor-host-ipmid's ipmid from \
its provider directory. Its run-time needs: docs/integration.md."
HOMEPAGE = "https://example.com/libtarvex"
LICENSE = "Apache-2.0"
LIC_FILES_CHKSUM = "file://LICENSE;md5=3b83ef96387f14655fc854ddc3c6bd57"

# Point these at the vendor's copy of the repository and a fixed commit.
# No S: the fetcher's default is where current OpenBMC unpacks a git source.
SRC_URI = "git://example.com/libtarvex.git;branch=main;protocol=https"
SRCREV = "0000000000000000000000000000000000000000"
PV = "0.1.0+git${SRCPV}"

inherit meson pkgconfig obmc-phosphor-ipmiprovider-symlink

# The stack it builds against: libipmid comes with phosphor-ipmi-host. It
# must be the image's own stack (the bus and context classes change without
# a soname change). Current sdbusplus headers include nlohmann's json_fwd.hpp.
DEPENDS += " \
    boost \
    nlohmann-json \
    phosphor-ipmi-host \
    phosphor-logging \
    sdbusplus \
    systemd \
"

# The vendor's IANA enterprise number, decimal or 0x hex. No default: the
# build's own default is a placeholder, and a product without its number
# answers no OEM request of its tools. The recipe is skipped until it is set.
TARVEX_OEM_IANA ??= ""

python () {
    iana = (d.getVar('TARVEX_OEM_IANA') or '').strip()
    if not iana:
        raise bb.parse.SkipRecipe("set TARVEX_OEM_IANA to the vendor's IANA enterprise number (decimal or 0x hex)")
    if iana.lower() in ('0x7fff01', '8388353'):
        raise bb.parse.SkipRecipe("TARVEX_OEM_IANA is the build's placeholder 0x7FFF01: set the vendor's number")
}

# Where OEM 07 puts a new port. Every OpenBMC flash layout needs the drop-in:
# the UBI (obmc-ubi-fs) and eMMC (phosphor-mmc) layouts mount the root
# read-only and overlay only /etc, where rewriting /lib/systemd/system can
# only fail; on the static layout the whole root is an overlay, and a
# rewritten unit file would shadow the next image's copy of that unit for
# good. unit-file only suits a root that is writable in place.
TARVEX_PORT_CONFIG ??= "drop-in"

# C++23 for current OpenBMC: its sdbusplus (std::move_only_function) needs
# it. `./scripts/test --current` builds and tests the provider against the
# current heads with this value. A stack at the project's pins (mid-2023, meson 1.0, which offers no
# cpp_std above c++20) builds with the project's default c++20: set
# TARVEX_CPP_STD = "c++20" there.
TARVEX_CPP_STD ??= "c++23"

EXTRA_OEMESON = " \
    -Doem-iana=${TARVEX_OEM_IANA} \
    -Dport-config=${TARVEX_PORT_CONFIG} \
    -Dcpp_std=${TARVEX_CPP_STD} \
    -Ddbus-policy=enabled \
    -Dtests=disabled \
    -Dbench=disabled \
    -Dtools=disabled \
"

# ipmid loads every non-symlink .so file of its provider directory; the
# build installs libtarvex.so.0 alone, with no development link. The class
# adds the host-ipmid link to it: it takes the name without the version and
# looks for that name plus one character (libtarvex.so.?) in
# ipmid-providers, so the name given is libtarvex.so.
HOSTIPMI_PROVIDER_LIBRARY += "libtarvex.so"

FILES:${PN} += " \
    ${libdir}/ipmid-providers/libtarvex.so.0 \
    ${libdir}/host-ipmid/libtarvex.so.0 \
    ${datadir}/dbus-1/system.d/xyz.openbmc_project.MCU.response.conf \
"

# The upstream services the provider calls (docs/integration.md, D-Bus:
# what it calls). The vendor's services (the in-band service, the MCU
# service, a user manager with PasswordComplexity) are the image's to bring.
RRECOMMENDS:${PN} += " \
    dbus-sensors \
    phosphor-objmgr \
    phosphor-software-manager-download-mgr \
    phosphor-software-manager-updater \
    phosphor-state-manager-bmc \
    phosphor-user-manager \
"

# Into the image, in the machine layer, one of:
# - as one of ipmid's providers, which makes phosphor-ipmi-host build with
#   the allowlist entries of libtarvex-whitelist-native (beside this file):
#     VIRTUAL-RUNTIME_phosphor-ipmi-providers:append = " libtarvex"
# - or, on an image whose ipmid has no allowlist, like the layer's
#   providers without a -whitelist-native recipe:
#     OBMC_IMAGE_EXTRA_INSTALL:append = " libtarvex"
