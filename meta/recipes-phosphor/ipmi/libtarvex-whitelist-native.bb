# EXAMPLE ONLY, like libtarvex_git.bb beside it: the provider's entries for
# phosphor-host-ipmid's allowlist. An image that lists libtarvex in
# VIRTUAL-RUNTIME_phosphor-ipmi-providers makes phosphor-ipmi-host depend on
# this recipe and build its allowlist filter with these entries; without
# them, while the host's RestrictionMode is on, ipmid answers 0xD4 to the
# provider's commands on the system interface.
SUMMARY = "libtarvex's entries for phosphor-host-ipmid's allowlist"
HOMEPAGE = "https://example.com/libtarvex"
LICENSE = "Apache-2.0"
LIC_FILES_CHKSUM = "file://${COREBASE}/meta/files/common-licenses/Apache-2.0;md5=89aea4e17d99a7cacdbeed46a0096b10"

# Nothing is fetched: the class installs ${PN}.conf, found in FILESPATH
# (libtarvex-whitelist/ beside this file, a copy of the repository's
# allowlist/ipmid-allowlist.conf), as
# ${datadir}/phosphor-ipmi-host/${PN}.conf in the native sysroot, where
# phosphor-ipmi-host's recipe collects its providers' lists.
inherit phosphor-ipmi-host-whitelist
inherit native
