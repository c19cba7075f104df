"""The refusals the stand-ins' Properties.Set shares with a typed server
(sdbusplus's generated ones): an unknown property, a value of the wrong
type, a read-only property. A template's Set runs these checks, then its
own, then stores the value."""

import dbus

UNKNOWN_PROPERTY = "org.freedesktop.DBus.Error.UnknownProperty"
INVALID_ARGS = "org.freedesktop.DBus.Error.InvalidArgs"
READ_ONLY = "org.freedesktop.DBus.Error.PropertyReadOnly"


def refuse(name, text):
    """Answers the call with the D-Bus error NAME."""
    raise dbus.exceptions.DBusException(text, name=name)


def require_known(mock, interface_name, property_name):
    """Refuses a property the object does not have."""
    if property_name not in mock.props.get(interface_name, {}):
        refuse(UNKNOWN_PROPERTY, f"no property {interface_name}.{property_name}")


def require_type(property_types, property_name, value):
    """Refuses a value whose dbus type is not the one property_types names
    for the property (a property not named there takes any)."""
    wanted = property_types.get(property_name)
    if wanted is not None and not isinstance(value, wanted):
        refuse(INVALID_ARGS, f"{property_name} takes {wanted.__name__}")


def require_writable(read_only, property_name):
    """Refuses a Set of a property in read_only."""
    if property_name in read_only:
        refuse(READ_ONLY, property_name)
