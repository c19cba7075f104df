#include "oem_command.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>

namespace tarvex::ipmi
{

namespace
{

// Minimum request lengths, counting the sub-command byte.
constexpr unsigned int setThresholdLength = 3;
constexpr unsigned int factoryResetLength = 2;
// Counts the sub-command, byte 1 (which is not read), four address octets and the name length, so
// a request with an empty name just fits.
constexpr unsigned int firmwareUpdateLength = 7;
constexpr unsigned int protocolStateLength = 2;
constexpr unsigned int setProtocolStateLength = 3;
// Sub-command, protocol and the two port bytes.
constexpr unsigned int setProtocolPortLength = 4;
constexpr unsigned int setPasswordLength = 3;

// Offsets of a firmware-update request.
constexpr unsigned int serverAddressOffset = 2;
constexpr unsigned int nameLengthOffset = 6;
constexpr unsigned int nameOffset = 7;

// Low byte first: 0x34 0x12 gives 0x1234. The caller must have checked that both bytes arrived.
uint16_t readLe16(const unsigned char* bytes)
{
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

// The inverse of readLe16: 500 (0x01F4) goes out as 0xF4 0x01.
void writeLe16(unsigned char* bytes, uint16_t value)
{
    bytes[0] = static_cast<unsigned char>(value & 0xFF);
    bytes[1] = static_cast<unsigned char>(value >> 8);
}

// Converts any byte as it is; no value is refused at this layer.
ProtocolType protocolFromByte(unsigned char byte)
{
    return static_cast<ProtocolType>(byte);
}

// A refused request answers its completion code alone: the host sends as
// many bytes of its reply buffer as the length says, so one left at the
// request's length would echo that many zeroes.
unsigned char refused(unsigned int* len, unsigned char cc = ccInvalidCommand)
{
    *len = 0;
    return cc;
}

} // namespace

std::string dottedQuad(const unsigned char* octets)
{
    std::array<char, sizeof("255.255.255.255")> text{};
    std::snprintf(text.data(), text.size(), "%u.%u.%u.%u", octets[0], octets[1],
                  octets[2], octets[3]);
    return text.data();
}

TarvexCmdHandler::TarvexCmdHandler() :
    control(std::make_unique<TarvexCmdControl>())
{}

unsigned char TarvexCmdHandler::setPowerThreshold(const unsigned char* req,
                                                  unsigned char*,
                                                  unsigned int* len)
{
    if (*len < setThresholdLength)
    {
        return refused(len);
    }
    const unsigned char cc =
        control->setPowerThdProperty(readLe16(&req[1]), "PowerThd");
    *len = 0;
    return cc;
}

unsigned char TarvexCmdHandler::getPowerThreshold(const unsigned char*,
                                                  unsigned char* rsp,
                                                  unsigned int* len)
{
    uint16_t threshold = 0;
    const unsigned char cc =
        control->getPowerThdProperty(&threshold, "PowerThd");
    if (cc != ccSuccess)
    {
        return refused(len, cc);
    }
    writeLe16(rsp, threshold);
    *len = 2;
    return ccSuccess;
}

unsigned char TarvexCmdHandler::getPower(const unsigned char*,
                                         unsigned char* rsp, unsigned int* len)
{
    uint16_t power = 0;
    const unsigned char cc = control->getPower(&power, "Value");
    if (cc != ccSuccess)
    {
        return refused(len, cc);
    }
    writeLe16(rsp, power);
    *len = 2;
    return ccSuccess;
}

unsigned char TarvexCmdHandler::setDevFactoryReset(const unsigned char* req,
                                                   unsigned char*,
                                                   unsigned int* len)
{
    if (*len < factoryResetLength)
    {
        return refused(len);
    }
    const unsigned char cc = control->setFactoryReset(req[1]);
    *len = 0;
    return cc;
}

unsigned char TarvexCmdHandler::firmWareUpdate(const unsigned char* req,
                                               unsigned char* rsp,
                                               unsigned int* len)
{
    if (*len < firmwareUpdateLength)
    {
        return refused(len);
    }
    // A name length that announces more bytes than arrived is refused like
    // every other short request: nothing is read past the request.
    const unsigned int nameLength = req[nameLengthOffset];
    if (*len - nameOffset < nameLength)
    {
        return refused(len);
    }
    const std::string serverAddress = dottedQuad(&req[serverAddressOffset]);
    const std::string fileName(reinterpret_cast<const char*>(&req[nameOffset]),
                               nameLength);
    const unsigned char cc = control->updateFirmware(serverAddress, fileName);
    rsp[0] = 0x00;
    rsp[1] = 0x00;
    *len = 2;
    return cc;
}

unsigned char TarvexCmdHandler::getProtocolState(const unsigned char* req,
                                                 unsigned char* rsp,
                                                 unsigned int* len)
{
    if (*len < protocolStateLength)
    {
        return refused(len);
    }
    bool state = false;
    uint16_t port = 0;
    const unsigned char cc =
        control->getProtocolState(protocolFromByte(req[1]), &state, &port);
    rsp[0] = state ? 1 : 0;
    writeLe16(&rsp[1], port);
    *len = 3;
    return cc;
}

unsigned char TarvexCmdHandler::setProtocolState(const unsigned char* req,
                                                 unsigned char* rsp,
                                                 unsigned int* len)
{
    if (*len < setProtocolStateLength)
    {
        return refused(len);
    }
    const unsigned char cc =
        control->setProtocolState(protocolFromByte(req[1]), req[2] != 0);
    rsp[0] = cc;
    *len = 1;
    return cc;
}

unsigned char TarvexCmdHandler::setProtocolPort(const unsigned char* req,
                                                unsigned char* rsp,
                                                unsigned int* len)
{
    if (*len < setProtocolPortLength)
    {
        return refused(len);
    }
    const unsigned char cc =
        control->setProtocolPort(protocolFromByte(req[1]), readLe16(&req[2]));
    rsp[0] = cc;
    *len = 1;
    return cc;
}

unsigned char TarvexCmdHandler::setPasswordComplexity(const unsigned char* req,
                                                      unsigned char*,
                                                      unsigned int* len)
{
    if (*len < setPasswordLength)
    {
        return refused(len);
    }
    const unsigned char cc = control->setUserPasswordComplexity(req[1], req[2]);
    *len = 0;
    return cc;
}

unsigned char TarvexCmdHandler::getPasswordComplexity(const unsigned char*,
                                                      unsigned char* rsp,
                                                      unsigned int* len)
{
    uint8_t complexity = 0;
    uint8_t minLength = 0;
    const unsigned char cc =
        control->getUserPasswordComplexity(&complexity, &minLength);
    if (cc != ccSuccess)
    {
        return refused(len, cc);
    }
    rsp[0] = complexity;
    rsp[1] = minLength;
    *len = 2;
    return ccSuccess;
}

unsigned char rawCmdsControl(TarvexCmdHandler* handler, unsigned char,
                             const unsigned char* req, unsigned char* rsp,
                             unsigned int* len)
{
    if (*len == 0)
    {
        return refused(len);
    }
    switch (static_cast<SubCommand>(req[0]))
    {
        case SubCommand::setPowerThreshold:
            return handler->setPowerThreshold(req, rsp, len);
        case SubCommand::getPowerThreshold:
            return handler->getPowerThreshold(req, rsp, len);
        case SubCommand::getPower:
            return handler->getPower(req, rsp, len);
        case SubCommand::setDevFactoryReset:
            return handler->setDevFactoryReset(req, rsp, len);
        case SubCommand::firmWareUpdate:
            return handler->firmWareUpdate(req, rsp, len);
        case SubCommand::getProtocolState:
            return handler->getProtocolState(req, rsp, len);
        case SubCommand::setProtocolState:
            return handler->setProtocolState(req, rsp, len);
        case SubCommand::setProtocolPort:
            return handler->setProtocolPort(req, rsp, len);
        case SubCommand::setPasswordComplexity:
            return handler->setPasswordComplexity(req, rsp, len);
        case SubCommand::getPasswordComplexity:
            return handler->getPasswordComplexity(req, rsp, len);
    }
    return refused(len);
}

unsigned char routeOemRequest(TarvexCmdHandler* handler, unsigned char cmd,
                              const unsigned char* req, unsigned char* rsp,
                              std::size_t* len)
{
    // Without the clamp, where std::size_t is 64 bits wide, a length of 0x100000001 would be cut
    // down to 1.
    unsigned int length = static_cast<unsigned int>(
        std::min<std::size_t>(*len, std::numeric_limits<unsigned int>::max()));
    // The methods work on this local copy. One that refuses leaves it unchanged, so the cap below
    // matters: a refused request of 70000 bytes hands back 65536.
    unsigned char cc = rawCmdsControl(handler, cmd, req, rsp, &length);
    *len = std::min<std::size_t>(length, hostReplyBufferSize);
    return cc;
}

} // namespace tarvex::ipmi
