#pragma once

#include <boost/asio/io_context.hpp>
#include <ipmid/handler.hpp>
#include <ipmid/message.hpp>
#include <ipmid/oemrouter.hpp>
#include <ipmid/types.hpp>
#include <sdbusplus/asio/connection.hpp>

#include <memory>

// The daemon's event loop; providers put timers on it that must fire on
// the request thread. Valid while providers are loaded and until after
// their global objects are destroyed.
std::shared_ptr<boost::asio::io_context> getIoContext();

// The daemon's system bus connection, processed on getIoContext().
std::shared_ptr<sdbusplus::asio::connection> getSdBus();
