/*
 * Turns a text with NAME, value pairs into a structured journald record, echoed to stderr when
 * wanted. Using a level such as lg2::error constructs a temporary whose base constructor does the
 * whole job. The values are rendered to strings first, and those same strings then fill the
 * placeholders and form the journal entries, so both always agree. Nothing is kept between calls.
 */
#pragma once

#include <sys/uio.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <concepts>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace lg2
{

// Syslog priorities, as journald expects them in PRIORITY=.
enum class Level : int
{
    // Smaller numbers are more urgent. The number is sent as decimal text, so error goes out as
    // PRIORITY=3.
    emergency = 0,
    alert = 1,
    critical = 2,
    error = 3,
    warning = 4,
    notice = 5,
    info = 6,
    debug = 7,
};

namespace details
{

// The name serves as both placeholder and journal field name. journald accepts only uppercase
// letters, digits and underscores there, with no leading underscore for clients.
struct Field
{
    std::string name;
    std::string value;
};

template <typename T>
std::string numberText(T value)
{
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), value);
    // A value that does not fit gives an empty string, so logging goes on without it.
    if (ec != std::errc{})
    {
        return {};
    }
    // to_chars writes no terminating NUL, so end marks where the text stops.
    return std::string(buf, end);
}

// Renders one field value the way it appears both in MESSAGE and in
// its own NAME=value journal entry.
template <typename T>
std::string toFieldText(const T& value)
{
    using V = std::remove_cvref_t<T>;
    // The order of these branches matters: bool, char and the byte types are arithmetic too and
    // must be caught before the general number case.
    if constexpr (std::is_same_v<V, bool>)
    {
        return value ? "true" : "false";
    }
    else if constexpr (std::is_enum_v<V>)
    {
        // Enums show their number, not their name: Level::warning becomes "4".
        return numberText(static_cast<std::underlying_type_t<V>>(value));
    }
    else if constexpr (std::is_same_v<V, char>)
    {
        return std::string(1, value);
    }
    else if constexpr (std::is_same_v<V, unsigned char> ||
                       std::is_same_v<V, signed char>)
    {
        // Bytes are numbers here, never characters.
        return numberText(static_cast<int>(value));
    }
    else if constexpr (std::is_arithmetic_v<V>)
    {
        return numberText(value);
    }
    else if constexpr (std::is_base_of_v<std::exception, V>)
    {
        return value.what();
    }
    else if constexpr (std::is_convertible_v<const V&, std::string_view>)
    {
        if constexpr (std::is_pointer_v<V>)
        {
            // Building a string_view from a null pointer is undefined, so null gets a visible text
            // instead.
            if (value == nullptr)
            {
                return "(null)";
            }
        }
        return std::string(std::string_view(value));
    }
    else if constexpr (std::is_constructible_v<std::string, const V&>)
    {
        // Reached by types that convert to std::string but not to string_view.
        return std::string(value);
    }
    else
    {
        // Repeating the failed condition keeps the assertion dependent on T, so it fires only when
        // an unsupported type is actually logged.
        static_assert(std::is_constructible_v<std::string, const V&>,
                      "lg2: no text form for this field type");
    }
}

// Puts each field's value in place of the first "{NAME}" of the text.
// Positions are looked up in the original text, so a value that itself
// contains braces is never substituted again; a name given twice fills
// only its first placeholder.
inline std::string formatMessage(std::string_view text,
                                 std::span<const Field> fields)
{
    // Offsets refer to the original text, and value borrows from the caller's fields, which
    // outlive this function.
    struct Replacement
    {
        size_t pos;
        size_t len;
        const std::string* value;
    };
    std::vector<Replacement> replacements;
    for (const auto& field : fields)
    {
        std::string placeholder = "{" + field.name + "}";
        size_t pos = text.find(placeholder);
        if (pos == std::string_view::npos)
        {
            // A field without a placeholder is left out of the message but still gets its own
            // journal entry.
            continue;
        }
        // Two fields of one name find the same position, and the first wins: "{A} {A}" with A=1
        // and A=2 gives "1 {A}".
        bool taken =
            std::any_of(replacements.begin(), replacements.end(),
                        [pos](const Replacement& r) { return r.pos == pos; });
        if (!taken)
        {
            replacements.push_back({pos, placeholder.size(), &field.value});
        }
    }
    // Fields arrive in argument order, but the copying below only moves forward through the text.
    std::sort(replacements.begin(), replacements.end(),
              [](const Replacement& a, const Replacement& b) {
                  return a.pos < b.pos;
              });

    std::string out;
    size_t at = 0;
    // For "fan {ID} at {RPM} rpm" with ID=2 and RPM=900, the placeholders start at 4 and 12. The
    // cursor goes from 0 to 8 to 17, and the tail " rpm" completes "fan 2 at 900 rpm".
    for (const auto& r : replacements)
    {
        out.append(text.substr(at, r.pos - at));
        out.append(*r.value);
        at = r.pos + r.len;
    }
    out.append(text.substr(at));
    return out;
}

