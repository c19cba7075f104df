#pragma once

#include "cmd_control.hpp"
#include "completion_code.hpp"
#include "protocol_type.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tarvex::ipmi
{

// The OEM command's sub-command codes, the first byte after the IANA bytes.
enum class SubCommand : uint8_t
{
    setPowerThreshold = 0x00,
    getPowerThreshold = 0x01,
    getPower = 0x02,
    setDevFactoryReset = 0x03,
    firmWareUpdate = 0x04,
    getProtocolState = 0x05,
    setProtocolState = 0x06,
    setProtocolPort = 0x07,
    setPasswordComplexity = 0x08,
    getPasswordComplexity = 0x09,
};

// Decodes the request bytes of each sub-command, calls its back-end
// operation and encodes the response bytes. `req` starts at the
// sub-command byte; `len` holds the request length on entry and the
// response length on return: 0 for a refused request, whose answer is its
// completion code alone.
class TarvexCmdHandler
{
  public:
    TarvexCmdHandler();

    unsigned char setPowerThreshold(const unsigned char* req,
                                    unsigned char* rsp, unsigned int* len);
    unsigned char getPowerThreshold(const unsigned char* req,
                                    unsigned char* rsp, unsigned int* len);
    unsigned char getPower(const unsigned char* req, unsigned char* rsp,
                           unsigned int* len);
    unsigned char setDevFactoryReset(const unsigned char* req,
                                     unsigned char* rsp, unsigned int* len);
    unsigned char firmWareUpdate(const unsigned char* req, unsigned char* rsp,
                                 unsigned int* len);
    unsigned char getProtocolState(const unsigned char* req, unsigned char* rsp,
                                   unsigned int* len);
    unsigned char setProtocolState(const unsigned char* req, unsigned char* rsp,
                                   unsigned int* len);
    unsigned char setProtocolPort(const unsigned char* req, unsigned char* rsp,
                                  unsigned int* len);
    unsigned char setPasswordComplexity(const unsigned char* req,
                                        unsigned char* rsp, unsigned int* len);
    unsigned char getPasswordComplexity(const unsigned char* req,
                                        unsigned char* rsp, unsigned int* len);

  private:
    std::unique_ptr<TarvexCmdControl> control;
};

// The OEM router's entry point: picks the sub-command's method by request
// byte 0. The command number is always the one registered and is not used.
unsigned char rawCmdsControl(TarvexCmdHandler* handler, unsigned char cmd,
                             const unsigned char* req, unsigned char* rsp,
                             unsigned int* len);

// The reply buffer the host hands every OEM handler.
inline constexpr std::size_t hostReplyBufferSize = 64 * 1024;

// The OEM router's view of rawCmdsControl: the host hands the length as a
// std::size_t, the handler's methods keep their unsigned int. A length that
// unsigned int cannot hold is passed on as its largest value (longer than
// any sub-command's layout either way). The length handed back never
// exceeds the host's reply buffer.
unsigned char routeOemRequest(TarvexCmdHandler* handler, unsigned char cmd,
                              const unsigned char* req, unsigned char* rsp,
                              std::size_t* len);

// The server address text of a firmware-update request: four octets in
// dotted decimal, most significant first.
std::string dottedQuad(const unsigned char* octets);

} // namespace tarvex::ipmi
