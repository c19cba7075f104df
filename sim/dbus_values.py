"""Conversions between dbus-python values and plain JSON data."""

import dbus
import dbus.lowlevel


def to_json(value):
    """Turns a dbus-python value into plain JSON data."""
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (int, dbus.Byte)):
        return int(value)
    if isinstance(value, float):
        return float(value)
    if isinstance(value, str):
        return str(value)
    if isinstance(value, bytes):
        return list(value)
    if isinstance(value, dict):
        return {str(to_json(k)): to_json(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [to_json(v) for v in value]
    return repr(value)


def typed_value(signature, value, variant_level=0):
    """Builds a dbus-python value of a D-Bus signature from JSON data."""
    msg = dbus.lowlevel.MethodCallMessage("a.b", "/a", "a.b", "a")
    msg.append(value, signature=signature)
    result = msg.get_args_list()[0]
    if not variant_level:
        return result
    # Re-wrapped with a variant level so that a reply marshals it as 'v'.
    if isinstance(result, (dbus.Array, dbus.Dictionary, dbus.Struct)):
        return type(result)(
            result, signature=result.signature, variant_level=variant_level
        )
    return type(result)(result, variant_level=variant_level)
