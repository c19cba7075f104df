#!/usr/bin/python3
"""Writes the fuzzers' seed corpora, built from the commands' worked frames,
and the regression inputs every run replays.

    /usr/bin/python3 fuzz/seeds.py OUT_DIR

makes OUT_DIR/seeds/TARGET/ and OUT_DIR/regressions/TARGET/, one file per
input, named by its table entry.
"""

import struct
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
IANA = bytes([0x01, 0xFF, 0x7F])  # the build default, least significant first

# Back-end answers of the dispatcher fuzzer: result, flags (1 the getters
# write outputs, 2 the state), value (LE), complexity, minimum length. The
# OEM payload follows, IANA bytes first, as the host receives it.
SUCCESS = bytes([0x00, 0x03]) + struct.pack("<H", 300) + bytes([3, 8])
FAILURE = bytes([0xC1, 0x01]) + struct.pack("<H", 623) + bytes([0, 0])

# Request bytes after the IANA bytes: the worked frames and edge cases.
OEM_REQUESTS = {
    "empty": b"",
    "set_threshold_300": bytes.fromhex("002c01"),
    "set_threshold_short": bytes.fromhex("002c"),
    "get_threshold": bytes.fromhex("01"),
    "get_threshold_extra": bytes.fromhex("01ffff"),
    "get_power": bytes.fromhex("02"),
    "factory_reset_none": bytes.fromhex("0301"),
    "factory_reset_short": bytes.fromhex("03"),
    "firmware_abc": bytes.fromhex("0400c0a8010a03") + b"abc",
    "firmware_short": bytes.fromhex("0400c0a8010a"),
    "firmware_name_overrun": bytes.fromhex("0400c0a8010a10") + b"ab",
    "firmware_nul_name": bytes.fromhex("0400c0a8010a03") + b"a\0b",
    "ipmi_state": bytes.fromhex("0501"),
    "unknown_service_state": bytes.fromhex("0507"),
    "kvm_off": bytes.fromhex("060300"),
    "ssh_on_any_byte": bytes.fromhex("060005"),
    "https_port": bytes.fromhex("0702bb01"),
    "kvm_port": bytes.fromhex("07030017"),
    "port_short": bytes.fromhex("070016"),
    "set_password": bytes.fromhex("080308"),
    "get_password": bytes.fromhex("09"),
    "sub_0a": bytes.fromhex("0a"),
    "sub_ff": bytes.fromhex("ff"),
}


# Payloads the host refuses before the provider sees them.
HOST_REFUSED = {
    "no_iana": b"",
    "half_iana": IANA[:2],
    "other_iana": bytes([0x02, 0xFF, 0x7F]) + bytes.fromhex("01"),
}


def oem_seeds():
    for name, req in OEM_REQUESTS.items():
        yield f"{name}_ok", SUCCESS + IANA + req
        yield f"{name}_fail", FAILURE + IANA + req
    for name, payload in HOST_REFUSED.items():
        yield f"host_{name}", SUCCESS + payload


def unit_prefix(key, port, fallback):
    return bytes([key]) + struct.pack("<HH", port, fallback)


UNIT_TEXTS = {
    "socket_stream": "[Socket]\nListenStream=22\nAccept=yes\n",
    "socket_datagram": "[Socket]\nListenDatagram=623\nBindToDevice=sys-subsystem-net-devices-%i.device\n",
    "socket_no_equals": "[Socket]\nListenStream\n",
    "socket_bad_port": "[Socket]\nListenStream=ssh\n",
    "socket_huge_port": "[Socket]\nListenStream=99999999999999999999999\n",
    "socket_crlf_no_final_lf": "[Socket]\r\nListenStream=2222\r",
    "socket_ipv4_address": "[Socket]\nListenStream=192.0.2.5:22\n",
    "socket_ipv6_address": "[Socket]\nListenStream=[2001:db8::5]:2222\nListenStream=[::]:22\n",
    "socket_vsock": "[Socket]\nListenStream=vsock:2:1234\n",
    "socket_signed": "[Socket]\nListenStream=-1\nListenStream=+22\n",
    "socket_above_16_bits": "[Socket]\nListenStream=65636\nListenDatagram=4294967318\n",
    "snmpd_options": '[Service]\nEnvironment=OPTIONS="-Ls0-6d 161"\nExecStart=/usr/sbin/snmpd $OPTIONS -f\n',
    "snmpd_agent_only": '[Service]\nEnvironment=OPTIONS="-Ls0-6d"\n',
    "snmpd_unclosed": '[Service]\nEnvironment=OPTIONS="-Ls0-6d 161\n',
    "snmpd_empty_quote": 'Environment=OPTIONS="\n',
    "empty": "",
}


