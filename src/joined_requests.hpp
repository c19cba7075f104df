#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace tarvex::ipmi
{

// Lets a request that repeats one still under way share its answer instead
// of running again: over the LAN, ipmitool resends a request it has had no
// answer to within 1 s, and each resend reaches the daemon as a request of
// its own, though its requester takes only the first answer. The first
// request of a key runs; one of the same key arriving meanwhile waits on
// its coroutine for that answer, for at most its patience. Used from the
// io context's one thread only.
template <typename Key, typename Answer>
class JoinedRequests
{
  public:
    JoinedRequests() = default;
    JoinedRequests(const JoinedRequests&) = delete;
    JoinedRequests& operator=(const JoinedRequests&) = delete;

    // Runs `work` (returning an Answer) unless a request of `key` is
    // under way; then its answer, or `fallback` when that ends without one
    // (it threw) or `patience` passes first.
    template <typename Work>
    Answer run(const Key& key, boost::asio::io_context& io,
               boost::asio::yield_context yield,
               std::chrono::steady_clock::duration patience,
               const Answer& fallback, Work&& work)
    {
        auto found = underWay.find(key);
        if (found != underWay.end())
        {
            return follow(found->second, io, yield, patience, fallback);
        }
        auto shared = std::make_shared<Shared>();
        underWay.emplace(key, shared);
        // Every way out, a throw included, ends the key's run and wakes
        // those that wait for it.
        struct Finish
        {
            JoinedRequests& requests;
            const Key& key;
            Shared& shared;
            ~Finish()
            {
                requests.underWay.erase(key);
                for (auto* timer : shared.followers)
                {
                    timer->cancel();
                }
            }
        } finish{*this, key, *shared};
        shared->answer = work();
        return *shared->answer;
    }

    bool underWayFor(const Key& key) const
    {
        return underWay.contains(key);
    }

  private:
    struct Shared
    {
        std::optional<Answer> answer;
        // Each on its waiting coroutine's stack, which takes it out again
        // on every way out.
        std::vector<boost::asio::steady_timer*> followers;
    };

    // Holds its own reference: the run's entry goes when the run ends.
    static Answer follow(std::shared_ptr<Shared> shared,
                         boost::asio::io_context& io,
                         boost::asio::yield_context yield,
                         std::chrono::steady_clock::duration patience,
                         const Answer& fallback)
    {
        boost::asio::steady_timer timer(io, patience);
        shared->followers.push_back(&timer);
        boost::system::error_code ec;
        try
        {
            timer.async_wait(yield[ec]);
        }
        catch (...)
        {
            std::erase(shared->followers, &timer);
            throw;
        }
        std::erase(shared->followers, &timer);
        return shared->answer ? *shared->answer : fallback;
    }

    std::map<Key, std::shared_ptr<Shared>> underWay;
};

} // namespace tarvex::ipmi
