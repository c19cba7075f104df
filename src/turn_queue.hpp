#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <memory>
#include <optional>

namespace tarvex::ipmi
{

// Lets coroutines on one io context take turns at a sequence of steps that
// must not interleave, in the order they asked. A coroutine that has to
// wait is suspended, so the io context's thread serves everything else
// meanwhile. Used from that one thread only.
class TurnQueue
{
  public:
    // Held while it is one's turn; the next in line goes on when it ends.
    class Turn
    {
      public:
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        Turn(Turn&& other) noexcept : queue(other.queue)
        {
            other.queue = nullptr;
        }
        Turn& operator=(Turn&&) = delete;
        ~Turn()
        {
            if (queue != nullptr)
            {
                queue->passOn();
            }
        }

      private:
        friend class TurnQueue;
        explicit Turn(TurnQueue* queue) : queue(queue)
        {}
        TurnQueue* queue;
    };

    TurnQueue() = default;
    TurnQueue(const TurnQueue&) = delete;
    TurnQueue& operator=(const TurnQueue&) = delete;

    // Returns once every turn asked for earlier has ended, waiting on the
    // coroutine of `yield` (whose io context is `io`) until then.
    Turn take(boost::asio::io_context& io, boost::asio::yield_context yield);

    // The turn at once, or nothing when one is held or waited for: for a
    // caller that cannot wait without holding the thread.
    std::optional<Turn> tryTake();

    bool busy() const
    {
        return held;
    }

  private:
    void passOn();

    bool held = false;
    // The timers the waiting coroutines are suspended on, first in line
    // first; cancelling one wakes its coroutine.
    std::deque<std::shared_ptr<boost::asio::steady_timer>> waiting;
};

} // namespace tarvex::ipmi
