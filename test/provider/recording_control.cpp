// A link-time stand-in for the back-end operations (it takes the place of
// src/cmd_control.cpp, the forwarders): records each call with
// its arguments (and the values the caller preset in the outputs) and
// answers what the test configured.
#include "recording_control.hpp"

#include "cmd_control.hpp"

#include <sstream>

namespace tarvex::ipmi
{

namespace test
{

// A function-local static is built on first use, so there is no initialisation order to worry
// about, and the tests and the stub methods share one object. Nothing here resets it: recorded
// calls and configured answers carry over until a test clears them.
RecordingBackend& backend()
{
    static RecordingBackend instance;
    return instance;
}

} // namespace test

namespace
{

// Formats one call as name(arg1,arg2) and appends it to the shared list, so order in the list is
// call order. Strings are neither quoted nor escaped and a bool prints as 0 or 1:
// setPowerThdProperty(500, "Max") becomes "setPowerThdProperty(500,Max)".
template <typename... Args>
void record(const char* operation, const Args&... args)
{
    std::ostringstream text;
    text << operation << '(';
    // Empty before the first argument and a comma from then on; the fold changes it after each
    // argument is written.
    const char* separator = "";
    ((text << separator << args, separator = ","), ...);
    text << ')';
    test::backend().calls.push_back(text.str());
}

// An ostream prints a uint8_t as a character, so 5 would appear as a control byte; widened to
// unsigned int it prints as "5".
unsigned int asNumber(uint8_t byte)
{
    return byte;
}

bool writing()
{
    return test::backend().writeOutputs;
}

} // namespace

unsigned char TarvexCmdControl::setPowerThdProperty(uint16_t value,
                                                    const std::string& property)
{
    record("setPowerThdProperty", value, property);
    return test::backend().result;
}

unsigned char TarvexCmdControl::getPowerThdProperty(uint16_t* value,
                                                    const std::string& property)
{
    // The preset is recorded before the answer overwrites it, so the caller must pass a valid
    // pointer to an initialised value.
    record("getPowerThdProperty", *value, property);
    if (writing())
    {
        *value = test::backend().value16;
    }
    return test::backend().result;
}

unsigned char TarvexCmdControl::getPower(uint16_t* power,
                                         const std::string& property)
{
    record("getPower", *power, property);
    if (writing())
    {
        *power = test::backend().value16;
    }
    return test::backend().result;
}

unsigned char TarvexCmdControl::setFactoryReset(uint8_t selector)
{
    record("setFactoryReset", asNumber(selector));
    return test::backend().result;
}

unsigned char TarvexCmdControl::updateFirmware(const std::string& serverAddress,
                                               const std::string& fileName)
{
    std::string printable;
    // A std::string may hold NUL bytes. Each is spelled as a backslash and a zero, so "a", NUL,
    // "b" is recorded as four visible characters and a test can compare it with an ordinary
    // literal.
    for (const char c : fileName)
    {
        printable += (c == '\0') ? std::string("\\0") : std::string(1, c);
    }
    record("updateFirmware", serverAddress, printable);
    return test::backend().result;
}

unsigned char TarvexCmdControl::getProtocolState(ProtocolType type, bool* state,
                                                 uint16_t* port)
{
    // Both presets have to be read here, ahead of the writes below. The result code plays no part
    // in whether those writes happen.
    record("getProtocolState", asNumber(static_cast<uint8_t>(type)), *state,
           *port);
    if (writing())
    {
        *state = test::backend().state;
        *port = test::backend().value16;
    }
    return test::backend().result;
}

unsigned char TarvexCmdControl::setProtocolState(ProtocolType type, bool enable)
{
    record("setProtocolState", asNumber(static_cast<uint8_t>(type)), enable);
    return test::backend().result;
}

unsigned char TarvexCmdControl::setProtocolPort(ProtocolType type,
                                                uint16_t port)
{
    record("setProtocolPort", asNumber(static_cast<uint8_t>(type)), port);
    return test::backend().result;
}

unsigned char TarvexCmdControl::getUserPasswordComplexity(uint8_t* complexity,
                                                          uint8_t* minLength)
{
    record("getUserPasswordComplexity", asNumber(*complexity),
           asNumber(*minLength));
    if (writing())
    {
        *complexity = test::backend().complexity;
        *minLength = test::backend().minLength;
    }
    return test::backend().result;
}

unsigned char TarvexCmdControl::setUserPasswordComplexity(uint8_t complexity,
                                                          uint8_t minLength)
{
    record("setUserPasswordComplexity", asNumber(complexity),
           asNumber(minLength));
    return test::backend().result;
}

} // namespace tarvex::ipmi
