"""The BMC image's accounts, written into its /etc (argv[1]) at build time:
Debian's base users and groups (base-passwd's masters), the system users
the image's packages run as, and the BMC's IPMI accounts of the simulated
BMC's LAN door (admin, operator, user, a disabled one, one outside the
ipmi group), in the groups the user manager reads and with passwords
made for this image. The passwords go to argv[2] (mode 0600) for the
tests; /etc/ipmi_pass holds them encrypted for netipmid as on a BMC, and
/etc/shadow as SHA-512 hashes for PAM. root has no password: the test's
SSH key is the way in."""

import json
import sys
from pathlib import Path

from sim import lan, real_services

SYSTEM_USERS = [
    # name, uid, gid, home
    ("messagebus", 100, 101, "/nonexistent"),
    ("systemd-network", 998, 998, "/"),
    ("Debian-snmp", 102, 103, "/var/lib/snmp"),
]
SYSTEM_GROUPS = [("messagebus", 101), ("systemd-network", 998), ("Debian-snmp", 103),
                 ("systemd-journal", 999), ("input", 105), ("render", 106), ("kvm", 107),
                 ("sgx", 108)]


def main():
    etc = Path(sys.argv[1])
    secrets_path = Path(sys.argv[2])
    base = etc.parent / "usr/share/base-passwd"
    passwd = [line for line in (base / "passwd.master").read_text().splitlines() if line]
    passwd[0] = "root:x:0:0:root:/root:/bin/sh"
    group = [line for line in (base / "group.master").read_text().splitlines() if line]
    passwd += [f"{n}:x:{u}:{g}::{h}:/usr/sbin/nologin" for n, u, g, h in SYSTEM_USERS]
    group += [f"{n}:x:{g}:" for n, g in SYSTEM_GROUPS]
    shadow = [f"{line.split(':')[0]}:*:19000:0:99999:7:::" for line in passwd]

    accounts = lan.default_accounts()
    users = [a.user_manager_entry() for a in accounts]
    manager = real_services.user_manager_etc(users)
    # The user manager's groups and members (its "users" and privilege
    # groups); its passwd lines, with the accounts' SHA-512 hashes in shadow.
    passwd += manager["passwd"][0].splitlines()
    # root is an administrator too: the layer's dropbear takes logins of
    # priv-admin members only (DROPBEAR_EXTRA_ARGS="-G priv-admin").
    manager_groups = []
    for line in manager["group"][0].splitlines():
        if line.startswith("priv-admin:"):
            line += ",root" if not line.endswith(":") else "root"
        manager_groups.append(line)
    manager["group"] = ("\n".join(manager_groups) + "\n", 0o644)
    group += [line for line in manager["group"][0].splitlines()
              if not line.startswith("root:")]
    for account in accounts:
        expire = "" if account.enabled else "1"
        shadow.append(f"{account.name}:{lan.sha512_crypt(account.password)}"
                      f":19000:0:99999:7::{expire}:")

    (etc / "passwd").write_text("\n".join(passwd) + "\n")
    (etc / "group").write_text("\n".join(group) + "\n")
    lan.write_secret(etc / "shadow", ("\n".join(shadow) + "\n").encode())
    gshadow = [f"{line.split(':')[0]}:*::{line.split(':')[3]}" for line in group]
    lan.write_secret(etc / "gshadow", ("\n".join(gshadow) + "\n").encode())
    for name in ("security/pwquality.conf", "security/pwhistory.conf",
                 "security/faillock.conf"):
        path = etc / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(manager[name][0])
    (etc / "pam.d").mkdir(exist_ok=True)
    # netipmid checks each LAN login with PAM as "dropbear"; pam_unix's
    # nodelay keeps a failed check from stalling its one event loop.
    # What pam-auth-update would write at installation (no maintainer
    # script runs in the image's build): pam_unix alone.
    for kind in ("auth", "account", "password", "session"):
        (etc / f"pam.d/common-{kind}").write_text(f"{kind} required pam_unix.so\n")
    (etc / "pam.d/dropbear").write_text(
        "auth required pam_unix.so nodelay\naccount required pam_unix.so\n")
    key_file = lan.secrets.token_bytes(16)
    lan.write_secret(etc / "key_file", key_file)
    passwords = {a.name: a.password for a in accounts if a.in_ipmi}
    lan.write_secret(etc / "ipmi_pass", lan.ipmi_pass_bytes(key_file, passwords, 4))
    lan.write_secret(secrets_path, json.dumps(
        {a.name: {"password": a.password, "privilege": a.privilege,
                  "groups": list(a.groups), "enabled": a.enabled}
         for a in accounts}, indent=1).encode())


if __name__ == "__main__":
    main()
