#include "turn_queue.hpp"

#include <algorithm>
#include <system_error>

namespace tarvex::ipmi
{

TurnQueue::Turn TurnQueue::take(boost::asio::io_context& io,
                                boost::asio::yield_context yield)
{
    if (!held)
    {
        held = true;
        return Turn(this);
    }
    auto timer = std::make_shared<boost::asio::steady_timer>(
        io, boost::asio::steady_timer::time_point::max());
    waiting.push_back(timer);
    boost::system::error_code ec;
    try
    {
        // Ends when passOn cancels the timer; the turn is then ours.
        timer->async_wait(yield[ec]);
    }
    catch (...)
    {
        // A coroutine unwound while it waited (the daemon going down)
        // leaves the line.
        std::erase(waiting, timer);
        throw;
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
    auto next = waiting.front();
    waiting.pop_front();
    next->cancel();
}

} // namespace tarvex::ipmi
