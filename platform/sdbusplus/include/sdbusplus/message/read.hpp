/*
 * Reads C++ values out of a message by advancing sd-bus's read cursor, with the steps chosen at
 * compile time from the target type. Containers are entered with the signature the type expects,
 * read by recursion and exited, so every enter needs its matching exit before the next sibling is
 * read. A read that throws midway leaves the cursor where it stopped and the earlier targets
 * already filled.
 */
#pragma once

#include "sdbusplus/exception.hpp"
#include "sdbusplus/message/types.hpp"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace sdbusplus
{
namespace message
{
namespace details
{

/** Throws for a failed read; 0 (nothing left to read) is a failure too. */
void checkRead(int r, const char* what);

/** Throws unless the failure is only "at the end of the container". */
bool atEnd(sd_bus_message* m);

void enterContainer(sd_bus_message* m, char type, const std::string& contents);
void exitContainer(sd_bus_message* m);

/** The contents signature of the variant under the read cursor. */
std::string peekVariant(sd_bus_message* m);
void skipVariant(sd_bus_message* m);

// Declared early because the variant helpers below call it, and it calls them in turn for nested
// variants.
template <typename T>
void readOne(sd_bus_message* m, T& value);

template <typename Variant, typename Alt>
bool readAlternative(sd_bus_message* m, const std::string& contents,
                     Variant& value)
{
    // A mismatch returns before the cursor moves, so the next alternative can still be tried on
    // the same variant.
    if (contents != signatureOf<Alt>())
    {
        return false;
    }
    enterContainer(m, 'v', contents);
    // Reading into a local keeps the caller's variant unchanged until the whole value has been
    // read and its container left.
    Alt held{};
    readOne(m, held);
    exitContainer(m);
    value = std::move(held);
    return true;
}

template <typename First, typename... Rest>
void readVariant(sd_bus_message* m, std::variant<First, Rest...>& value)
{
    using Variant = std::variant<First, Rest...>;
    auto contents = peekVariant(m);
    // Alternatives are tried in declared order and || stops at the first match, which has already
    // consumed the variant. With std::variant<std::string, uint32_t> and contents "u", the string
    // is refused and the uint32_t is read. If two alternatives share a signature, the earlier one
    // wins.
    bool found = readAlternative<Variant, First>(m, contents, value) ||
                 (readAlternative<Variant, Rest>(m, contents, value) || ...);
    if (!found)
    {
        // A type the caller did not expect is skipped, not an error.
        skipVariant(m);
        // Replaces whatever the caller's variant held before, so an old value is not mistaken for
        // one just read.
        value = First{};
    }
}

template <typename T>
void readOne(sd_bus_message* m, T& value)
{
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, std::string> ||
                  std::is_same_v<U, object_path>)
    {
        // sd-bus returns a pointer into the message's own memory, so the text is copied to outlive
        // the message.
        const char* text = nullptr;
        checkRead(sd_bus_message_read_basic(m, basicCode<U>(), &text),
                  "sd_bus_message_read_basic");
        if constexpr (std::is_same_v<U, std::string>)
        {
            value = text;
        }
        else
        {
            value.str = text;
        }
    }
    else if constexpr (std::is_same_v<U, bool>)
    {
        // sd-bus stores a whole int for 'b', which would overrun a one-byte bool.
        int flag = 0;
        checkRead(sd_bus_message_read_basic(m, 'b', &flag),
                  "sd_bus_message_read_basic");
        value = flag != 0;
    }
    else if constexpr (basicCode<U>() != 0)
    {
        // Character pointers have a basic code too, but reading into one would leave it tied to
        // the message's lifetime.
        static_assert(!std::is_pointer_v<U>, "cannot read into a pointer");
        checkRead(sd_bus_message_read_basic(m, basicCode<U>(), &value),
                  "sd_bus_message_read_basic");
    }
    else if constexpr (IsVector<U>::value)
    {
        enterContainer(m, 'a', signatureOf<typename U::value_type>());
        value.clear();
        while (!atEnd(m))
        {
            typename U::value_type element{};
            readOne(m, element);
            value.push_back(std::move(element));
        }
        exitContainer(m);
    }
    else if constexpr (IsMap<U>::value)
    {
        auto entry = signatureOf<typename U::key_type>() +
                     signatureOf<typename U::mapped_type>();
        enterContainer(m, 'a', "{" + entry + "}");
        value.clear();
        while (!atEnd(m))
        {
            enterContainer(m, 'e', entry);
            typename U::key_type key{};
            typename U::mapped_type mapped{};
            readOne(m, key);
            readOne(m, mapped);
            exitContainer(m);
            // If the message repeats a key, emplace keeps the first entry and drops the later one.
            value.emplace(std::move(key), std::move(mapped));
        }
        exitContainer(m);
    }
    else if constexpr (IsTuple<U>::value)
    {
        enterContainer(m, 'r', TupleSignature<U>::contents());
        // The comma fold reads the fields from left to right, which is their order on the wire.
        std::apply([m](auto&... fields) { (readOne(m, fields), ...); }, value);
        exitContainer(m);
    }
    else if constexpr (IsVariant<U>::value)
    {
        readVariant(m, value);
    }
    else
    {
        static_assert(dependentFalse<U>, "type has no D-Bus mapping");
    }
}

} // namespace details
} // namespace message
} // namespace sdbusplus
