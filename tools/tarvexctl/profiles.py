"""Profiles and groups from the config file."""

import os
import re
import shlex

from .errors import UsageError
from .transport import split_ipmitool_options


# Profile keys that are one ipmitool option each.
PROFILE_OPTION_KEYS = {
    "interface": "-I",
    "user": "-U",
    "privilege": "-L",
    "port": "-p",
    "cipher-suite": "-C",
    "password-file": "-f",
}
PROFILE_KEYS = set(PROFILE_OPTION_KEYS) | {"password-env", "iana", "hosts", "options"}
GROUP_KEYS = {"hosts", "profile"}


def config_path(env):
    if env.get("TARVEX_CONFIG"):
        return env["TARVEX_CONFIG"]
    base = env.get("XDG_CONFIG_HOME") or os.path.join(
        env.get("HOME") or os.path.expanduser("~"), ".config")
    return os.path.join(base, "tarvexctl", "config")


def read_config(text, source):
    import configparser  # only with a profile: it costs every other run time

    config = configparser.ConfigParser(interpolation=None, default_section="\0none")
    try:
        config.read_string(text, source)
    except configparser.Error as err:
        raise UsageError("%s: %s" % (source, " ".join(str(err).split()))) from None
    for section in config.sections():
        kind = section.split(None, 1)[0]
        if kind not in ("profile", "group") or len(section.split(None, 1)) != 2:
            raise UsageError(
                "%s: section [%s]: sections are [profile NAME] and [group NAME]"
                % (source, section))
        allowed = PROFILE_KEYS if kind == "profile" else GROUP_KEYS
        for key in config[section]:
            if key == "password":
                raise UsageError(
                    "%s: [%s] holds a password: a profile names where it comes "
                    "from (password-env or password-file), never the password" % (source, section))
            if key not in allowed:
                raise UsageError("%s: [%s]: unknown key %r (keys: %s)" % (
                    source, section, key, ", ".join(sorted(allowed))))
    return config


def config_section(config, kind, name, source):
    section = "%s %s" % (kind, name)
    if not config.has_section(section):
        names = sorted(s.split(None, 1)[1] for s in config.sections() if s.startswith(kind + " "))
        raise UsageError("%s has no %s %r (%ss: %s)" % (
            source, kind, name, kind, ", ".join(names) or "none"))
    return dict(config[section])


def host_words(text):
    return [word for word in re.split(r"[\s,]+", text) if word]


def profile_options(settings, env, where):
    """(ipmitool options, ipmitool environment pairs, IANA text or None,
    host names) of a profile's settings."""
    options = []
    for key, flag in PROFILE_OPTION_KEYS.items():
        if settings.get(key):
            value = settings[key]
            options += [flag, os.path.expanduser(value) if key == "password-file" else value]
    pairs = ()
    if settings.get("password-env"):
        if settings.get("password-file"):
            raise UsageError("%s: give password-env or password-file, not both" % where)
        variable = settings["password-env"]
        if variable not in env:
            raise UsageError(
                "%s: password-env names %s, which is not set in the environment"
                % (where, variable))
        options.append("-E")
        pairs = (("IPMI_PASSWORD", env[variable]),)
    if settings.get("options"):
        units = split_ipmitool_options(shlex.split(settings["options"]), where + ": options")
        instead = {"P": "password-env or password-file", "H": "hosts",
                   "k": "IPMI_KGKEY and -K on the command line",
                   "y": "IPMI_KGKEY and -K on the command line",
                   "K": "IPMI_KGKEY and -K on the command line"}
        for unit in units:
            if unit[0][1] in instead:
                raise UsageError("%s: options may not hold %s: use %s" % (
                    where, unit[0][:2], instead[unit[0][1]]))
        options += [word for unit in units for word in unit]
    return tuple(options), pairs, settings.get("iana"), host_words(settings.get("hosts", ""))


def resolve_profile(values, env, read_text):
    """(profile options, environment pairs, IANA text, profile hosts, group
    hosts or None) of --profile, --group and --config; read_text(path)
    reads the profile file."""
    profile = values.get("--profile") or env.get("TARVEX_PROFILE")
    group = values.get("--group")
    if not profile and not group:
        return (), (), None, [], None
    path = values.get("--config") or config_path(env)
    try:
        text = read_text(path)
    except OSError as err:
        raise UsageError("cannot read the profile file %s: %s" % (path, err.strerror)) from None
    config = read_config(text, path)
    group_hosts = None
    if group:
        settings = config_section(config, "group", group, path)
        group_hosts = host_words(settings.get("hosts", ""))
        if not group_hosts:
            raise UsageError("%s: group %s names no host" % (path, group))
        profile = profile or settings.get("profile")
    if not profile:
        return (), (), None, [], group_hosts
    settings = config_section(config, "profile", profile, path)
    options, pairs, iana, hosts = profile_options(settings, env, "%s: profile %s" % (path, profile))
    return options, pairs, iana, hosts, group_hosts
