/*
 * Parses the command line in one pass and derives what the bridge needs from it: the bus name to
 * own and the options map sent with each execute call. parseOptions checks each flag and value as
 * it meets them and collects the numbers by flag; rules between flags wait until after the loop,
 * so a channel and its credentials may come in either order. The first problem found ends parsing,
 * and its text is returned in place of options.
 */
#include "options.hpp"

#include <charconv>
#include <limits>
#include <set>
#include <utility>

namespace bridge
{

namespace
{

// Decimal, or hexadecimal after 0x; the whole text, nothing else.
std::optional<uint64_t> parseNumber(std::string_view text, uint64_t max)
{
    int base = 10;
    // "0x1F" gives 31. A bare "0x" is too short for this branch, so it is read as decimal, stops
    // at the x and is refused below.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    {
        base = 16;
        text.remove_prefix(2);
    }
    uint64_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
    // from_chars takes no sign or leading space for an unsigned value, so "-1" and "+1" fail with
    // an error; "10ms" parses as 10 but leaves ptr short of the end.
    if (text.empty() || ec != std::errc{} || ptr != end || value > max)
    {
        return std::nullopt;
    }
    return value;
}

// One element of a well-known bus name, which ipmid then looks up among
// its channel names.
bool validChannelName(std::string_view name)
{
    if (name.empty() || (name[0] >= '0' && name[0] <= '9'))
    {
        return false;
    }
    for (char c : name)
    {
        // A dot is not accepted, so the value stays a single element after the prefix in
        // channelBusName.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok)
        {
            return false;
        }
    }
    return true;
}

// A flag that takes a number, and the largest value it accepts. parseOptions tells these constants
// apart by address and uses the flag text as key in its map, so a new one must also join the list
// in its loop.
struct Numeric
{
    std::string_view flag;
    uint64_t max;
};

// privilege: ipmid's levels, None (0) to Oem (5); the user ID is one byte
// there.
constexpr Numeric privilegeFlag{"--privilege", 5};
constexpr Numeric userIdFlag{"--user-id", 255};
constexpr Numeric sessionIdFlag{"--session-id",
                                std::numeric_limits<uint32_t>::max()};
constexpr Numeric timeoutFlag{"--timeout-ms", 24 * 3600 * 1000};

ParsedOptions failure(std::string error)
{
    return ParsedOptions{std::nullopt, std::move(error)};
}

} // namespace

