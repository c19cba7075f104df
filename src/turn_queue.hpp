#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

namespace tarvex::ipmi
{

// Lets coroutines on one io context take turns at a sequence of steps that
// must not interleave, in the order they asked. A coroutine that has to
// wait is suspended, so the io context's thread serves everything else
// meanwhile. The line is bounded: a caller finding it full gets no turn at
// once, and one that has waited out its patience leaves it without one.
// Used from that one thread only.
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

    // At most `maxWaiting` callers wait behind the one whose turn it is.
    explicit TurnQueue(std::size_t maxWaiting) : maxWaiting(maxWaiting)
    {}
    TurnQueue(const TurnQueue&) = delete;
    TurnQueue& operator=(const TurnQueue&) = delete;

    // Returns once every turn asked for earlier has ended, waiting on the
    // coroutine of `yield` (whose io context is `io`) until then. Nothing
    // at once when the line is full, and nothing once `patience` has passed
    // without the turn coming.
    std::optional<Turn> take(boost::asio::io_context& io,
                             boost::asio::yield_context yield,
                             std::chrono::steady_clock::duration patience);

    // The turn at once, or nothing when one is held or waited for: for a
    // caller that cannot wait without holding the thread.
    std::optional<Turn> tryTake();

    bool busy() const
    {
        return held;
    }

    std::size_t waitingCount() const
    {
        return waiting.size();
    }

  private:
    // A waiting coroutine is suspended on its timer, which expires when its
    // patience ends; passOn marks it granted and cancels the timer. The
    // mark decides, so a timer that expired just as the turn came still
    // takes it.
    struct Waiter
    {
        explicit Waiter(boost::asio::io_context& io) : timer(io)
        {}
        boost::asio::steady_timer timer;
        bool granted = false;
    };

    void passOn();
    void leave(Waiter& waiter);

    std::size_t maxWaiting;
    bool held = false;
    // First in line first.
    // Each on its waiting coroutine's stack, which takes it out of the line
    // on every way out (passOn already has, for one given the turn).
    std::vector<Waiter*> waiting;
};

} // namespace tarvex::ipmi
