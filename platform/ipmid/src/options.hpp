#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ipmid
{

constexpr const char* defaultProviderDir = "/usr/lib/ipmid-providers";
constexpr const char* defaultDummySocket = "/tmp/.ipmi_dummy";

struct Options
{
    std::vector<std::string> providers;
    std::optional<std::string> providerDir;
    std::string dummySocket = defaultDummySocket;
    bool help = false;
};

struct ParsedOptions
{
    std::optional<Options> options;
    std::string error;
};

// argv without the program name.
ParsedOptions parseOptions(const std::vector<std::string>& args);

// What to dlopen, in order: every --provider as given, then the *.so files
// of the directory (sorted); the default directory only when neither
// option was given. Directory errors are returned, not thrown.
std::vector<std::string> providerFiles(const Options& options,
                                       std::vector<std::string>& errors);

// Regular files (symlinks excluded) named *.so directly in dir, sorted.
std::vector<std::string> listProviderDir(const std::filesystem::path& dir,
                                         std::vector<std::string>& errors);

extern const char* const usage;

} // namespace ipmid