ParsedOptions parseOptions(const std::vector<std::string>& args)
{
    Options options;
    std::optional<std::string> channelName;
    std::map<std::string_view, uint64_t> numbers;
    // Holds views into args, not copies; args stays unchanged while parsing runs.
    std::set<std::string_view> seen;

    for (size_t i = 0; i < args.size(); ++i)
    {
        std::string_view flag = args[i];
        if (flag == "--help" || flag == "-h")
        {
            // Ends parsing at once: later arguments are not looked at and --socket may be missing.
            // A mistake before --help is still reported instead.
            options.help = true;
            return ParsedOptions{options, {}};
        }
        const Numeric* numeric = nullptr;
        for (const Numeric* n :
             {&privilegeFlag, &userIdFlag, &sessionIdFlag, &timeoutFlag})
        {
            if (flag == n->flag)
            {
                numeric = n;
            }
        }
        if (flag != "--socket" && flag != "--channel" && numeric == nullptr)
        {
            return failure("unknown option " + std::string(flag));
        }
        if (!seen.insert(flag).second)
        {
            return failure(std::string(flag) + " given twice");
        }
        if (i + 1 >= args.size())
        {
            return failure(std::string(flag) + " needs a value");
        }
        // Whatever comes next is the value, even if it looks like a flag: "--socket --help" sets
        // the path to "--help". The increment also keeps the loop from reading the value as a
        // flag.
        const std::string& value = args[++i];
        if (flag == "--socket")
        {
            if (value.empty())
            {
                return failure("--socket needs a path");
            }
            options.socketPath = value;
        }
        else if (flag == "--channel")
        {
            if (!validChannelName(value))
            {
                return failure("--channel " + value +
                               ": not a bus name element (letters, digits, "
                               "'_' or '-', not starting with a digit)");
            }
            channelName = value;
        }
        else
        {
            // numeric cannot be null here: the unknown-option check let through only the two text
            // flags, handled above, and the numeric ones.
            auto number = parseNumber(value, numeric->max);
            // Zero is refused for the time-out because a timeoutUsec of 0 means sd-bus's default,
            // not an immediate end.
            if (!number || (numeric == &timeoutFlag && *number == 0))
            {
                return failure(std::string(flag) + " " + value +
                               ": not a number from " +
                               (numeric == &timeoutFlag ? "1" : "0") + " to " +
                               std::to_string(numeric->max));
            }
            numbers[numeric->flag] = *number;
        }
    }

    if (options.socketPath.empty())
    {
        return failure("--socket PATH is required");
    }
    // ipmid refuses a session channel's request that lacks any of the
    // three, and ignores them from everyone else.
    const bool hasCredentials = numbers.contains(privilegeFlag.flag) ||
                                numbers.contains(userIdFlag.flag) ||
                                numbers.contains(sessionIdFlag.flag);
    if (channelName)
    {
        if (!numbers.contains(privilegeFlag.flag) ||
            !numbers.contains(userIdFlag.flag) ||
            !numbers.contains(sessionIdFlag.flag))
        {
            return failure("--channel needs --privilege, --user-id and "
                           "--session-id");
        }
        // The limits checked while parsing (5, 255 and the uint32_t maximum) make these casts
        // lossless. All three keys are known to exist, so operator[] inserts no zero entry.
        options.channel = Channel{
            *channelName, static_cast<int32_t>(numbers[privilegeFlag.flag]),
            static_cast<int32_t>(numbers[userIdFlag.flag]),
            static_cast<uint32_t>(numbers[sessionIdFlag.flag])};
    }
    else if (hasCredentials)
    {
        return failure("--privilege, --user-id and --session-id need "
                       "--channel");
    }
    if (numbers.contains(timeoutFlag.flag))
    {
        // Milliseconds to microseconds: 1500 becomes 1500000. The largest input, 86400000, gives
        // 86400000000, which needs the 64-bit type. Without the flag the field stays 0.
        options.timeoutUsec = numbers[timeoutFlag.flag] * 1000;
    }
    return ParsedOptions{options, {}};
}

// The 25000 in the text is sd-bus's own default, used when timeoutUsec stays 0.
std::string_view usage()
{
    return "usage: ipmi-dummy-bridge --socket PATH\n"
           "           [--channel NAME --privilege N --user-id N "
           "--session-id N]\n"
           "           [--timeout-ms N]\n"
           "\n"
           "Serves ipmitool's dummy interface (IPMI_DUMMY_SOCK=PATH) and\n"
           "forwards each request to ipmid's execute method on the system\n"
           "bus. With --channel it owns\n"
           "xyz.openbmc_project.Ipmi.Channel.NAME and sends the three\n"
           "credentials with every request; without, ipmid runs the\n"
           "requests at Admin. A request ipmid does not answer within\n"
           "--timeout-ms (default 25000) is answered 0xFF.\n";
}

std::string channelBusName(const Channel& channel)
{
    return std::string(channelNamePrefix) + channel.name;
}

// Without a channel the map is empty, but it is still appended to the call, since execute takes
// the argument either way.
ExecuteOptions executeOptions(const std::optional<Channel>& channel)
{
    if (!channel)
    {
        return {};
    }
    // The field types pick the variant's alternative and so the D-Bus type: privilege and userId
    // go out as signed 32-bit, the session ID as unsigned. Changing a type in Channel changes what
    // is sent.
    return {{"privilege", OptionValue{channel->privilege}},
            {"userId", OptionValue{channel->userId}},
            {"currentSessionId", OptionValue{channel->sessionId}}};
}

} // namespace bridge