def unit_seeds():
    for key in (0, 1):
        for name, text in UNIT_TEXTS.items():
            yield f"{name}_key{key}", unit_prefix(key, 2200, 22) + text.encode()
    shipped = REPO / "sim" / "unit-files"
    if shipped.is_dir():
        for path in sorted(shipped.iterdir()):
            if path.is_file() and not path.name.startswith("."):
                safe = path.name.replace("@", "_")
                for key in (0, 1):
                    yield f"shipped_{safe}_key{key}", unit_prefix(key, 1234, 623) + path.read_bytes()


REQUEST = struct.Struct("=BBBBH2x8x")


def frame(netfn, cmd, data=b"", data_len=None, lun=0):
    size = len(data) if data_len is None else data_len
    return REQUEST.pack(netfn, lun, cmd, 0, size) + bytes(data)


# What a client of the bridge sends: its byte stream, frame after frame.
FRAME_SEEDS = {
    "device_id": frame(0x06, 0x01),
    "group_probes": frame(0x2C, 0x00, b"\x00") + frame(0x2C, 0x00, b"\x03"),
    "oem_ipmi_state_then_goodbye": frame(0x2E, 0x05, IANA + b"\x05\x01") + frame(0x3F, 0xFF),
    "goodbye_then_more": frame(0x3F, 0xFF) + frame(0x06, 0x01),
    "goodbye_with_data": frame(0x3F, 0xFF, b"\x00"),
    "lun3": frame(0x30, 0x7F, b"\x01\x02", lun=3),
    "largest": frame(0x30, 0x01, bytes(4096)),
    "too_long": frame(0x06, 0x01, b"", data_len=4097, lun=2),
    "too_long_after_one": frame(0x06, 0x01) + frame(0x06, 0x01, b"", data_len=0xFFFF),
    "half_frame": frame(0x06, 0x01, b"\x01\x02\x03")[:18],
    "half_header": frame(0x06, 0x01)[:7],
    "big_reply": frame(0x30, 0x01, b"\x80" + bytes(200)),
    # Data bytes 0 and 1 are the size of the reply the fuzzer has encoded.
    "reply_fills_buffer": frame(0x30, 0x02, b"\x00\x04"),
    "reply_just_over": frame(0x30, 0x02, b"\x01\x04"),
}

SEEDS = {
    "oem_dispatch_fuzz": lambda: oem_seeds(),
    "unit_file_fuzz": lambda: unit_seeds(),
    "bridge_frame_fuzz": lambda: FRAME_SEEDS.items(),
}

# Inputs that once broke a target; each run replays them before fuzzing.
REGRESSIONS = {
    # memcpy/memcmp with a null pointer and zero length in the harness,
    # for an empty request after the back-end answers.
    "oem_dispatch_fuzz": {
        "empty_request_ok": SUCCESS + IANA,
        "empty_request_fail": FAILURE + IANA,
        # A refused request longer than the host's 64 KiB reply buffer
        # (D-Bus execute takes any length) kept its length, which the host
        # would then answer with.
        "refused_beyond_reply_buffer": SUCCESS + IANA + b"\x0a" + bytes(65540),
    },
    "unit_file_fuzz": {},
    # The same in the frame harness, for a frame that carries no data.
    "bridge_frame_fuzz": {
        "frame_without_data": frame(0x06, 0x01),
    },
}


def write(directory, entries):
    directory.mkdir(parents=True, exist_ok=True)
    for old in directory.iterdir():
        old.unlink()
    count = 0
    for name, data in entries:
        (directory / name).write_bytes(data)
        count += 1
    return count


def main():
    out = Path(sys.argv[1])
    for target, entries in SEEDS.items():
        write(out / "seeds" / target, entries())
        write(out / "regressions" / target, REGRESSIONS[target].items())
    return 0


if __name__ == "__main__":
    sys.exit(main())
