/*
 * Works out the D-Bus signature of a C++ type by recursion over its structure. The traits
 * recognise the supported container templates, basicCode() settles the single-letter types, and
 * signatureOf() combines both. The append and read templates branch on the same helpers, so a
 * newly supported type needs a branch in each of them as well as here.
 */
#pragma once

#include "sdbusplus/message/native_types.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

namespace sdbusplus
{
namespace message
{
namespace details
{

// Matches std::vector with any allocator; other sequences such as std::array stay false and so
// have no mapping.
template <typename T>
struct IsVector : std::false_type
{};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type
{};

// Only std::map matches, with any comparator; std::unordered_map does not.
template <typename T>
struct IsMap : std::false_type
{};
template <typename K, typename V, typename C, typename A>
struct IsMap<std::map<K, V, C, A>> : std::true_type
{};

template <typename T>
struct IsTuple : std::false_type
{};
template <typename... Ts>
struct IsTuple<std::tuple<Ts...>> : std::true_type
{};

template <typename T>
struct IsVariant : std::false_type
{};
template <typename... Ts>
struct IsVariant<std::variant<Ts...>> : std::true_type
{};

// Depends on T so that a static_assert using it fires only when its branch is instantiated, not
// whenever the header is parsed.
template <typename T>
inline constexpr bool dependentFalse = false;

/** The D-Bus type code of a basic type, or 0 for containers. */
template <typename T>
constexpr char basicCode()
{
    using U = std::remove_cvref_t<T>;
    // Types must match exactly, with no promotion or conversion: float is not sent as a double but
    // gets 0, and then fails to compile in signatureOf().
    if constexpr (std::is_same_v<U, uint8_t>)
    {
        return 'y';
    }
    else if constexpr (std::is_same_v<U, bool>)
    {
        return 'b';
    }
    else if constexpr (std::is_same_v<U, int16_t>)
    {
        return 'n';
    }
    else if constexpr (std::is_same_v<U, uint16_t>)
    {
        return 'q';
    }
    else if constexpr (std::is_same_v<U, int32_t>)
    {
        return 'i';
    }
    else if constexpr (std::is_same_v<U, uint32_t>)
    {
        return 'u';
    }
    else if constexpr (std::is_same_v<U, int64_t>)
    {
        return 'x';
    }
    else if constexpr (std::is_same_v<U, uint64_t>)
    {
        return 't';
    }
    else if constexpr (std::is_same_v<U, double>)
    {
        return 'd';
    }
    else if constexpr (std::is_same_v<U, std::string> ||
                       std::is_same_v<U, const char*> ||
                       std::is_same_v<U, char*>)
    {
        return 's';
    }
    else if constexpr (std::is_same_v<U, object_path>)
    {
        return 'o';
    }
    else
    {
        return 0;
    }
}

// Declared before its definition because the tuple helpers call it and it calls them back.
template <typename T>
std::string signatureOf();

template <typename... Ts>
std::string signatureOfAll()
{
    // The fold appends from left to right, so int32_t followed by std::vector<std::string> gives
    // "i", then "ias". An empty pack leaves "".
    std::string sig;
    (sig += ... += signatureOf<Ts>());
    return sig;
}

// The partial specialisation unpacks the tuple's element types. The contents carry no parentheses,
// as opening an 'r' container requires; signatureOf() adds them for use inside a larger signature.
template <typename T>
struct TupleSignature;
template <typename... Ts>
struct TupleSignature<std::tuple<Ts...>>
{
    static std::string contents()
    {
        return signatureOfAll<Ts...>();
    }
};

/** The D-Bus signature of one C++ type, e.g. "a{sv}". */
template <typename T>
std::string signatureOf()
{
    using U = std::remove_cvref_t<T>;
    if constexpr (basicCode<U>() != 0)
    {
        return std::string(1, basicCode<U>());
    }
    else if constexpr (IsVector<U>::value)
    {
        return "a" + signatureOf<typename U::value_type>();
    }
    else if constexpr (IsMap<U>::value)
    {
        // For a std::map from std::string to a variant this joins "a{", "s", "v" and "}" into
        // "a{sv}".
        return "a{" + signatureOf<typename U::key_type>() +
               signatureOf<typename U::mapped_type>() + "}";
    }
    else if constexpr (IsTuple<U>::value)
    {
        return "(" + TupleSignature<U>::contents() + ")";
    }
    else if constexpr (IsVariant<U>::value)
    {
        // The alternatives do not show in the signature; the type actually held travels with each
        // value.
        return "v";
    }
    else
    {
        static_assert(dependentFalse<U>, "type has no D-Bus mapping");
    }
}

} // namespace details
} // namespace message
} // namespace sdbusplus
