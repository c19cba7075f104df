/*
 * Wraps an sd_bus_message as a C++ value that holds one reference, and turns sd-bus return codes
 * into SdBusError. Copies add a reference, moves hand it over and the destructor drops it. The
 * details helpers read containers and variants through the message's single read position, so they
 * must be called in the order of the data. Replies are made from a request, filled, and sent with
 * method_return().
 */
#include "sdbusplus/message.hpp"

#include <cerrno>

namespace sdbusplus
{
namespace message
{

namespace details
{

// Zero means there was nothing left to read. The caller expected a value, so that becomes ENXIO;
// code that reads a list of unknown length has to ask atEnd() first.
void checkRead(int r, const char* what)
{
    if (r < 0)
    {
        throw exception::SdBusError(-r, what);
    }
    if (r == 0)
    {
        throw exception::SdBusError(ENXIO, what);
    }
}

bool atEnd(sd_bus_message* m)
{
    // The 0 asks about the container being read, not the whole message, so a loop over an array
    // stops at the end of that array.
    int r = sd_bus_message_at_end(m, 0);
    if (r < 0)
    {
        throw exception::SdBusError(-r, "sd_bus_message_at_end");
    }
    return r > 0;
}

void enterContainer(sd_bus_message* m, char type, const std::string& contents)
{
    checkRead(sd_bus_message_enter_container(m, type, contents.c_str()),
              "sd_bus_message_enter_container");
}

void exitContainer(sd_bus_message* m)
{
    // sd-bus refuses to leave a container with unread elements, so read or skip all of them first.
    int r = sd_bus_message_exit_container(m);
    if (r < 0)
    {
        throw exception::SdBusError(-r, "sd_bus_message_exit_container");
    }
}

// Returns the signature inside the next variant, such as "s", without moving the read position, so
// the caller can choose a type before entering. Anything other than a variant raises ENXIO.
std::string peekVariant(sd_bus_message* m)
{
    char type = 0;
    const char* contents = nullptr;
    checkRead(sd_bus_message_peek_type(m, &type, &contents),
              "sd_bus_message_peek_type");
    if (type != SD_BUS_TYPE_VARIANT || contents == nullptr)
    {
        throw exception::SdBusError(ENXIO, "sd_bus_message_peek_type");
    }
    return contents;
}

// Steps over a whole variant. It must still be unentered at the read position.
void skipVariant(sd_bus_message* m)
{
    int r = sd_bus_message_skip(m, "v");
    if (r < 0)
    {
        throw exception::SdBusError(-r, "sd_bus_message_skip");
    }
}

} // namespace details

namespace
{

const char* orEmpty(const char* text)
{
    return text != nullptr ? text : "";
}

} // namespace

// Adds a reference; the caller keeps its own and must still drop it.
message::message(msgp_t m) : msg(sd_bus_message_ref(m))
{}

// The false_type tag selects adoption: no reference is added, because a newly created message
// already carries the one this object will drop. Using the other constructor there would leak the
// message.
message::message(msgp_t m, std::false_type) noexcept : msg(m)
{}

message::message(const message& other) :
    msg(other.msg != nullptr ? sd_bus_message_ref(other.msg) : nullptr)
{}

message& message::operator=(const message& other)
{
    if (this != &other)
    {
        sd_bus_message* taken =
            other.msg != nullptr ? sd_bus_message_ref(other.msg) : nullptr;
        sd_bus_message_unref(msg);
        msg = taken;
    }
    return *this;
}

message::message(message&& other) noexcept : msg(other.msg)
{
    // The source's destructor then unreferences null, which sd-bus ignores.
    other.msg = nullptr;
}

message& message::operator=(message&& other) noexcept
{
    if (this != &other)
    {
        sd_bus_message_unref(msg);
        msg = other.msg;
        other.msg = nullptr;
    }
    return *this;
}

message::~message()
{
    sd_bus_message_unref(msg);
}

// Passes the reference to the caller, who must drop it. This object is left empty.
msgp_t message::release() noexcept
{
    msgp_t taken = msg;
    msg = nullptr;
    return taken;
}

const char* message::get_signature() const
{
    // The 1 asks for the signature of the complete message rather than of the container being
    // read.
    return orEmpty(sd_bus_message_get_signature(msg, 1));
}

// Header fields can be absent, as the member is in a method return. This getter and its neighbours
// give an empty string then, so the result can be used without a null test.
const char* message::get_member() const
{
    return orEmpty(sd_bus_message_get_member(msg));
}

const char* message::get_path() const
{
    return orEmpty(sd_bus_message_get_path(msg));
}

const char* message::get_interface() const
{
    return orEmpty(sd_bus_message_get_interface(msg));
}

const char* message::get_sender() const
{
    return orEmpty(sd_bus_message_get_sender(msg));
}

const char* message::get_destination() const
{
    return orEmpty(sd_bus_message_get_destination(msg));
}

// Throws when the message has no cookie yet, as before it is sent.
uint64_t message::get_cookie() const
{
    uint64_t cookie = 0;
    int r = sd_bus_message_get_cookie(msg, &cookie);
    if (r < 0)
    {
        throw exception::SdBusError(-r, "sd_bus_message_get_cookie");
    }
    return cookie;
}

uint64_t message::get_reply_cookie() const
{
    uint64_t cookie = 0;
    int r = sd_bus_message_get_reply_cookie(msg, &cookie);
    if (r < 0)
    {
        throw exception::SdBusError(-r, "sd_bus_message_get_reply_cookie");
    }
    return cookie;
}

bool message::is_method_error() const
{
    return sd_bus_message_is_method_error(msg, nullptr) > 0;
}

// A null interface or member matches anything. An sd-bus error counts as no match, here and in
// is_signal().
bool message::is_method_call(const char* interface, const char* member) const
{
    return sd_bus_message_is_method_call(msg, interface, member) > 0;
}

bool message::is_signal(const char* interface, const char* member) const
{
    return sd_bus_message_is_signal(msg, interface, member) > 0;
}

const sd_bus_error* message::get_error() const
{
    return sd_bus_message_get_error(msg);
}

int message::get_errno() const
{
    return sd_bus_message_get_errno(msg);
}

message message::new_method_return()
{
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(msg, &reply);
    if (r < 0)
    {
        throw exception::SdBusError(-r, "sd_bus_message_new_method_return");
    }
    return message(reply, std::false_type{});
}

message message::new_method_error(const char* name, const char* text)
{
    sd_bus_message* reply = nullptr;
    // The text goes through "%s" so that percent signs in it are not taken as format directives.
    int r = sd_bus_message_new_method_errorf(msg, &reply, name, "%s",
                                             orEmpty(text));
    if (r < 0)
    {
        throw exception::SdBusError(-r, "sd_bus_message_new_method_errorf");
    }
    return message(reply, std::false_type{});
}

// Call this on the reply, not on the request. The null bus makes sd-bus use the one the message
// was created on, and the null cookie says that no answer is awaited.
void message::method_return()
{
    int r = sd_bus_send(nullptr, msg, nullptr);
    if (r < 0)
    {
        throw exception::SdBusError(-r, "sd_bus_send");
    }
}

void message::signal_send()
{
    method_return();
}

} // namespace message
} // namespace sdbusplus
