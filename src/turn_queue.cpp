#include "turn_queue.hpp"

#include <algorithm>
#include <system_error>

namespace tarvex::ipmi
{

std::optional<TurnQueue::Turn>
    TurnQueue::take(boost::asio::io_context& io,
                    boost::asio::yield_context yield,
                    std::chrono::steady_clock::duration patience)
{
    if (!held)
    {
        held = true;
        return Turn(this);
    }
    if (waiting.size() >= maxWaiting)
    {
        return std::nullopt;
    }
    Waiter waiter(io);
    waiter.timer.expires_after(patience);
    waiting.push_back(&waiter);
    boost::system::error_code ec;
    try
    {
        // Ends when passOn cancels the timer or when patience runs out.
        waiter.timer.async_wait(yield[ec]);
    }
    catch (...)
    {
        // A coroutine unwound while it waited (the daemon going down)
        // leaves the line; a turn already given to it is passed on.
        leave(waiter);
        throw;
    }
    if (!waiter.granted)
    {
        leave(waiter);
        return std::nullopt;
    }
    return Turn(this);
}

std::optional<TurnQueue::Turn> TurnQueue::tryTake()
{
    if (held)
    {
        return std::nullopt;
    }
    held = true;
    return Turn(this);
}

void TurnQueue::passOn()
{
    if (waiting.empty())
    {
        held = false;
        return;
    }
    // The turn goes straight to the first in line, so no later caller can
    // take it in between.
    auto* next = waiting.front();
    waiting.erase(waiting.begin());
    next->granted = true;
    next->timer.cancel();
}

void TurnQueue::leave(Waiter& waiter)
{
    if (waiter.granted)
    {
        passOn();
        return;
    }
    std::erase(waiting, &waiter);
}

} // namespace tarvex::ipmi
