#pragma once

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/spawn.hpp>

#include <utility>

namespace tarvex::test
{

// Starts a coroutine on io that nobody waits for. Boost up to 1.79 starts
// it from spawn(io, fn) alone and has no completion token there; from 1.80
// spawn takes one, and since 1.86 the default token is `deferred`, which
// never starts the coroutine: `detached` is given wherever it is taken.
template <typename Function>
void spawnDetached(boost::asio::io_context& io, Function&& function)
{
    if constexpr (requires {
                      boost::asio::spawn(io, std::forward<Function>(function),
                                         boost::asio::detached);
                  })
    {
        boost::asio::spawn(io, std::forward<Function>(function),
                           boost::asio::detached);
    }
    else
    {
        boost::asio::spawn(io, std::forward<Function>(function));
    }
}

} // namespace tarvex::test
