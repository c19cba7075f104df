#include "server.hpp"

#include "dummy_frame.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

namespace bridge
{

namespace
{

using Protocol = boost::asio::local::stream_protocol;
using Socket = Protocol::socket;

constexpr std::chrono::milliseconds acceptRetryDelay{100};

[[noreturn]] void fail(const std::string& what, int error)
{
    throw std::runtime_error(what + ": " + std::strerror(error));
}

// Makes room for the socket file: a socket nobody accepts on is a leftover
// of an earlier run and goes; anything else stays and stops us.
void clearStaleSocket(boost::asio::io_context& io, const std::string& path)
{
    struct stat st
    {};
    if (::lstat(path.c_str(), &st) != 0)
    {
        if (errno == ENOENT)
        {
            return;
        }
        fail(path, errno);
    }
    if (!S_ISSOCK(st.st_mode))
    {
        throw std::runtime_error(path + " exists and is not a socket");
    }
    Socket probe(io);
    boost::system::error_code ec;
    probe.connect(Protocol::endpoint(path), ec);
    if (!ec)
    {
        throw std::runtime_error("a server already listens on " + path);
    }
    if (ec != boost::asio::error::connection_refused)
    {
        throw std::runtime_error(path + ": " + ec.message());
    }
    ::unlink(path.c_str());
}

} // namespace

// One client: reads a frame, forwards it, writes the reply, then the next
// frame. Nothing is read while a request is at ipmid, which bounds what a
// client can make the bridge hold, and keeps its replies in order.
class Session : public std::enable_shared_from_this<Session>
{
  public:
    Session(Server& server, Socket socket, unsigned id) :
        server(server), socket(std::move(socket)), id(id)
    {}

    void start()
    {
        next();
    }

    // Closes the connection and cancels a call in flight.
    void stop()
    {
        finished = true;
        call.reset();
        boost::system::error_code ec;
        socket.close(ec);
    }

  private:
    void readMore()
    {
        socket.async_read_some(
            boost::asio::buffer(chunk),
            [self = shared_from_this()](const boost::system::error_code& ec,
                                        size_t n) { self->onRead(ec, n); });
    }

    void onRead(const boost::system::error_code& ec, size_t n)
    {
        if (finished)
        {
            return;
        }
        if (ec)
        {
            if (!pending.empty())
            {
                std::fprintf(stderr,
                             "ipmi-dummy-bridge: client %u left mid-frame "
                             "with %zu bytes unanswered\n",
                             id, pending.size());
            }
            finish();
            return;
        }
        pending.insert(pending.end(), chunk.begin(), chunk.begin() + n);
        next();
    }

    // Takes the next whole frame of what the client sent, or reads more.
    void next()
    {
        dummy::Decoded decoded = dummy::decodeRequest(pending);
        switch (decoded.status)
        {
            case dummy::DecodeStatus::incomplete:
                readMore();
                return;
            case dummy::DecodeStatus::goodbye:
                finish();
                return;
            case dummy::DecodeStatus::tooLong:
                // What follows cannot be told apart from frames: answer
                // this one, then hang up.
                std::fprintf(stderr,
                             "ipmi-dummy-bridge: client %u sent data_len %zu "
                             "(at most %zu): answered 0xC7, closing it\n",
                             id, decoded.dataLen, dummy::maxRequestData);
                pending.clear();
                send(dummy::encodeReply(
                         replyTo(decoded.request, ccReqDataLenInvalid)),
                     true);
                return;
            case dummy::DecodeStatus::request:
                pending.erase(pending.begin(),
                              pending.begin() + static_cast<std::ptrdiff_t>(
                                                    decoded.consumed));
                forward(decoded.request);
                return;
        }
    }

    void forward(const Request& request)
    {
        // The call belongs to this session and dies with it, so the
        // callback never outlives `this`.
        call = server.forwarder.forward(
            request, [this](Reply reply) { onReply(std::move(reply)); });
        if (!call)
        {
            boost::asio::post(socket.get_executor(),
                              [self = shared_from_this(),
                               reply = replyTo(request, ccUnspecifiedError)] {
                                  if (!self->finished)
                                  {
                                      self->onReply(reply);
                                  }
                              });
        }
    }

    void onReply(Reply reply)
    {
        call.reset();
        send(dummy::encodeReply(reply), false);
    }

