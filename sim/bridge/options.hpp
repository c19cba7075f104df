#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace bridge
{

// The session a bridge on a session channel speaks for: ipmid takes a
// caller owning the channel's bus name as that channel, and then needs all
// three credentials with every request.
struct Channel
{
    std::string name;
    int32_t privilege = 0;
    int32_t userId = 0;
    uint32_t sessionId = 0;

    bool operator==(const Channel&) const = default;
};

struct Options
{
    std::string socketPath;
    std::optional<Channel> channel;
    // Of each execute call; 0 keeps sd-bus's default (25 s).
    uint64_t timeoutUsec = 0;
    bool help = false;
};

struct ParsedOptions
{
    std::optional<Options> options;
    std::string error;
};

// Command line without the program name.
ParsedOptions parseOptions(const std::vector<std::string>& args);

std::string_view usage();

constexpr std::string_view channelNamePrefix =
    "xyz.openbmc_project.Ipmi.Channel.";

std::string channelBusName(const Channel& channel);

// The options argument (a{sv}) of execute: the credentials on a session
// channel, nothing otherwise.
using OptionValue = std::variant<int32_t, uint32_t>;
using ExecuteOptions = std::map<std::string, OptionValue>;

ExecuteOptions executeOptions(const std::optional<Channel>& channel);

} // namespace bridge
