#pragma once

namespace tarvex::ipmi
{

// Hands the service back-end's deferred stops to the host's io context
// (AfterReplyStops), which runs them between requests without blocking
// it. A unit that does not stop is reported to the journal: the client
// was already answered.
void installAfterReplyRunner();

} // namespace tarvex::ipmi
