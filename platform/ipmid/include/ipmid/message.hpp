#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <tuple>
#include <type_traits>
#include <vector>

namespace ipmi::message
{

// Fields a handler may take as parameters: integers travel
// little-endian, one byte per uint8_t.
template <typename T>
concept UnpackableField = std::is_integral_v<T>;

template <UnpackableField T>
bool unpackField(std::span<const uint8_t>& data, T& out)
{
    if (data.size() < sizeof(T))
    {
        return false;
    }
    using U = std::make_unsigned_t<
        std::conditional_t<std::is_same_v<T, bool>, uint8_t, T>>;
    U value = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
    {
        value |= static_cast<U>(static_cast<U>(data[i]) << (8 * i));
    }
    out = static_cast<T>(value);
    data = data.subspan(sizeof(T));
    return true;
}

// Fills every element of the tuple in order; false when the bytes run out
// before the fields do or are left over after them.
template <typename... Ts>
bool unpackRequest(std::span<const uint8_t> data, std::tuple<Ts...>& out)
{
    bool ok = std::apply(
        [&data](auto&... fields) { return (unpackField(data, fields) && ...); },
        out);
    return ok && data.empty();
}

template <typename T>
requires std::is_integral_v<T>
void packField(std::vector<uint8_t>& out, const T& value)
{
    using U = std::make_unsigned_t<
        std::conditional_t<std::is_same_v<T, bool>, uint8_t, T>>;
    U bits = static_cast<U>(value);
    for (size_t i = 0; i < sizeof(T); ++i)
    {
        out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    }
}

inline void packField(std::vector<uint8_t>& out,
                      const std::vector<uint8_t>& bytes)
{
    out.insert(out.end(), bytes.begin(), bytes.end());
}

template <size_t N>
void packField(std::vector<uint8_t>& out, const std::array<uint8_t, N>& bytes)
{
    out.insert(out.end(), bytes.begin(), bytes.end());
}

template <typename... Ts>
void packResponse(std::vector<uint8_t>& out, const std::tuple<Ts...>& fields)
{
    std::apply([&out](const auto&... f) { (packField(out, f), ...); }, fields);
}

} // namespace ipmi::message
