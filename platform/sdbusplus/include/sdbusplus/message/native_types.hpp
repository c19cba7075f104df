#pragma once

#include <compare>
#include <string>
#include <string_view>
#include <utility>

namespace sdbusplus
{
namespace message
{

/** A D-Bus object path ('o'), kept apart from plain strings ('s'). */
struct object_path
{
    std::string str;

    object_path() = default;
    object_path(std::string path) : str(std::move(path))
    {}
    object_path(const char* path) : str(path)
    {}

    operator const std::string&() const&
    {
        return str;
    }
    operator std::string&&() &&
    {
        return std::move(str);
    }

    bool operator==(const object_path&) const = default;
    auto operator<=>(const object_path&) const = default;

    /** The last element, with its "_XX" escapes decoded when it starts
     *  with "_"; "" for an empty or malformed element. */
    std::string filename() const;

    /** Everything before the last "/" ("/" for a top-level element). */
    object_path parent_path() const;

    /** Appends one element, escaped so that filename() gives it back. */
    object_path operator/(std::string_view element) const;
    object_path& operator/=(std::string_view element);
};

namespace details
{

/** Decodes one path element as filename() does; "" when malformed. */
std::string decodePathElement(std::string_view element);

/** Encodes text as one path element that decodePathElement() reverses. */
std::string encodePathElement(std::string_view text);

} // namespace details

} // namespace message
} // namespace sdbusplus
