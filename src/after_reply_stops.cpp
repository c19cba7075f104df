#include "after_reply_stops.hpp"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <utility>

namespace tarvex::ipmi
{

namespace
{

// Where the kernel has no exit descriptor, how often a run is looked at.
constexpr std::chrono::milliseconds exitPollInterval{10};

} // namespace

std::shared_ptr<AfterReplyStops>
    AfterReplyStops::create(boost::asio::io_context& io, Report report,
                            std::chrono::milliseconds delay,
                            Deadline::Clock::duration limit)
{
    return std::shared_ptr<AfterReplyStops>(
        new AfterReplyStops(io, std::move(report), delay, limit));
}

AfterReplyStops::AfterReplyStops(boost::asio::io_context& io, Report report,
                                 std::chrono::milliseconds delay,
                                 Deadline::Clock::duration limit) :
    io(io),
    report(std::move(report)), delay(delay), limit(limit), delayTimer(io),
    limitTimer(io), pollTimer(io)
{}

auto AfterReplyStops::guarded(Step step)
{
    return [weak = weak_from_this(), at = epoch,
            step](const boost::system::error_code& ec) {
        auto self = weak.lock();
        if (ec || !self || self->epoch != at)
        {
            return;
        }
        try
        {
            ((*self).*step)();
        }
        catch (const std::exception&)
        {
            // Nothing may escape into the host's event loop; what was not
            // stopped is reported.
            self->current.end();
            self->dropWatches();
            self->reportRest();
        }
    };
}

void AfterReplyStops::stopLater(std::vector<std::string> units)
{
    delayTimer.cancel();
    pending = std::move(units);
    if (current)
    {
        // A run of earlier stops goes on (no settle came first); these
        // follow it.
        return;
    }
    ++epoch;
    deadline.reset();
    delayTimer.expires_after(delay);
    delayTimer.async_wait(guarded(&AfterReplyStops::begin));
}

void AfterReplyStops::settle(const Deadline& requestDeadline)
{
    ++epoch;
    delayTimer.cancel();
    pending.clear();
    if (!current)
    {
        dropWatches();
        deadline.reset();
        return;
    }
    // The stop under way is waited for: the service manager may already
    // hold its job, which would undo what the next switch finds.
    auto until =
        deadline ? std::min(requestDeadline.remaining(), deadline->remaining())
                 : requestDeadline.remaining();
    auto status = current.waitUntil(Deadline::after(until));
    if (!status)
    {
        current.end();
    }
    dropWatches();
    if (!status || !runSucceeded(runResultOf(*status)))
    {
        report(currentUnit);
    }
    deadline.reset();
}

bool AfterReplyStops::idle() const
{
    return !current && pending.empty();
}

void AfterReplyStops::begin()
{
    deadline = Deadline::after(limit);
    limitTimer.expires_after(limit);
    startNext();
}

void AfterReplyStops::startNext()
{
    while (!pending.empty())
    {
        if (deadline->passed())
        {
            reportRest();
            return;
        }
        currentUnit = std::move(pending.front());
        pending.erase(pending.begin());
        current = ChildProcess::start(stopCommand(currentUnit));
        if (current)
        {
            ++epoch;
            watchExit();
            limitTimer.async_wait(guarded(&AfterReplyStops::timedOut));
            return;
        }
        report(currentUnit);
    }
    dropWatches();
    deadline.reset();
}

void AfterReplyStops::watchExit()
{
    if (!exitWatch && current.exitDescriptor() >= 0)
    {
        int fd = ::dup(current.exitDescriptor());
        if (fd >= 0)
        {
            exitWatch.emplace(io, fd);
        }
    }
    if (exitWatch)
    {
        exitWatch->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                              guarded(&AfterReplyStops::exited));
        return;
    }
    pollTimer.expires_after(exitPollInterval);
    pollTimer.async_wait(guarded(&AfterReplyStops::exited));
}

void AfterReplyStops::exited()
{
    auto status = current.reap();
    if (!status)
    {
        watchExit();
        return;
    }
    ++epoch;
    dropWatches();
    if (!runSucceeded(runResultOf(*status)))
    {
        report(currentUnit);
    }
    startNext();
}

void AfterReplyStops::timedOut()
{
    ++epoch;
    current.end();
    dropWatches();
    report(currentUnit);
    reportRest();
}

void AfterReplyStops::reportRest()
{
    auto rest = std::exchange(pending, {});
    for (const auto& unit : rest)
    {
        report(unit);
    }
    deadline.reset();
}

void AfterReplyStops::dropWatches()
{
    exitWatch.reset();
    pollTimer.cancel();
    if (!current)
    {
        limitTimer.cancel();
    }
}

} // namespace tarvex::ipmi
