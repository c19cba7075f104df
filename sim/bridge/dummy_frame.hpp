#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace bridge
{

// One IPMI request as the host daemon's execute method takes it.
struct Request
{
    uint8_t netFn = 0;
    uint8_t lun = 0;
    uint8_t cmd = 0;
    std::vector<uint8_t> data;

    bool operator==(const Request&) const = default;
};

// What execute returns: the response NetFn, LUN and command, the completion
// code and the response data.
struct Reply
{
    uint8_t netFn = 0;
    uint8_t lun = 0;
    uint8_t cmd = 0;
    uint8_t cc = 0;
    std::vector<uint8_t> data;

    bool operator==(const Reply&) const = default;
};

constexpr uint8_t ccUnspecifiedError = 0xFF;
constexpr uint8_t ccReqDataLenInvalid = 0xC7;
constexpr uint8_t ccCannotReturnNumberOfRequestedDataBytes = 0xCA;

// The bridge's own answer to a request the daemon never answered: the
// response NetFn, the request's LUN and command, no data.
Reply replyTo(const Request& request, uint8_t cc);

// Framing of ipmitool's "dummy" interface: a unix stream socket carrying
// fixed headers in the client's native byte order.
namespace dummy
{

constexpr size_t requestHeaderSize = 16;
constexpr size_t replyHeaderSize = 24;
// The client sends at most one IPMI message; anything near this is a
// broken or hostile peer, never a real request.
constexpr size_t maxRequestData = 4096;
// The client's reply buffer.
constexpr size_t maxReplyData = 1024;

constexpr uint8_t goodbyeNetFn = 0x3F;
constexpr uint8_t goodbyeCmd = 0xFF;

enum class DecodeStatus
{
    incomplete, // not a whole frame yet: read more
    request,    // one request in frame
    goodbye,    // the client is closing: no reply
    tooLong,    // data_len above maxRequestData: answer, then drop the client
};

struct Decoded
{
    DecodeStatus status = DecodeStatus::incomplete;
    // Bytes of the buffer the frame took (0 unless request or goodbye).
    size_t consumed = 0;
    // The data_len of the header, when one was read.
    size_t dataLen = 0;
    // NetFn, LUN and command once a header was read; data only with request.
    Request request;
};

// Looks at the start of what a client sent so far.
Decoded decodeRequest(std::span<const uint8_t> buffer);

// The reply frame, header and data in one piece. Data beyond the client's
// buffer is refused with 0xCA rather than cut short.
std::vector<uint8_t> encodeReply(const Reply& reply);

} // namespace dummy

} // namespace bridge
