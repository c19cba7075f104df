/*
 * Validates the arguments of an execute call into a Request, and flattens the handler's Response
 * into the reply fields. parseRequest stops at the first bad privilege option with only error set;
 * request is filled in once the whole option list has passed.
 */
#include "execute_args.hpp"

#include <utility>

namespace ipmid::execute
{

Parsed parseRequest(uint8_t netFn, uint8_t lun, uint8_t cmd,
                    std::vector<uint8_t> data,
                    const std::vector<Option>& options)
{
    Parsed parsed;
    ipmi::Request request;
    request.netFn = netFn;
    request.lun = lun;
    request.cmd = cmd;
    request.privilege = ipmi::Privilege::Admin;
    request.data = std::move(data);

    for (const auto& option : options)
    {
        if (option.key != "privilege")
        {
            continue;
        }
        if (!option.intValue)
        {
            parsed.error = "option privilege must be an int32, not '" +
                           option.signature + "'";
            return parsed;
        }
        int32_t value = *option.intValue;
        // Compared as int32 before the cast: 261 narrowed to the enum's uint8_t would become 5,
        // which is Oem.
        if (value < static_cast<int32_t>(ipmi::Privilege::None) ||
            value > static_cast<int32_t>(ipmi::Privilege::Oem))
        {
            parsed.error =
                "option privilege out of range: " + std::to_string(value);
            return parsed;
        }
        // If the key is repeated, the last value wins.
        request.privilege = static_cast<ipmi::Privilege>(value);
    }
    parsed.request = std::move(request);
    return parsed;
}

Reply makeReply(const ipmi::Request& request, const ipmi::Response& response)
{
    return Reply{static_cast<uint8_t>(request.netFn | 1), request.lun,
                 request.cmd, response.cc, response.data};
}

} // namespace ipmid::execute
