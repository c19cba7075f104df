#pragma once

#include <ipmid/message.hpp>
#include <ipmid/types.hpp>
#include <phosphor-logging/lg2.hpp>

#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace ipmi
{

// Text of a NetFn or command byte for the logs: lower-case hex, no prefix.
inline std::string hexText(uint8_t value)
{
    char buf[4];
    std::snprintf(buf, sizeof(buf), "%x", static_cast<unsigned>(value));
    return buf;
}

// What the handler table holds for one (NetFn, command).
class HandlerBase
{
  public:
    HandlerBase() = default;
    HandlerBase(const HandlerBase&) = delete;
    HandlerBase& operator=(const HandlerBase&) = delete;
    virtual ~HandlerBase() = default;

    // Runs the handler; an exception that escapes it is logged here and
    // answered 0xFF, so one faulty command never takes the daemon down.
    Response call(const Request& request)
    {
        try
        {
            return execute(request);
        }
        catch (const std::exception& e)
        {
            lg2::error("Handler failed to catch exception", "EXCEPTION",
                       e.what(), "NETFN", hexText(request.netFn), "CMD",
                       hexText(request.cmd));
            return {ccUnspecifiedError, {}};
        }
    }

  protected:
    virtual Response execute(const Request& request) = 0;
};

namespace details
{

template <typename T>
struct FunctionTraits : FunctionTraits<decltype(&T::operator())>
{};

template <typename R, typename... Args>
struct FunctionTraits<R(Args...)>
{
    using Result = R;
    using Params = std::tuple<std::remove_cvref_t<Args>...>;
};

template <typename R, typename... Args>
struct FunctionTraits<R (*)(Args...)> : FunctionTraits<R(Args...)>
{};

template <typename C, typename R, typename... Args>
struct FunctionTraits<R (C::*)(Args...)> : FunctionTraits<R(Args...)>
{};

template <typename C, typename R, typename... Args>
struct FunctionTraits<R (C::*)(Args...) const> : FunctionTraits<R(Args...)>
{};

template <typename T>
struct IsRspType : std::false_type
{};

template <typename... Ts>
struct IsRspType<RspType<Ts...>> : std::true_type
{};

} // namespace details

// Wraps a plain function: the signature decides how many request bytes
// it takes and how they are decoded, so the function holds only logic.
template <typename Handler>
class IpmiHandler : public HandlerBase
{
  public:
    explicit IpmiHandler(Handler handler) : handler(std::move(handler))
    {}

  protected:
    Response execute(const Request& request) override
    {
        using Traits = details::FunctionTraits<std::remove_cvref_t<Handler>>;
        using Result = typename Traits::Result;
        static_assert(details::IsRspType<Result>::value,
                      "an IPMI handler returns ipmi::RspType<...>");

        typename Traits::Params params{};
        if (!message::unpackRequest(request.data, params))
        {
            return {ccReqDataLenInvalid, {}};
        }
        Result result = std::apply(handler, params);

        Response response;
        response.cc = std::get<0>(result);
        const auto& fields = std::get<1>(result);
        if (fields)
        {
            message::packResponse(response.data, *fields);
        }
        return response;
    }

  private:
    Handler handler;
};

template <typename Handler>
std::shared_ptr<HandlerBase> makeHandler(Handler&& handler)
{
    return std::make_shared<IpmiHandler<std::decay_t<Handler>>>(
        std::forward<Handler>(handler));
}

namespace impl
{

// Adds the handler to the daemon's table; false when a registration at a
// higher priority already holds (netFn, cmd).
bool registerHandler(int prio, NetFn netFn, Cmd cmd, Privilege priv,
                     std::shared_ptr<HandlerBase> handler);

} // namespace impl

template <typename Handler>
bool registerHandler(int prio, NetFn netFn, Cmd cmd, Privilege priv,
                     Handler&& handler)
{
    return impl::registerHandler(prio, netFn, cmd, priv,
                                 makeHandler(std::forward<Handler>(handler)));
}

} // namespace ipmi
