#include "download_request.hpp"

#include <cstddef>
#include <cstring>

namespace tarvex::ipmi
{

namespace
{

bool isContinuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

// Length of the sequence that starts with `lead`, 0 for a byte that never
// starts one (a continuation byte, C0, C1, F5 to FF).
size_t sequenceLength(unsigned char lead)
{
    if (lead < 0x80)
    {
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF)
    {
        return 2;
    }
    if (lead >= 0xE0 && lead <= 0xEF)
    {
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4)
    {
        return 4;
    }
    return 0;
}

// The first continuation byte's range rules out overlong forms (E0, F0),
// surrogates (ED) and code points above U+10FFFF (F4).
bool secondByteFits(unsigned char lead, unsigned char second)
{
    switch (lead)
    {
        case 0xE0:
            return second >= 0xA0 && second <= 0xBF;
        case 0xED:
            return second >= 0x80 && second <= 0x9F;
        case 0xF0:
            return second >= 0x90 && second <= 0xBF;
        case 0xF4:
            return second >= 0x80 && second <= 0x8F;
        default:
            return isContinuation(second);
    }
}

} // namespace

bool isValidUtf8(std::string_view text)
{
    size_t i = 0;
    while (i < text.size())
    {
        const auto lead = static_cast<unsigned char>(text[i]);
        const size_t length = sequenceLength(lead);
        if (length == 0 || text.size() - i < length)
        {
            return false;
        }
        if (length > 1 &&
            !secondByteFits(lead, static_cast<unsigned char>(text[i + 1])))
        {
            return false;
        }
        for (size_t k = 2; k < length; ++k)
        {
            if (!isContinuation(static_cast<unsigned char>(text[i + k])))
            {
                return false;
            }
        }
        i += length;
    }
    return true;
}

bool isSendableName(const std::string& name)
{
    return isValidUtf8(
        std::string_view(name.c_str(), std::strlen(name.c_str())));
}

} // namespace tarvex::ipmi
