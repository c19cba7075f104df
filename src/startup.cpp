#include "startup.hpp"

#include "after_reply.hpp"
#include "port_restore.hpp"
#include "raw_handler.hpp"
#include "restricted_mode_filter.hpp"
#include "tarvex_config.hpp"
#include "unconverted_port.hpp"

#include <ipmid/api.hpp>
#include <ipmid/oemrouter.hpp>
#include <phosphor-logging/lg2.hpp>

#include <cstdio>
#include <exception>
#include <functional>

namespace tarvex::ipmi
{

TarvexCmdHandler handler;

} // namespace tarvex::ipmi

void setupTarvexCmdControl()
{
    // The one line written to standard error: operators and tests match it.
    std::fprintf(stderr,
                 "Registering OEM:[%#08X], Cmd:[%#04X] for tarvex cmds\n",
                 static_cast<unsigned int>(tarvex::ipmi::oemIana),
                 static_cast<unsigned int>(tarvex::ipmi::oemCommand));

    // Binding only the address lets the registration run before the handler
    // object's own static initialisation.
    oem::mutableRouter()->registerHandler(
        tarvex::ipmi::oemIana, tarvex::ipmi::oemCommand,
        std::bind_front(tarvex::ipmi::routeOemRequest, &tarvex::ipmi::handler));
    tarvex::ipmi::installRestrictedModeFilter();
    tarvex::ipmi::installAfterReplyRunner();
    tarvex::ipmi::installUnconvertedPortJournal();
    tarvex::ipmi::installPortRestoreJournal();

    // This runs inside the host's dlopen: nothing may escape from here.
    try
    {
        register_tarvex_functions();
    }
    catch (const std::exception& e)
    {
        lg2::error("MCU commands not registered: {ERROR}", "ERROR", e.what());
    }
    catch (...)
    {
        lg2::error("MCU commands not registered: unknown error");
    }
}
