#pragma once

#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace ipmi
{

using NetFn = uint8_t;
using Cmd = uint8_t;
using Cc = uint8_t;

enum class Privilege : uint8_t
{
    None = 0,
    Callback,
    User,
    Operator,
    Admin,
    Oem,
};

constexpr NetFn netFnChassis = 0x00;
constexpr NetFn netFnApp = 0x06;
constexpr NetFn netFnGroup = 0x2C;
constexpr NetFn netFnOem = 0x2E;

// Registrations at a higher priority win; the daemon's own built-in
// commands sit below both bases so any provider can replace them.
constexpr int prioNone = 0;
constexpr int prioOpenBmcBase = 10;
constexpr int prioOemBase = 20;

constexpr Cc ccSuccess = 0x00;
constexpr Cc ccInvalidCommand = 0xC1;
constexpr Cc ccReqDataLenInvalid = 0xC7;
constexpr Cc ccCannotReturnNumberOfRequestedDataBytes = 0xCA;
constexpr Cc ccInsufficientPrivilege = 0xD4;
constexpr Cc ccUnspecifiedError = 0xFF;

template <typename... Ts>
using RspType = std::tuple<Cc, std::optional<std::tuple<Ts...>>>;

// Returned as a tuple holding std::nullopt, which converts to the
// RspType of any handler.
inline auto response(Cc cc)
{
    return std::make_tuple(cc, std::nullopt);
}

template <typename... Args>
auto response(Cc cc, Args&&... args)
{
    return std::make_tuple(
        cc, std::make_optional(std::make_tuple(std::forward<Args>(args)...)));
}

template <typename... Args>
auto responseSuccess(Args&&... args)
{
    return response(ccSuccess, std::forward<Args>(args)...);
}

inline auto responseInvalidCommand()
{
    return response(ccInvalidCommand);
}

inline auto responseReqDataLenInvalid()
{
    return response(ccReqDataLenInvalid);
}

inline auto responseUnspecifiedError()
{
    return response(ccUnspecifiedError);
}

// One request as the daemon hands it to a handler: the data bytes follow
// the command byte on the wire.
struct Request
{
    NetFn netFn = 0;
    uint8_t lun = 0;
    Cmd cmd = 0;
    Privilege privilege = Privilege::Admin;
    std::vector<uint8_t> data;
};

// The completion code and the data bytes that follow it.
struct Response
{
    Cc cc = ccSuccess;
    std::vector<uint8_t> data;

    bool operator==(const Response&) const = default;
};

} // namespace ipmi
