#pragma once

#include <ipmid/types.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// Framing of ipmitool's "dummy" interface: a unix stream socket carrying
// fixed headers in the client's native byte order.
namespace ipmid::dummy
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

struct RequestFrame
{
    uint8_t netFn = 0;
    uint8_t lun = 0;
    uint8_t cmd = 0;
    uint8_t targetCmd = 0;
    std::vector<uint8_t> data;
};

enum class DecodeStatus
{
    incomplete, // not a whole frame yet: read more
    request,    // one request in frame
    goodbye,    // the client is closing: no reply
    tooLong,    // data_len above maxRequestData: drop the client
};

struct Decoded
{
    DecodeStatus status = DecodeStatus::incomplete;
    // Bytes of the buffer the frame took (0 unless request or goodbye).
    size_t consumed = 0;
    // The data_len of the header, when one was read.
    size_t dataLen = 0;
    RequestFrame frame;
};

// Looks at the start of what a client sent so far.
Decoded decodeRequest(std::span<const uint8_t> buffer);

// The reply to one request, header and data in one piece. Data beyond the
// client's buffer is refused with 0xCA rather than cut short.
std::vector<uint8_t> encodeReply(const RequestFrame& request,
                                 const ipmi::Response& response);

ipmi::Request toRequest(RequestFrame frame);

} // namespace ipmid::dummy
