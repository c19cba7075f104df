#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <ipmid/types.hpp>

#include <functional>
#include <string>

namespace ipmid::dummy
{

using Execute = std::function<ipmi::Response(const ipmi::Request&)>;

// Serves ipmitool's dummy interface on a unix socket: any number of
// clients, each answered as its frames arrive, on the io_context's thread.
class Server
{
  public:
    // Removes a stale socket file first; throws when it cannot listen.
    Server(boost::asio::io_context& io, std::string path, Execute execute);
    ~Server();

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

  private:
    void accept();

    std::string path;
    Execute execute;
    boost::asio::local::stream_protocol::acceptor acceptor;
};

} // namespace ipmid::dummy
