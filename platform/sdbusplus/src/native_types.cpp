/*
 * Converts between free text and D-Bus object path elements, and uses that to take paths apart and
 * join them. Joining encodes an element and filename() decodes it, so text comes back as it went
 * in. The first character decides: a leading underscore marks an encoded element, and anything
 * else is literal.
 */
#include "sdbusplus/message/native_types.hpp"

#include <cstdio>

namespace sdbusplus
{
namespace message
{
namespace details
{

namespace
{

// Compares ASCII ranges directly, so the result does not depend on the locale as isalnum() would.
bool isAlnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9');
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
    {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f')
    {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F')
    {
        return c - 'A' + 10;
    }
    return -1;
}

void appendEscaped(std::string& out, char c)
{
    static constexpr char digits[] = "0123456789abcdef";
    // Plain char may be signed, and shifting a negative value would index outside digits. The byte
    // 0x2d gives "_2d".
    auto byte = static_cast<unsigned char>(c);
    out += '_';
    out += digits[byte >> 4];
    out += digits[byte & 0x0f];
}

} // namespace

// "_31a" decodes to "1a": the escape yields 0x31, then the "a" is copied. Malformed input gives an
// empty string, which callers cannot tell from an encoded empty element.
std::string decodePathElement(std::string_view element)
{
    if (element.empty())
    {
        return {};
    }
    // Only elements that start with "_" carry escapes; anything else is
    // taken literally.
    if (element.front() != '_')
    {
        return std::string(element);
    }

    std::string decoded;
    for (size_t i = 0; i < element.size(); ++i)
    {
        char c = element[i];
        if (c != '_')
        {
            if (!isAlnum(c))
            {
                return {};
            }
            decoded += c;
            continue;
        }
        // "_" alone (the escaped empty element) and a cut-off escape
        // both end here.
        if (i + 2 >= element.size())
        {
            return {};
        }
        int high = hexValue(element[i + 1]);
        int low = hexValue(element[i + 2]);
        if (high < 0 || low < 0)
        {
            return {};
        }
        decoded += static_cast<char>((high << 4) | low);
        // Skip the two hex digits; the loop's own increment steps past the underscore.
        i += 2;
    }
    return decoded;
}

std::string encodePathElement(std::string_view text)
{
    if (text.empty())
    {
        return "_";
    }

    // A leading digit forces encoding even if the rest is alphanumeric, so "1a" becomes "_31a". In
    // "a-b" the dash forces it and the first letter is escaped too, giving "_61_2db".
    bool plain = text.front() < '0' || text.front() > '9';
    for (char c : text)
    {
        plain = plain && isAlnum(c);
    }
    if (plain)
    {
        return std::string(text);
    }

    // An element that needs any escape starts with one, so that
    // decodePathElement() knows to decode it.
    std::string encoded;
    appendEscaped(encoded, text.front());
    for (char c : text.substr(1))
    {
        if (isAlnum(c))
        {
            encoded += c;
        }
        else
        {
            appendEscaped(encoded, c);
        }
    }
    return encoded;
}

} // namespace details

std::string object_path::filename() const
{
    // A path that ends in a slash, the root included, has an empty last element and gives an empty
    // name.
    auto slash = str.rfind('/');
    if (slash == std::string::npos)
    {
        return {};
    }
    return details::decodePathElement(std::string_view(str).substr(slash + 1));
}

object_path object_path::parent_path() const
{
    auto slash = str.rfind('/');
    if (slash == std::string::npos)
    {
        return object_path{};
    }
    // "/a" has its only slash at 0, and cutting there would leave nothing, so the parent is "/".
    // The root is its own parent, which a loop walking upwards must test for.
    if (slash == 0)
    {
        return object_path{"/"};
    }
    return object_path{str.substr(0, slash)};
}

object_path object_path::operator/(std::string_view element) const
{
    object_path joined{*this};
    joined /= element;
    return joined;
}

object_path& object_path::operator/=(std::string_view element)
{
    if (str.empty() || str.back() != '/')
    {
        str += '/';
    }
    // A slash inside the element is escaped as well, so "x/y" adds the single level "_78_2fy".
    str += details::encodePathElement(element);
    return *this;
}

} // namespace message
} // namespace sdbusplus
