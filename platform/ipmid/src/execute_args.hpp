#pragma once

#include <ipmid/types.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The arguments and reply of the D-Bus "execute" method, apart from the
// bus: the glue reads the message into these and writes the reply out.
namespace ipmid::execute
{

// One entry of the a{sv} options. Only int32 values mean anything today,
// so the glue keeps the value when the variant holds an int32 and records
// the variant's signature either way.
struct Option
{
    std::string key;
    std::string signature;
    std::optional<int32_t> intValue;
};

struct Parsed
{
    std::optional<ipmi::Request> request;
    // Why the call is refused, when request is empty.
    std::string error;
};

// Builds the request: "privilege" (int32, 0 None .. 5 Oem) sets its
// privilege, default Admin; other keys are ignored.
Parsed parseRequest(uint8_t netFn, uint8_t lun, uint8_t cmd,
                    std::vector<uint8_t> data,
                    const std::vector<Option>& options);

struct Reply
{
    uint8_t netFn = 0;
    uint8_t lun = 0;
    uint8_t cmd = 0;
    uint8_t cc = 0;
    std::vector<uint8_t> data;

    bool operator==(const Reply&) const = default;
};

// (netfn|1, lun, cmd, cc, data): the response NetFn is the odd one.
Reply makeReply(const ipmi::Request& request, const ipmi::Response& response);

} // namespace ipmid::execute
