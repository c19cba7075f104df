#pragma once

#include <chrono>

namespace tarvex::ipmi
{

// How long work that must follow a request's answer waits on the host's
// event loop: the answer to a LAN session goes from ipmid over the bus to
// netipmid and out as a datagram, which takes milliseconds; the LAN units
// are stopped only after that, as systemd ends netipmid at once.
inline constexpr std::chrono::milliseconds afterReplyDelay{1000};

// Hands the service back-end's after-reply work to a timer on the host's
// io context, which the host runs between requests. A unit that does not
// stop is reported to the journal: the client was already answered.
void installAfterReplyRunner();

} // namespace tarvex::ipmi
