#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <ipmid/types.hpp>

#include <functional>
#include <string>

namespace ipmid::dummy
{

using Execute = std::function<ipmi::Response(const ipmi::Request&)>;

// Serves ipmitool's dummy interface on a unix socket: any number of
// clients, each answered as its frames arrive, on the io_context's thread.
// The listening socket and every client socket are close-on-exec, so the
// commands providers run through the shell do not inherit them.
class Server
{
  public:
    // Removes a stale socket file first; throws when it cannot listen.
    Server(boost::asio::io_context& io, std::string path, Execute execute);
    ~Server();

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

  private:
    void waitForClients();
    void acceptPending();
    void retryLater(const boost::system::error_code& ec);

    std::string path;
    Execute execute;
    boost::asio::local::stream_protocol::acceptor acceptor;
    // Re-arms accept after a failure such as EMFILE.
    boost::asio::steady_timer retryTimer;
    bool acceptFailing = false;
};

} // namespace ipmid::dummy
