/*
 * Writes a C++ value into an sd-bus message, with the branch picked at compile time from its type.
 * Basic values are appended directly, while vectors, maps, tuples and variants open a container,
 * recurse for their contents and close it again, so the nesting on the wire follows the nesting of
 * the type.
 */
#pragma once

#include "sdbusplus/message/types.hpp"

#include <systemd/sd-bus.h>

#include <string>
#include <tuple>
#include <type_traits>
#include <variant>

namespace sdbusplus
{
namespace message
{
namespace details
{

// Failures are left to sd-bus: a failed append poisons the message, so
// the send or call that follows reports the error.
template <typename T>
void appendOne(sd_bus_message* m, const T& value)
{
    using U = std::remove_cvref_t<T>;
    // Strings and paths come before the general basic case because sd-bus wants the character
    // pointer itself, whereas numbers are passed by address.
    if constexpr (std::is_same_v<U, std::string>)
    {
        sd_bus_message_append_basic(m, 's', value.c_str());
    }
    else if constexpr (std::is_same_v<U, const char*> ||
                       std::is_same_v<U, char*>)
    {
        sd_bus_message_append_basic(m, 's', value);
    }
    else if constexpr (std::is_same_v<U, object_path>)
    {
        sd_bus_message_append_basic(m, 'o', value.str.c_str());
    }
    else if constexpr (std::is_same_v<U, bool>)
    {
        // sd-bus reads a 'b' through an int pointer, so passing the address of a one-byte bool
        // would make it read past the value.
        int flag = value ? 1 : 0;
        sd_bus_message_append_basic(m, 'b', &flag);
    }
    else if constexpr (basicCode<U>() != 0)
    {
        sd_bus_message_append_basic(m, basicCode<U>(), &value);
    }
    else if constexpr (IsVector<U>::value)
    {
        // Taken from the type and not from an element, so an empty vector still gives a correctly
        // typed empty array.
        auto contents = signatureOf<typename U::value_type>();
        sd_bus_message_open_container(m, 'a', contents.c_str());
        for (const auto& element : value)
        {
            appendOne<typename U::value_type>(m, element);
        }
        sd_bus_message_close_container(m);
    }
    else if constexpr (IsMap<U>::value)
    {
        // The array wants the braces and the entry does not: a map from string to bool opens 'a'
        // with "{sb}", then 'e' with "sb" for each pair.
        auto entry = signatureOf<typename U::key_type>() +
                     signatureOf<typename U::mapped_type>();
        auto contents = "{" + entry + "}";
        sd_bus_message_open_container(m, 'a', contents.c_str());
        for (const auto& [key, mapped] : value)
        {
            sd_bus_message_open_container(m, 'e', entry.c_str());
            appendOne(m, key);
            appendOne(m, mapped);
            sd_bus_message_close_container(m);
        }
        sd_bus_message_close_container(m);
    }
    else if constexpr (IsTuple<U>::value)
    {
        auto contents = TupleSignature<U>::contents();
        sd_bus_message_open_container(m, 'r', contents.c_str());
        std::apply([m](const auto&... fields) { (appendOne(m, fields), ...); },
                   value);
        sd_bus_message_close_container(m);
    }
    else if constexpr (IsVariant<U>::value)
    {
        std::visit(
            [m](const auto& held) {
                // Describes only the active alternative, so a variant holding a uint32_t opens 'v'
                // with "u".
                auto contents = signatureOf<decltype(held)>();
                sd_bus_message_open_container(m, 'v', contents.c_str());
                appendOne(m, held);
                sd_bus_message_close_container(m);
            },
            value);
    }
    else
    {
        static_assert(dependentFalse<U>, "type has no D-Bus mapping");
    }
}

} // namespace details
} // namespace message
} // namespace sdbusplus