// The journal entries of one record, in the order they are sent.
inline std::vector<std::string> journalEntries(Level level,
                                               const std::source_location& loc,
                                               std::string_view message,
                                               std::span<const Field> fields)
{
    std::vector<std::string> entries;
    // The 5 covers the fixed entries pushed below; adjust it when adding one.
    entries.reserve(fields.size() + 5);
    entries.push_back("MESSAGE=" + std::string(message));
    entries.push_back("PRIORITY=" + numberText(static_cast<int>(level)));
    entries.push_back(std::string("CODE_FILE=") + loc.file_name());
    entries.push_back("CODE_LINE=" + numberText(loc.line()));
    entries.push_back(std::string("CODE_FUNC=") + loc.function_name());
    for (const auto& field : fields)
    {
        entries.push_back(field.name + "=" + field.value);
    }
    return entries;
}

inline bool stderrWanted()
{
    // Only the variable's presence counts, so even an empty value turns the echo on.
    return isatty(STDERR_FILENO) == 1 ||
           std::getenv("LG2_FORCE_STDERR") != nullptr;
}

inline void send(Level level, const std::source_location& loc,
                 std::string_view text, std::span<const Field> fields)
{
    std::string message = formatMessage(text, fields);
    std::vector<std::string> entries =
        journalEntries(level, loc, message, fields);
    std::vector<iovec> iov;
    iov.reserve(entries.size());
    for (auto& entry : entries)
    {
        // Each iovec points into a string in entries, which must stay unchanged until the send.
        // The explicit length lets a value contain newlines.
        iov.push_back({entry.data(), entry.size()});
    }
    // A missing journal is no reason to fail the caller. The parentheses
    // keep sd-journal.h's macro from adding this header's own location.
    (sd_journal_sendv)(iov.data(), static_cast<int>(iov.size()));

    if (stderrWanted())
    {
        // The journal entries hold their own copy, so this newline reaches only stderr. Adding it
        // first lets the line go out in one write.
        message.push_back('\n');
        std::fwrite(message.data(), 1, message.size(), stderr);
    }
}

// Ends the recursion below, and is the whole collection for a text without fields.
inline void collect(std::vector<Field>&)
{}

// Takes one pair per step, so "A", 1, "B", 2 yields A then B. Names must convert to const char*; a
// std::string name does not compile.
template <typename V, typename... Rest>
void collect(std::vector<Field>& fields, const char* name, const V& value,
             const Rest&... rest)
{
    fields.push_back({name, toFieldText(value)});
    collect(fields, rest...);
}

template <Level level, typename... Ts>
struct Log
{
    // The level classes pass their own loc explicitly. Relying on this default there would record
    // a line of this header instead of the caller's.
    explicit Log(
        std::string_view text, const Ts&... args,
        const std::source_location& loc = std::source_location::current())
    {
        static_assert(sizeof...(Ts) % 2 == 0,
                      "lg2: fields come as NAME, value pairs");
        std::vector<Field> fields;
        fields.reserve(sizeof...(Ts) / 2);
        collect(fields, args...);
        // All output happens during construction, so the temporary can be discarded at once.
        send(level, loc, text, fields);
    }
};

} // namespace details

// Each level is a class template so that a defaulted source_location can
// follow the variadic fields; the deduction guides make
// `lg2::info("text {NAME}", "NAME", value)` read like a call.
#define LG2_DEFINE_LEVEL(name, level)                                          \
    template <typename... Ts>                                                  \
    struct name : details::Log<level, Ts...>                                   \
    {                                                                          \
        explicit name(std::string_view text, const Ts&... args,                \
                      const std::source_location& loc =                        \
                          std::source_location::current()) :                   \
            details::Log<level, Ts...>(text, args..., loc)                     \
        {}                                                                     \
    };                                                                         \
    template <typename... Ts>                                                  \
    name(std::string_view, const Ts&...) -> name<Ts...>;

// A new level needs both an enumerator in Level and a line here.
LG2_DEFINE_LEVEL(emergency, Level::emergency)
LG2_DEFINE_LEVEL(alert, Level::alert)
LG2_DEFINE_LEVEL(critical, Level::critical)
LG2_DEFINE_LEVEL(error, Level::error)
LG2_DEFINE_LEVEL(warning, Level::warning)
LG2_DEFINE_LEVEL(notice, Level::notice)
LG2_DEFINE_LEVEL(info, Level::info)
LG2_DEFINE_LEVEL(debug, Level::debug)

#undef LG2_DEFINE_LEVEL

} // namespace lg2
