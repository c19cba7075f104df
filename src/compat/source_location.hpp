#pragma once

// Force-included (meson.build) where the standard library declares no
// std::source_location for this compiler: libstdc++ 12 declares it only for
// a compiler with __builtin_source_location, which clang 14 lacks, and the
// stack's lg2 needs the type. The gcc-built libphosphor_logging reads it by
// reference through libstdc++'s layout: a pointer to {file, function, line,
// column} first. This one keeps those four in itself and points at them.

#include <source_location>

#ifndef __cpp_lib_source_location

#include <cstdint>

namespace std
{

struct source_location
{
  private:
    struct Fields
    {
        const char* fileName = "";
        const char* functionName = "";
        unsigned line = 0;
        unsigned column = 0;
    };

  public:
    static source_location
        current(const char* file = __builtin_FILE(),
                const char* function = __builtin_FUNCTION(),
                unsigned line = __builtin_LINE(),
                unsigned column = __builtin_COLUMN()) noexcept
    {
        source_location location;
        location.fields = {file, function, line, column};
        return location;
    }

    source_location() noexcept = default;
    source_location(const source_location& other) noexcept :
        fields(other.fields)
    {}
    source_location& operator=(const source_location& other) noexcept
    {
        fields = other.fields;
        return *this;
    }
    ~source_location() = default;

    uint_least32_t line() const noexcept
    {
        return fields.line;
    }
    uint_least32_t column() const noexcept
    {
        return fields.column;
    }
    const char* file_name() const noexcept
    {
        return fields.fileName;
    }
    const char* function_name() const noexcept
    {
        return fields.functionName;
    }

  private:
    // Where libstdc++ keeps its only member, always pointing at fields.
    [[maybe_unused]] const Fields* self = &fields;
    Fields fields;
};

} // namespace std

#endif
