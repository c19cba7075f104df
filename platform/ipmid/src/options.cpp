/*
 * Turns the command line into settings and the settings into an ordered list of provider files.
 * Parsing stops at the first bad argument and hands back a message instead of options. Listing
 * goes on past trouble with the directory, adding text to the caller's error list and returning
 * what it has.
 */
#include "options.hpp"

#include <algorithm>
#include <system_error>

namespace ipmid
{

const char* const usage =
    "usage: ipmid [--provider FILE]... [--provider-dir DIR] "
    "[--dummy-socket PATH]\n";

ParsedOptions parseOptions(const std::vector<std::string>& args)
{
    ParsedOptions parsed;
    Options options;
    for (size_t i = 0; i < args.size(); ++i)
    {
        const std::string& arg = args[i];
        if (arg == "-h" || arg == "--help")
        {
            // Parsing continues after a help flag, so a bad argument later on still yields an
            // error.
            options.help = true;
            continue;
        }
        if (arg != "--provider" && arg != "--provider-dir" &&
            arg != "--dummy-socket")
        {
            parsed.error = "unknown argument: " + arg;
            return parsed;
        }
        // An empty value counts as missing. Any other text is accepted, so "--provider --help"
        // names a provider called "--help".
        if (i + 1 >= args.size() || args[i + 1].empty())
        {
            parsed.error = arg + " needs a value";
            return parsed;
        }
        // Advancing i consumes the value, while arg still refers to the option before it.
        const std::string& value = args[++i];
        if (arg == "--provider")
        {
            options.providers.push_back(value);
        }
        else if (arg == "--provider-dir")
        {
            // Repeating this option or the socket one keeps the last value, whereas providers
            // accumulate.
            options.providerDir = value;
        }
        else
        {
            options.dummySocket = value;
        }
    }
    // Set only on success, so an empty options member is how callers recognise an error.
    parsed.options = std::move(options);
    return parsed;
}

std::vector<std::string> listProviderDir(const std::filesystem::path& dir,
                                         std::vector<std::string>& errors)
{
    std::vector<std::string> files;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec)
    {
        errors.push_back("cannot list " + dir.string() + ": " + ec.message());
        return files;
    }
    for (; it != std::filesystem::directory_iterator(); it.increment(ec))
    {
        if (ec)
        {
            errors.push_back("cannot list " + dir.string() + ": " +
                             ec.message());
            break;
        }
        const auto& path = it->path();
        std::error_code statEc;
        // This looks at the link itself, not its target. With x.so linking to x.so.1 neither is
        // listed: one is a link, the other has the extension ".1".
        auto status = std::filesystem::symlink_status(path, statEc);
        if (statEc || !std::filesystem::is_regular_file(status) ||
            path.extension() != ".so")
        {
            continue;
        }
        files.push_back(path.string());
    }
    // Directory order is unspecified; sorting makes the load order repeatable. It compares
    // characters, so "10.so" precedes "9.so".
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<std::string> providerFiles(const Options& options,
                                       std::vector<std::string>& errors)
{
    std::vector<std::string> files = options.providers;
    if (options.providerDir || options.providers.empty())
    {
        auto fromDir = listProviderDir(
            options.providerDir.value_or(defaultProviderDir), errors);
        // Duplicates are kept: a file named explicitly and also found in the directory appears
        // twice.
        files.insert(files.end(), fromDir.begin(), fromDir.end());
    }
    return files;
}

} // namespace ipmid
