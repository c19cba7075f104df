"""The provider's dynamic symbol table: every name that ipmid, an image or
another provider may call is exported, and nothing else is.

The names are written out here rather than read from the linker's version
script, so that a script that loses one fails this test. The script itself
is checked with the names as libstdc++ and as libc++ spell them."""

import fnmatch
import os
import re
import subprocess
from pathlib import Path

import pytest

LIBRARY = os.environ["TARVEX_LIBRARY"]
VERSION_SCRIPT = Path(os.environ.get("TARVEX_VERSION_SCRIPT",
                                     Path(__file__).parents[2] / "src" / "libtarvex.map"))

NS = "tarvex::ipmi::"

FUNCTIONS = [
    "setupTarvexCmdControl",
    "register_tarvex_functions",
    "ipmiGetHeartBeatSignal",
    "ipmiSetHardDishStatus",
    "ipmiGetPowerStatus",
    "ipmiGetPowerButtonStatus",
    # The OEM command's decoding class.
    *(NS + "TarvexCmdHandler::" + m for m in [
        "setPowerThreshold", "getPowerThreshold", "getPower",
        "setDevFactoryReset", "firmWareUpdate", "getProtocolState",
        "setProtocolState", "setProtocolPort", "setPasswordComplexity",
        "getPasswordComplexity"]),
    # Its back-end.
    *(NS + "TarvexCmdControl::" + m for m in [
        "setPowerThdProperty", "getPowerThdProperty", "getPower",
        "setFactoryReset", "updateFirmware", "getProtocolState",
        "setProtocolState", "setProtocolPort", "setUserPasswordComplexity",
        "getUserPasswordComplexity"]),
    # The image watcher.
    *(NS + f for f in [
        "monitorForSoftwareAvailable", "softwareInterfaceAdded",
        "activateImage", "endImageWatch"]),
    # The per-service operations.
    *(NS + f for f in [
        "getDropbearInfo", "getIpmiInfo", "getHttpsInfo", "getKvmInfo",
        "getSnmpdInfo", "setSshState", "setIpmiState", "setHttpsState",
        "setKvmState", "setSnmpdState", "getSnmpdPort", "setSnmpdPort"]),
]

VARIABLES = [
    NS + "handler",
    NS + "connection",
    "defaultIpmiPort",
    "defaultSshPort",
    "defaultSnmpdPort",
]

# Exported beside those because the class's constructor and destructor go
# with its methods.
ALSO_ALLOWED = [
    NS + "TarvexCmdHandler::TarvexCmdHandler",
    NS + "TarvexCmdHandler::~TarvexCmdHandler",
]


def exported():
    """(kind letter, demangled name without parameters) of every defined
    dynamic symbol, the version node left out."""
    out = subprocess.run(
        ["nm", "-D", "-C", "--defined-only", LIBRARY],
        capture_output=True, text=True, check=True).stdout
    symbols = set()
    for line in out.splitlines():
        match = re.match(r"^[0-9a-f]+ (\w) (.+?)(@@?\w+)?$", line)
        assert match, line
        kind, name = match.group(1), match.group(2)
        if kind == "A":
            continue
        symbols.add((kind, name.split("(")[0]))
    return symbols


@pytest.fixture(scope="module")
def symbols():
    return exported()


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_is_exported(symbols, name):
    assert ("T", name) in symbols


@pytest.mark.parametrize("name", VARIABLES)
def test_variable_is_exported(symbols, name):
    assert any(n == name and k in "BD" for k, n in symbols), \
        sorted(n for _, n in symbols)


def test_nothing_else_is_exported(symbols):
    allowed = set(FUNCTIONS) | set(VARIABLES) | set(ALSO_ALLOWED)
    extra = sorted(n for _, n in symbols if n not in allowed and not n.startswith(ASIO_TYPE_INFO))
    assert not extra, extra


# Boost.Asio's type information, which keys an io context's services.
ASIO_TYPE_INFO = ("typeinfo for boost::asio::", "typeinfo name for boost::asio::")


def elf_symbols(option):
    """name -> (binding, visibility) of the defined symbols of readelf's
    --syms (the whole table) or --dyn-syms."""
    out = subprocess.run(["readelf", "-W", option, LIBRARY], capture_output=True, text=True,
                         check=True).stdout
    table = {}
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 8 and fields[0].endswith(":") and fields[6] != "UND":
            table[fields[7].split("@")[0]] = (fields[4], fields[5])
    return table


def needed():
    """The library's DT_NEEDED entries."""
    out = subprocess.run(["readelf", "-W", "-d", LIBRARY], capture_output=True, text=True,
                         check=True).stdout
    return re.findall(r"\(NEEDED\).*\[(.+)\]", out)


