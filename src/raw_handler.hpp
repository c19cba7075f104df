#pragma once

// Sets up the MCU subsystem: the MCU response object and the four MCU
// status commands. Called once, as the last step of loading; an error
// leaves it as an exception and no MCU command is registered.
void register_tarvex_functions();
