#pragma once

#include "forwarder.hpp"

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include <map>
#include <memory>
#include <string>

namespace bridge
{

class Session;

// Serves ipmitool's dummy interface on a unix socket: any number of
// clients, each with one request at ipmid at a time, answered in order;
// the requests of different clients are at ipmid together. The listening
// socket and every client socket are close-on-exec.
class Server
{
  public:
    // Removes a stale socket file first (refuses a live one, or a file
    // that is no socket); the file appears only once it listens. Throws
    // when it cannot listen.
    Server(boost::asio::io_context& io, std::string path, Forwarder& forwarder);
    // Drops every client, cancels their calls, removes the socket file.
    ~Server();

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

  private:
    friend class Session;

    void waitForClients();
    void acceptPending();
    void retryLater(int error);
    void drop(unsigned id);

    boost::asio::io_context& io;
    std::string path;
    Forwarder& forwarder;
    boost::asio::local::stream_protocol::acceptor acceptor;
    // Re-arms accept after a failure such as EMFILE.
    boost::asio::steady_timer retryTimer;
    bool acceptFailing = false;
    // The socket file this server made, so it removes only that one.
    dev_t fileDevice = 0;
    ino_t fileInode = 0;
    unsigned nextId = 0;
    std::map<unsigned, std::shared_ptr<Session>> sessions;
};

} // namespace bridge
