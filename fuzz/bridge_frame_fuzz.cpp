// The bridge's frame decoder, fed a client's byte stream the way its
// session consumes it: one frame after another until more bytes are
// needed. Checks the bookkeeping (what a frame consumed, its data length
// and bytes) and the reply frames: the bridge's own answers and ipmid's
// replies of any size.
#include "dummy_frame.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

namespace
{

namespace dummy = bridge::dummy;

// Aborting makes libFuzzer treat the broken rule as a crash and keep the input; the text on stderr
// tells which rule it was.
[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "bridge_frame_fuzz: %s\n", what);
    std::abort();
}

// Unlike assert, this stays active when NDEBUG is defined. The condition is evaluated before the
// call, so a check that indexes bytes needs the size check ahead of it.
void check(bool condition, const char* what)
{
    if (!condition)
    {
        fail(what);
    }
}

// The reply frame of `reply`, checked field by field.
void checkReply(const bridge::Reply& reply)
{
    const auto out = dummy::encodeReply(reply);
    // A reply over the limit is expected as a bare header with its own completion code and a data
    // length of 0, not as truncated data.
    const bool fits = reply.data.size() <= dummy::maxReplyData;
    const size_t sent = fits ? reply.data.size() : 0;
    // The size comes first because the checks below read fixed offsets up to byte 23.
    check(out.size() == dummy::replyHeaderSize + sent, "reply size");
    check(out[0] == reply.netFn && out[1] == reply.cmd && out[3] == reply.lun,
          "reply netfn, cmd or lun");
    check(out[2] == 0, "reply seq");
    check(out[4] == (fits ? reply.cc
                          : bridge::ccCannotReturnNumberOfRequestedDataBytes),
          "reply completion code");
    int32_t dataLen = 0;
    std::memcpy(&dataLen, out.data() + 8, sizeof(dataLen));
    check(dataLen == static_cast<int32_t>(sent), "reply data_len");
    check(std::all_of(out.begin() + 5, out.begin() + 8,
                      [](uint8_t b) { return b == 0; }) &&
              std::all_of(out.begin() + 12, out.begin() + 24,
                          [](uint8_t b) { return b == 0; }),
          "reply padding or pointer not zero");
    // For an oversized reply the range after the header is empty, so this passes without comparing
    // anything.
    check(std::equal(out.begin() + dummy::replyHeaderSize, out.end(),
                     reply.data.begin()),
          "reply data differs");
}

// The bridge's own answer to `request`: a response NetFn, no data.
void checkOwnReply(const bridge::Request& request, uint8_t cc)
{
    const bridge::Reply reply = bridge::replyTo(request, cc);
    // Setting the low bit turns an even request NetFn into its response, 0x06 into 0x07; an odd
    // one stays as it is.
    check(reply.netFn == (request.netFn | 1) && reply.lun == request.lun &&
              reply.cmd == request.cmd && reply.cc == cc && reply.data.empty(),
          "own reply fields");
    checkReply(reply);
}

void decodeStream(std::span<const uint8_t> stream)
{
    size_t used = 0;
    // The bound includes the end of the stream, so the decoder also gets an empty rest. In
    // practice the loop ends through the returns inside it.
    while (used <= stream.size())
    {
        const auto rest = stream.subspan(used);
        dummy::Decoded decoded = dummy::decodeRequest(rest);
        if (decoded.status == dummy::DecodeStatus::incomplete)
        {
            check(decoded.consumed == 0, "an incomplete frame consumed bytes");
            // With less than a header there is no length to judge by, so the first test alone
            // settles it.
            check(rest.size() < dummy::requestHeaderSize ||
                      rest.size() < dummy::requestHeaderSize + decoded.dataLen,
                  "a whole frame was called incomplete");
            // An excessive length has to be refused from the header alone; otherwise the session
            // would go on buffering data for a frame it can never accept.
            check(rest.size() < dummy::requestHeaderSize ||
                      decoded.dataLen <= dummy::maxRequestData,
                  "an oversized frame waits for its data");
            return;
        }
        uint16_t headerLen = 0;
        std::memcpy(&headerLen, rest.data() + 4, sizeof(headerLen));
        check(decoded.dataLen == headerLen, "data_len differs from the header");
        check(decoded.request.netFn == rest[0] &&
                  decoded.request.lun == rest[1] &&
                  decoded.request.cmd == rest[2],
              "header fields differ from the stream");
        if (decoded.status == dummy::DecodeStatus::tooLong)
        {
            check(decoded.dataLen > dummy::maxRequestData,
                  "too long, but fits");
            check(decoded.consumed == 0, "too long consumed bytes");
            checkOwnReply(decoded.request, bridge::ccReqDataLenInvalid);
            // Nothing was consumed, so another round would decode the same header forever.
            return;
        }
        check(decoded.dataLen <= dummy::maxRequestData, "data_len over limit");
        check(decoded.consumed == dummy::requestHeaderSize + decoded.dataLen,
              "consumed is not header plus data");
        // This bound and the data size check keep the byte comparison below inside the stream.
        check(decoded.consumed <= rest.size(), "consumed past the buffer");
        const auto& request = decoded.request;
        check(request.data.size() == decoded.dataLen, "data size");
        check(std::equal(request.data.begin(), request.data.end(),
                         rest.begin() + dummy::requestHeaderSize),
              "data bytes differ from the stream");
        used += decoded.consumed;
        const bool goodbye = request.netFn == dummy::goodbyeNetFn &&
                             request.cmd == dummy::goodbyeCmd &&
                             request.data.empty();
        // Compared both ways: a goodbye NetFn and command with data attached must count as an
        // ordinary request.
        check((decoded.status == dummy::DecodeStatus::goodbye) == goodbye,
              "goodbye told wrong");
        if (goodbye)
        {
            return;
        }
        checkOwnReply(request, bridge::ccUnspecifiedError);
        // ipmid's reply, of any size up to a little past the client's
        // buffer: the first two data bytes (little-endian) modulo 1200.
        size_t replySize = 0;
        if (!request.data.empty())
        {
            replySize = request.data[0];
        }
        if (request.data.size() > 1)
        {
            replySize |= size_t{request.data[1]} << 8;
        }
        // Bytes FF FF give 65535, which becomes 735; a single data byte gives at most 255, and no
        // data gives 0.
        replySize %= 1200;
        // The command byte doubles as the completion code, so the input varies that too.
        checkReply({static_cast<uint8_t>(request.netFn | 1), request.lun,
                    request.cmd, request.cmd,
                    std::vector<uint8_t>(replySize, 0x5A)});
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    decodeStream(std::span<const uint8_t>(data, size));
    return 0;
}
