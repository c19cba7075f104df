/*
 * Converts between stream bytes and IPMI messages without touching a socket or keeping state
 * between calls. The caller passes its unread bytes to decodeRequest, drops `consumed` of them,
 * and hands toRequest's result to a handler. The decoded frame must survive that step, because
 * encodeReply takes the reply's NetFn, LUN and command from it.
 */
#include "dummy_frame.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace ipmid::dummy
{

Decoded decodeRequest(std::span<const uint8_t> buffer)
{
    Decoded decoded;
    if (buffer.size() < requestHeaderSize)
    {
        return decoded;
    }
    uint16_t dataLen = 0;
    std::memcpy(&dataLen, buffer.data() + 4, sizeof(dataLen));
    decoded.dataLen = dataLen;
    // Tested before the wait for data, so an oversized length is refused from the header alone
    // instead of being buffered.
    if (dataLen > maxRequestData)
    {
        decoded.status = DecodeStatus::tooLong;
        return decoded;
    }
    // With dataLen 3 a frame takes 19 bytes; at 18 the status stays incomplete and consumed 0.
    if (buffer.size() < requestHeaderSize + dataLen)
    {
        return decoded;
    }

    RequestFrame& frame = decoded.frame;
    frame.netFn = buffer[0];
    frame.lun = buffer[1];
    frame.cmd = buffer[2];
    frame.targetCmd = buffer[3];
    auto data = buffer.subspan(requestHeaderSize, dataLen);
    frame.data.assign(data.begin(), data.end());
    decoded.consumed = requestHeaderSize + dataLen;
    decoded.status =
        (frame.netFn == goodbyeNetFn && frame.cmd == goodbyeCmd && dataLen == 0)
            ? DecodeStatus::goodbye
            : DecodeStatus::request;
    return decoded;
}

std::vector<uint8_t> encodeReply(const RequestFrame& request,
                                 const ipmi::Response& response)
{
    ipmi::Cc cc = response.cc;
    std::span<const uint8_t> data = response.data;
    if (data.size() > maxReplyData)
    {
        cc = ipmi::ccCannotReturnNumberOfRequestedDataBytes;
        data = {};
    }

    // Zero fill covers header bytes 5 to 7 and 12 to 23, which are not set below.
    std::vector<uint8_t> out(replyHeaderSize + data.size(), 0);
    out[0] = static_cast<uint8_t>(request.netFn | 1);
    out[1] = request.cmd;
    out[2] = 0; // seq: the client does not match on it
    out[3] = request.lun;
    out[4] = cc;
    int32_t dataLen = static_cast<int32_t>(data.size());
    std::memcpy(out.data() + 8, &dataLen, sizeof(dataLen));
    std::copy(data.begin(), data.end(), out.begin() + replyHeaderSize);
    return out;
}

ipmi::Request toRequest(RequestFrame frame)
{
    ipmi::Request request;
    request.netFn = frame.netFn;
    request.lun = frame.lun;
    request.cmd = frame.cmd;
    // The socket is local: whoever can reach it is the administrator.
    request.privilege = ipmi::Privilege::Admin;
    request.data = std::move(frame.data);
    return request;
}

} // namespace ipmid::dummy
