#pragma once

#include "sdbusplus/exception.hpp"
#include "sdbusplus/message/append.hpp"
#include "sdbusplus/message/native_types.hpp"
#include "sdbusplus/message/read.hpp"
#include "sdbusplus/message/types.hpp"

#include <systemd/sd-bus.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace sdbusplus
{
namespace message
{

using msgp_t = sd_bus_message*;

/** Owns one reference to an sd-bus message. */
class message
{
  public:
    message() = default;
    /** Takes a reference of its own. */
    explicit message(msgp_t m);
    /** Adopts the caller's reference. */
    message(msgp_t m, std::false_type) noexcept;

    message(const message& other);
    message& operator=(const message& other);
    message(message&& other) noexcept;
    message& operator=(message&& other) noexcept;
    ~message();

    explicit operator bool() const noexcept
    {
        return msg != nullptr;
    }

    msgp_t get() const noexcept
    {
        return msg;
    }

    /** Gives up ownership of the reference. */
    msgp_t release() noexcept;

    /** Appends each value in order; errors surface when it is sent. */
    template <typename... Args>
    void append(Args&&... args)
    {
        (details::appendOne<std::decay_t<Args>>(msg, args), ...);
    }

    /** Reads each value in order; throws SdBusError on a type mismatch. */
    template <typename... Args>
    void read(Args&&... args)
    {
        (details::readOne(msg, args), ...);
    }

    /** Reads one value (or a tuple of several) and returns it. */
    template <typename... Ts>
    auto unpack()
    {
        if constexpr (sizeof...(Ts) == 1)
        {
            std::tuple_element_t<0, std::tuple<Ts...>> value{};
            read(value);
            return value;
        }
        else
        {
            std::tuple<Ts...> values{};
            std::apply([this](auto&... v) { read(v...); }, values);
            return values;
        }
    }

    /** The whole message's signature, e.g. "sa{sv}". */
    const char* get_signature() const;
    const char* get_member() const;
    const char* get_path() const;
    const char* get_interface() const;
    const char* get_sender() const;
    const char* get_destination() const;
    uint64_t get_cookie() const;
    uint64_t get_reply_cookie() const;

    bool is_method_error() const;
    bool is_method_call(const char* interface, const char* member) const;
    bool is_signal(const char* interface, const char* member) const;

    /** The error a method-error reply carries (nullptr otherwise). */
    const sd_bus_error* get_error() const;
    int get_errno() const;

    /** Builds the reply to this method call. */
    message new_method_return();
    /** Builds an error reply to this method call. */
    message new_method_error(const char* name, const char* text);

    /** Sends this message (a reply or a signal) on its bus. */
    void method_return();
    void signal_send();

  private:
    msgp_t msg = nullptr;
};

} // namespace message

using message_t = message::message;

} // namespace sdbusplus
