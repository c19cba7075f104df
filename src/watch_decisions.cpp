/*
 * Turns what the image watch learns from the bus and its timer into plain answers that depend on
 * the arguments alone.
 */
#include "watch_decisions.hpp"

#include <boost/asio/error.hpp>

#include <cstdint>

namespace tarvex::ipmi
{

bool isActivationInterface(std::string_view name)
{
    return name == activationInterface;
}

std::optional<std::string> soleService(const ObjectServices& services)
{
    if (services.size() != 1)
    {
        return std::nullopt;
    }
    return services.begin()->first;
}

ExpiryAction expiryAction(bool ownWatch, const boost::system::error_code& ec)
{
    // The cancelled timer of an earlier watch gives {false, false}, so its handler does nothing.
    const bool quiet = !ec || ec == boost::asio::error::operation_aborted;
    return ExpiryAction{ownWatch, !quiet};
}

std::string asyncWaitFailedLine(const boost::system::error_code& ec)
{
    return std::string("Async_wait failed") + ec.category().name() + ":" +
           std::to_string(ec.value());
}

std::chrono::nanoseconds watchLimit(int timeoutSeconds)
{
    constexpr int64_t nanosPerSecond = 1'000'000'000;
    // The product is formed in 64 bits: 3 seconds are already 3,000,000,000 nanoseconds, more than
    // a 32-bit int holds.
    return std::chrono::nanoseconds(static_cast<int64_t>(timeoutSeconds) *
                                    nanosPerSecond);
}

} // namespace tarvex::ipmi
