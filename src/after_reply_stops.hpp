#pragma once

#include "service_control.hpp"
#include "systemctl.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvex::ipmi
{

// How long the deferred stops wait on the host's event loop: the answer to
// a LAN session goes from ipmid over the bus to netipmid and out as a
// datagram, which takes milliseconds; the LAN units are stopped only after
// that, as systemd ends netipmid at once.
inline constexpr std::chrono::milliseconds afterReplyDelay{1000};

// Runs the deferred stops on an io context without ever blocking it: each
// stop is a child process (ChildProcess) whose exit the io context
// watches, one unit after the other in the order handed over, all of them
// within one time limit that starts when the first one does. A stop not
// done by then is ended with its group; it and the units not yet stopped
// are reported. Handlers hold the object weakly: once it is destroyed, a
// handler still queued does nothing, and a run still going is ended.
class AfterReplyStops :
    public DeferredStops,
    public std::enable_shared_from_this<AfterReplyStops>
{
  public:
    // Called once for each unit that did not stop (its stop failed, was
    // ended for its time, or was not run by then).
    using Report = std::function<void(const std::string& unit)>;

    static std::shared_ptr<AfterReplyStops>
        create(boost::asio::io_context& io, Report report,
               std::chrono::milliseconds delay = afterReplyDelay,
               Deadline::Clock::duration limit = systemctlTimeLimit);

    AfterReplyStops(const AfterReplyStops&) = delete;
    AfterReplyStops& operator=(const AfterReplyStops&) = delete;
    ~AfterReplyStops() override = default;

    void stopLater(std::vector<std::string> units) override;
    void settle(const Deadline& deadline) override;

    bool idle() const override;

  private:
    AfterReplyStops(boost::asio::io_context& io, Report report,
                    std::chrono::milliseconds delay,
                    Deadline::Clock::duration limit);

    // The handler runs `step` on the object while it exists and nothing
    // has happened since the wait began that makes the wait stale. One
    // handler type for every wait, so the io context's wait machinery is
    // instantiated once.
    using Step = void (AfterReplyStops::*)();
    auto guarded(Step step);
    void begin();
    void startNext();
    void watchExit();
    void exited();
    void timedOut();
    void reportRest();
    void dropWatches();

    boost::asio::io_context& io;
    Report report;
    std::chrono::milliseconds delay;
    Deadline::Clock::duration limit;
    boost::asio::steady_timer delayTimer;
    boost::asio::steady_timer limitTimer;
    boost::asio::steady_timer pollTimer;
    std::optional<boost::asio::posix::stream_descriptor> exitWatch;
    // First to stop first.
    std::vector<std::string> pending;
    std::optional<Deadline> deadline;
    std::string currentUnit;
    ChildProcess current;
    // Raised whenever outstanding waits become stale.
    std::uint64_t epoch = 0;
};

} // namespace tarvex::ipmi