def test_asio_type_information_is_shared_with_the_daemon():
    """Boost.Asio keys an io context's services by the type information of
    typeid_wrapper<Service>: every such key the provider defines is in its
    dynamic table with default visibility, so that the dynamic linker binds
    it to the daemon's and the provider's timer finds the daemon's services
    even where type information is compared by address (libc++).

    The rest of the Asio type information is exported too, except that
    under libstdc++ GCC's link-time optimisation makes local that of a
    class only its virtual table refers to, whatever the version script
    says. libstdc++ compares type information by name, so that copy still
    equals the daemon's; with libc++ the build leaves the provider without
    link-time optimisation, and then everything must be exported."""
    defined = {n for n in elf_symbols("--syms") if re.match(r"_ZT[IS]N5boost4asio", n)}
    keys = {n for n in defined if n.startswith(("_ZTIN5boost4asio6detail14typeid_wrapper",
                                                "_ZTSN5boost4asio6detail14typeid_wrapper"))}
    # The after-reply timer uses the daemon's io context: the provider
    # holds the timer service's key.
    assert any("deadline_timer_service" in n for n in keys), sorted(defined)
    dynamic = elf_symbols("--dyn-syms")
    hidden = {n for n in defined
              if dynamic.get(n, ("LOCAL", ""))[0] not in ("GLOBAL", "WEAK")
              or dynamic[n][1] != "DEFAULT"}
    assert not hidden & keys, sorted(hidden & keys)
    if "libc++.so.1" in needed():
        assert not hidden, sorted(hidden)
        return
    assert "libstdc++.so.6" in needed(), needed()
    virtual_tables = {n for n in elf_symbols("--syms") if n.startswith("_ZTV")}
    not_by_a_virtual_table = sorted(n for n in hidden if not n.startswith("_ZTI")
                                    or "_ZTV" + n[len("_ZTI"):] not in virtual_tables)
    assert not not_by_a_virtual_table, not_by_a_virtual_table


def version_script_globals():
    """(C names and patterns, C++ entries as (pattern, quoted)) of the
    version script's global part."""
    text = re.sub(r"/\*.*?\*/", "", VERSION_SCRIPT.read_text(), flags=re.S)
    part = re.search(r"global:(.*?)local:", text, re.S).group(1)
    cxx_block = re.search(r'extern "C\+\+"\s*\{(.*?)\};', part, re.S)
    c_names = [e.strip() for e in part.replace(cxx_block.group(0), "").split(";") if e.strip()]
    cxx = []
    for entry in (e.strip() for e in cxx_block.group(1).split(";")):
        if entry:
            quoted = entry.startswith('"')
            cxx.append((entry.strip('"'), quoted))
    return c_names, cxx


def libcxx_spelling(name):
    """A demangled name as libc++ spells it: every std:: name in its
    inline namespace std::__1, libstdc++'s std::__cxx11 gone."""
    return re.sub(r"\bstd::(?!__1::)", "std::__1::", name.replace("std::__cxx11::", "std::"))


def matches(pattern, quoted, name):
    """The linker's rule for a version script's extern "C++" entry: a
    quoted name is compared as it is, an unquoted one is a glob, both on
    the demangled name."""
    return name == pattern if quoted else fnmatch.fnmatchcase(name, pattern)


def demangled_exports():
    """(mangled, demangled) of every defined dynamic symbol."""
    mangled = subprocess.run(["nm", "-D", "--defined-only", LIBRARY], capture_output=True,
                             text=True, check=True).stdout
    names = [line.split()[2].split("@")[0] for line in mangled.splitlines()
             if line.split()[1] != "A"]
    plain = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True,
                           check=True).stdout.splitlines()
    return list(zip(names, plain))


@pytest.mark.parametrize("library, spelling", [("libstdc++", lambda n: n),
                                               ("libc++", libcxx_spelling)])
def test_the_version_script_holds_under_both_standard_libraries(library, spelling):
    """Each C++ entry of the version script matches an exported name, and
    each exported C++ name is matched, with the names as the standard
    library spells them: a linker that refuses an entry matching nothing
    (lld) fails the link, and an unmatched name is silently not exported."""
    c_names, cxx = version_script_globals()
    assert not [p for p, _ in cxx if "__cxx11" in p or "__1" in p]
    exports = demangled_exports()
    spelled = [spelling(plain) for mangled, plain in exports if mangled.startswith("_Z")]
    unmatched_entries = [p for p, quoted in cxx if not any(matches(p, quoted, n) for n in spelled)]
    assert not unmatched_entries, (library, unmatched_entries)
    unexported = [
        spelling(plain) for mangled, plain in exports
        if not any(fnmatch.fnmatchcase(mangled, c) for c in c_names)
        and not any(matches(p, quoted, spelling(plain)) for p, quoted in cxx)]
    assert not unexported, (library, unexported)
