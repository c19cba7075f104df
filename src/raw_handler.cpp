#include "raw_handler.hpp"

void register_tarvex_functions()
{
    // The MCU response object and the MCU status commands are not part of
    // this build yet: loading registers the OEM command only.
}
