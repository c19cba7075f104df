/*
 * Exposes one D-Bus method that carries an IPMI request and returns its response. The callback
 * reads the call body in signature order, has it parsed into a request, runs the stored callable
 * on it and packs the result into a method return. Unreadable bodies and rejected arguments become
 * D-Bus errors, while whatever response the callable gives travels as a normal reply with its
 * completion code inside. The static callback finds its object through the userdata pointer
 * registered with the vtable, so that object has to stay at one address while the slot lives.
 */
#include "execute_server.hpp"

#include "execute_args.hpp"

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace ipmid::execute
{

namespace
{

using MessagePtr =
    std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)>;

// Reads one {sv} entry; the value is kept only when it is an int32.
int readOption(sd_bus_message* msg, Option& option)
{
    const char* key = nullptr;
    int r = sd_bus_message_read(msg, "s", &key);
    if (r < 0)
    {
        return r;
    }
    option.key = key;
    char type = 0;
    const char* contents = nullptr;
    // Peeking leaves the read position on the variant, so the code below can still read it whole
    // or skip it whole. For a variant, contents is the signature of the value inside, such as "i"
    // for an int32.
    r = sd_bus_message_peek_type(msg, &type, &contents);
    if (r < 0)
    {
        return r;
    }
    option.signature = contents != nullptr ? contents : "";
    if (option.signature == "i")
    {
        int32_t value = 0;
        r = sd_bus_message_read(msg, "v", "i", &value);
        option.intValue = value;
        return r;
    }
    // The value still has to be consumed: leaving the dict entry with unread content fails.
    return sd_bus_message_skip(msg, "v");
}

int readOptions(sd_bus_message* msg, std::vector<Option>& options)
{
    int r = sd_bus_message_enter_container(msg, 'a', "{sv}");
    if (r < 0)
    {
        return r;
    }
    // Entering returns 0 at the end of the array and a negative errno on failure. Both end the
    // loop, hence the test of r after it.
    while ((r = sd_bus_message_enter_container(msg, 'e', "sv")) > 0)
    {
        Option option;
        r = readOption(msg, option);
        if (r < 0)
        {
            return r;
        }
        options.push_back(std::move(option));
        r = sd_bus_message_exit_container(msg);
        if (r < 0)
        {
            return r;
        }
    }
    if (r < 0)
    {
        return r;
    }
    return sd_bus_message_exit_container(msg);
}

int sendReply(sd_bus_message* call, const Reply& reply)
{
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_return(call, &raw);
    if (r < 0)
    {
        return r;
    }
    // From here the message is released on each way out, whether or not it was sent.
    MessagePtr msg(raw, &sd_bus_message_unref);
    r = sd_bus_message_open_container(raw, 'r', "yyyyay");
    // Each later step runs only if r is still non-negative, so the first failure is the one
    // returned.
    if (r >= 0)
    {
        r = sd_bus_message_append(raw, "yyyy", reply.netFn, reply.lun,
                                  reply.cmd, reply.cc);
    }
    if (r >= 0)
    {
        // Empty data still appends an empty array, because the reply must match the declared
        // "(yyyyay)".
        r = sd_bus_message_append_array(raw, 'y', reply.data.data(),
                                        reply.data.size());
    }
    if (r >= 0)
    {
        r = sd_bus_message_close_container(raw);
    }
    if (r >= 0)
    {
        // With a null bus, sd-bus sends on the bus the message is attached to.
        r = sd_bus_send(nullptr, raw, nullptr);
    }
    return r;
}

} // namespace

Server::Server(sd_bus* bus, Execute execute) : execute(std::move(execute))
{
    // sd-bus keeps using this table after registration, so it must outlive the constructor.
    static const sd_bus_vtable table[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("execute", "yyyaya{sv}", "(yyyyay)", &Server::onExecute,
                      SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };
    sd_bus_slot* raw = nullptr;
    int r = sd_bus_add_object_vtable(bus, &raw, objectPath, interfaceName,
                                     table, this);
    if (r < 0)
    {
        throw std::system_error(-r, std::generic_category(),
                                "sd_bus_add_object_vtable");
    }
    // The slot member is declared after the callable and so destroyed before it: the method is
    // gone before what it calls.
    slot.reset(raw);
}

int Server::onExecute(sd_bus_message* msg, void* userdata, sd_bus_error* error)
{
    auto* self = static_cast<Server*>(userdata);
    uint8_t netFn = 0;
    uint8_t lun = 0;
    uint8_t cmd = 0;
    int r = sd_bus_message_read(msg, "yyy", &netFn, &lun, &cmd);
    const void* bytes = nullptr;
    size_t size = 0;
    if (r >= 0)
    {
        r = sd_bus_message_read_array(msg, 'y', &bytes, &size);
    }
    std::vector<uint8_t> data;
    if (r >= 0 && size > 0)
    {
        const auto* first = static_cast<const uint8_t*>(bytes);
        // The bytes read above belong to the message, so the request gets its own copy.
        data.assign(first, first + size);
    }
    std::vector<Option> options;
    if (r >= 0)
    {
        r = readOptions(msg, options);
    }
    if (r < 0)
    {
        // The error setters return a negative errno, which makes sd-bus answer the caller with the
        // error just filled in.
        return sd_bus_error_set_errno(error, r);
    }

    Parsed parsed = parseRequest(netFn, lun, cmd, std::move(data), options);
    if (!parsed.request)
    {
        return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS,
                                parsed.error.c_str());
    }
    ipmi::Response response = self->execute(*parsed.request);
    return sendReply(msg, makeReply(*parsed.request, response));
}

} // namespace ipmid::execute
