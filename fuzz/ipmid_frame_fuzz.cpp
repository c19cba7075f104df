// The host daemon's two ways in: the dummy socket's frame decoder, fed a
// client's byte stream the way the server loop consumes it, and the
// execute method's argument handling with any options. Checks the frame
// bookkeeping (what a frame consumed, its data length, the reply header)
// and that a request always carries a privilege the daemon knows.
#include "dummy_frame.hpp"
#include "execute_args.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace
{

namespace dummy = ipmid::dummy;
namespace execute = ipmid::execute;

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "ipmid_frame_fuzz: %s\n", what);
    std::abort();
}

void check(bool condition, const char* what)
{
    if (!condition)
    {
        fail(what);
    }
}

// A reply of `size` bytes of data to `frame`, checked field by field.
void checkReply(const dummy::RequestFrame& frame, uint8_t cc, size_t size)
{
    ipmi::Response response;
    response.cc = cc;
    response.data.assign(size, 0x5A);
    const auto out = dummy::encodeReply(frame, response);
    const bool fits = size <= dummy::maxReplyData;
    const size_t sent = fits ? size : 0;
    check(out.size() == dummy::replyHeaderSize + sent, "reply size");
    check(out[0] == (frame.netFn | 1), "reply netfn");
    check(out[1] == frame.cmd && out[3] == frame.lun, "reply cmd or lun");
    check(out[4] ==
              (fits ? cc : ipmi::ccCannotReturnNumberOfRequestedDataBytes),
          "reply completion code");
    int32_t dataLen = 0;
    std::memcpy(&dataLen, out.data() + 8, sizeof(dataLen));
    check(dataLen == static_cast<int32_t>(sent), "reply data_len");
}

// The server loop: frames one after another until more bytes are needed.
void decodeStream(std::span<const uint8_t> stream)
{
    size_t used = 0;
    while (used <= stream.size())
    {
        const auto rest = stream.subspan(used);
        dummy::Decoded decoded = dummy::decodeRequest(rest);
        if (decoded.status == dummy::DecodeStatus::incomplete)
        {
            check(decoded.consumed == 0, "an incomplete frame consumed bytes");
            check(rest.size() < dummy::requestHeaderSize ||
                      rest.size() < dummy::requestHeaderSize + decoded.dataLen,
                  "a whole frame was called incomplete");
            return;
        }
        if (decoded.status == dummy::DecodeStatus::tooLong)
        {
            check(decoded.dataLen > dummy::maxRequestData,
                  "too long, but fits");
            return;
        }
        check(decoded.dataLen <= dummy::maxRequestData, "data_len over limit");
        check(decoded.consumed == dummy::requestHeaderSize + decoded.dataLen,
              "consumed is not header plus data");
        check(decoded.consumed <= rest.size(), "consumed past the buffer");
        check(decoded.frame.data.size() == decoded.dataLen, "data size");
        check(std::equal(decoded.frame.data.begin(), decoded.frame.data.end(),
                         rest.begin() + dummy::requestHeaderSize),
              "data bytes differ from the stream");
        used += decoded.consumed;
        if (decoded.status == dummy::DecodeStatus::goodbye)
        {
            check(decoded.dataLen == 0, "goodbye with data");
            return;
        }
        const auto frame = decoded.frame;
        // Reply sizes around the client's buffer, taken from the frame.
        const size_t replySize =
            frame.data.empty() ? 0 : (frame.data[0] * 8u) % 1200u;
        checkReply(frame, frame.cmd, replySize);
        const ipmi::Request request = dummy::toRequest(decoded.frame);
        check(request.privilege == ipmi::Privilege::Admin,
              "socket request below Admin");
        check(request.data == frame.data, "request data");
    }
}

// Options: per entry a key length, the key, a kind byte (even: int32 with
// the 4 bytes that follow; odd: some other signature).
std::vector<execute::Option> readOptions(std::span<const uint8_t>& in)
{
    std::vector<execute::Option> options;
    while (!in.empty() && options.size() < 8)
    {
        const size_t keyLen = std::min<size_t>(in[0] % 12, in.size() - 1);
        execute::Option option;
        option.key.assign(reinterpret_cast<const char*>(in.data() + 1), keyLen);
        in = in.subspan(1 + keyLen);
        if (in.empty())
        {
            options.push_back(option);
            break;
        }
        const bool isInt = (in[0] % 2) == 0;
        in = in.subspan(1);
        if (isInt && in.size() >= 4)
        {
            int32_t value = 0;
            std::memcpy(&value, in.data(), sizeof(value));
            option.signature = "i";
            option.intValue = value;
            in = in.subspan(4);
        }
        else
        {
            option.signature = "s";
        }
        options.push_back(option);
    }
    return options;
}

void executeArgs(std::span<const uint8_t> in)
{
    if (in.size() < 4)
    {
        return;
    }
    const uint8_t netFn = in[0];
    const uint8_t lun = in[1];
    const uint8_t cmd = in[2];
    const size_t dataLen = std::min<size_t>(in[3], in.size() - 4);
    std::vector<uint8_t> data(in.begin() + 4, in.begin() + 4 + dataLen);
    in = in.subspan(4 + dataLen);
    const auto options = readOptions(in);

    // Only "privilege" counts: an int32 from None to Oem sets it, anything
    // else refuses the call; the default is Admin.
    bool refused = false;
    auto privilege = ipmi::Privilege::Admin;
    for (const auto& option : options)
    {
        if (option.key != "privilege")
        {
            continue;
        }
        if (!option.intValue || *option.intValue < 0 || *option.intValue > 5)
        {
            refused = true;
            break;
        }
        privilege = static_cast<ipmi::Privilege>(*option.intValue);
    }

    const execute::Parsed parsed =
        execute::parseRequest(netFn, lun, cmd, data, options);
    check(parsed.request.has_value() != !parsed.error.empty(),
          "a refusal without a reason, or a request with one");
    check(parsed.request.has_value() == !refused, "refused the wrong call");
    if (!parsed.request)
    {
        return;
    }
    const ipmi::Request& request = *parsed.request;
    check(request.netFn == netFn && request.lun == lun && request.cmd == cmd &&
              request.data == data,
          "execute request fields");
    check(request.privilege == privilege, "privilege of the request");
    ipmi::Response response;
    response.cc = cmd;
    response.data = data;
    const execute::Reply reply = execute::makeReply(request, response);
    check(reply.netFn == (netFn | 1) && reply.lun == lun && reply.cmd == cmd &&
              reply.cc == cmd && reply.data == data,
          "execute reply fields");
}

} // namespace

// Input: a mode byte (even: a socket stream, odd: execute arguments), then
// the bytes of that mode.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
    {
        return 0;
    }
    const std::span<const uint8_t> rest(data + 1, size - 1);
    if ((data[0] % 2) == 0)
    {
        decodeStream(rest);
    }
    else
    {
        executeArgs(rest);
    }
    return 0;
}
