/*
 * Turns the bytes a client sent into requests, and replies into frames, without keeping state.
 * decodeRequest reads the start of the buffer and reports one whole frame or asks for more; the
 * caller keeps the bytes, erases what was consumed and calls again. encodeReply is the way back,
 * for ipmid's replies and for those replyTo makes up.
 */
#include "dummy_frame.hpp"

#include <algorithm>
#include <cstring>

namespace bridge
{

Reply replyTo(const Request& request, uint8_t cc)
{
    // Setting the low bit makes the response NetFn: 0x06 becomes 0x07, and an odd value stays as
    // it is.
    return Reply{static_cast<uint8_t>(request.netFn | 1),
                 request.lun,
                 request.cmd,
                 cc,
                 {}};
}

namespace dummy
{

Decoded decodeRequest(std::span<const uint8_t> buffer)
{
    Decoded decoded;
    if (buffer.size() < requestHeaderSize)
    {
        return decoded;
    }
    Request& request = decoded.request;
    request.netFn = buffer[0];
    request.lun = buffer[1];
    request.cmd = buffer[2];
    // buffer[3] is target_cmd, which only ipmitool's bridging uses.
    uint16_t dataLen = 0;
    std::memcpy(&dataLen, buffer.data() + 4, sizeof(dataLen));
    decoded.dataLen = dataLen;
    if (dataLen > maxRequestData)
    {
        decoded.status = DecodeStatus::tooLong;
        return decoded;
    }
    // With data_len 3 a frame takes 19 bytes: at 18 this returns incomplete, and the next call
    // decodes again from the first byte.
    if (buffer.size() < requestHeaderSize + dataLen)
    {
        return decoded;
    }

    auto data = buffer.subspan(requestHeaderSize, dataLen);
    request.data.assign(data.begin(), data.end());
    decoded.consumed = requestHeaderSize + dataLen;
    decoded.status = (request.netFn == goodbyeNetFn &&
                      request.cmd == goodbyeCmd && dataLen == 0)
                         ? DecodeStatus::goodbye
                         : DecodeStatus::request;
    return decoded;
}

std::vector<uint8_t> encodeReply(const Reply& reply)
{
    uint8_t cc = reply.cc;
    std::span<const uint8_t> data = reply.data;
    if (data.size() > maxReplyData)
    {
        cc = ccCannotReturnNumberOfRequestedDataBytes;
        data = {};
    }

    // The zero fill covers bytes 5 to 7 and 12 to 23, which nothing below writes.
    std::vector<uint8_t> out(replyHeaderSize + data.size(), 0);
    out[0] = reply.netFn;
    out[1] = reply.cmd;
    out[2] = 0; // seq: the client does not match on it
    out[3] = reply.lun;
    out[4] = cc;
    int32_t dataLen = static_cast<int32_t>(data.size());
    std::memcpy(out.data() + 8, &dataLen, sizeof(dataLen));
    std::copy(data.begin(), data.end(), out.begin() + replyHeaderSize);
    return out;
}

} // namespace dummy

} // namespace bridge