    // One reply, in one write: the client reads header and data at once.
    void send(std::vector<uint8_t> bytes, bool closeAfter)
    {
        out = std::move(bytes);
        boost::asio::async_write(
            socket, boost::asio::buffer(out),
            [self = shared_from_this(),
             closeAfter](const boost::system::error_code& ec, size_t) {
                if (self->finished)
                {
                    return;
                }
                if (ec)
                {
                    std::fprintf(stderr,
                                 "ipmi-dummy-bridge: client %u: reply not "
                                 "sent: %s\n",
                                 self->id, ec.message().c_str());
                    self->finish();
                    return;
                }
                if (closeAfter)
                {
                    self->finish();
                    return;
                }
                self->next();
            });
    }

    void finish()
    {
        auto self = shared_from_this();
        stop();
        server.drop(id);
    }

    Server& server;
    Socket socket;
    unsigned id;
    bool finished = false;
    std::array<uint8_t, 4096> chunk{};
    std::vector<uint8_t> pending;
    std::vector<uint8_t> out;
    std::unique_ptr<PendingCall> call;
};

Server::Server(boost::asio::io_context& io, std::string path,
               Forwarder& forwarder) :
    io(io),
    path(std::move(path)), forwarder(forwarder), acceptor(io), retryTimer(io)
{
    clearStaleSocket(io, this->path);

    // Bound and listening under a staging name, then renamed: whoever sees
    // the file can connect at once.
    const std::string staging = this->path + ".tmp";
    ::unlink(staging.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
    {
        fail("socket", errno);
    }
    boost::system::error_code ec;
    acceptor.assign(Protocol(), fd, ec);
    if (ec)
    {
        ::close(fd);
        throw std::runtime_error("socket: " + ec.message());
    }
    try
    {
        acceptor.bind(Protocol::endpoint(staging));
        acceptor.listen();
    }
    catch (const boost::system::system_error& e)
    {
        ::unlink(staging.c_str());
        throw std::runtime_error(staging + ": " + e.code().message());
    }
    if (::rename(staging.c_str(), this->path.c_str()) != 0)
    {
        int error = errno;
        ::unlink(staging.c_str());
        fail(this->path, error);
    }
    struct stat st
    {};
    if (::stat(this->path.c_str(), &st) == 0)
    {
        fileDevice = st.st_dev;
        fileInode = st.st_ino;
    }
    waitForClients();
}

Server::~Server()
{
    auto dropped = std::move(sessions);
    for (auto& [id, session] : dropped)
    {
        session->stop();
    }
    boost::system::error_code ec;
    acceptor.close(ec);
    retryTimer.cancel();
    struct stat st
    {};
    if (::stat(path.c_str(), &st) == 0 && st.st_dev == fileDevice &&
        st.st_ino == fileInode)
    {
        ::unlink(path.c_str());
    }
}

void Server::drop(unsigned id)
{
    sessions.erase(id);
}

void Server::waitForClients()
{
    acceptor.async_wait(Protocol::acceptor::wait_read,
                        [this](const boost::system::error_code& ec) {
                            if (!ec)
                            {
                                acceptPending();
                            }
                        });
}

// Takes every queued connection, then waits for the next one. A failure
// episode (EMFILE or ENFILE leave the connection queued, so accepting again
// at once would spin) is logged once and ends only when the queue is empty.
void Server::acceptPending()
{
    for (;;)
    {
        int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr,
                           SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
        {
            int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK)
            {
                if (acceptFailing)
                {
                    acceptFailing = false;
                    std::fprintf(stderr,
                                 "ipmi-dummy-bridge: accept works again\n");
                }
                waitForClients();
                return;
            }
            if (error == ECONNABORTED || error == EINTR)
            {
                continue;
            }
            retryLater(error);
            return;
        }
        Socket socket(io);
        boost::system::error_code ec;
        socket.assign(Protocol(), fd, ec);
        if (ec)
        {
            ::close(fd);
            std::fprintf(stderr, "ipmi-dummy-bridge: client not taken: %s\n",
                         ec.message().c_str());
            continue;
        }
        const unsigned id = ++nextId;
        auto session = std::make_shared<Session>(*this, std::move(socket), id);
        sessions.emplace(id, session);
        session->start();
    }
}

// Waits before the next try and keeps serving the clients already
// connected meanwhile.
void Server::retryLater(int error)
{
    if (!acceptFailing)
    {
        acceptFailing = true;
        std::fprintf(stderr,
                     "ipmi-dummy-bridge: accept failed: %s; retrying every "
                     "%lld ms\n",
                     std::strerror(error),
                     static_cast<long long>(acceptRetryDelay.count()));
    }
    retryTimer.expires_after(acceptRetryDelay);
    retryTimer.async_wait([this](const boost::system::error_code& ec) {
        if (!ec)
        {
            acceptPending();
        }
    });
}

} // namespace bridge
