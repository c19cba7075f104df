#include "dummy_server.hpp"

#include "dummy_frame.hpp"

#include <unistd.h>

#include <boost/asio/write.hpp>

#include <array>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

namespace ipmid::dummy
{

namespace
{

using Socket = boost::asio::local::stream_protocol::socket;

class Session : public std::enable_shared_from_this<Session>
{
  public:
    Session(Socket socket, Execute execute, unsigned id) :
        socket(std::move(socket)), execute(std::move(execute)), id(id)
    {}

    void start()
    {
        read();
    }

  private:
    void read()
    {
        socket.async_read_some(
            boost::asio::buffer(chunk),
            [self = shared_from_this()](const boost::system::error_code& ec,
                                        size_t n) { self->onRead(ec, n); });
    }

    void onRead(const boost::system::error_code& ec, size_t n)
    {
        if (ec)
        {
            if (!pending.empty())
            {
                std::fprintf(stderr,
                             "ipmid: dummy client %u left mid-frame with %zu "
                             "bytes unanswered\n",
                             id, pending.size());
            }
            return;
        }
        pending.insert(pending.end(), chunk.begin(), chunk.begin() + n);
        handleFrames();
    }

    // Answers every whole frame received so far, then sends the replies
    // together and goes back to reading once they are out.
    void handleFrames()
    {
        std::vector<uint8_t> out;
        bool close = false;
        size_t used = 0;
        while (!close)
        {
            Decoded decoded =
                decodeRequest(std::span<const uint8_t>(pending).subspan(used));
            if (decoded.status == DecodeStatus::incomplete)
            {
                break;
            }
            if (decoded.status == DecodeStatus::tooLong)
            {
                std::fprintf(stderr,
                             "ipmid: dummy client %u sent data_len %zu (at "
                             "most %zu): closing it\n",
                             id, decoded.dataLen, maxRequestData);
                close = true;
                used = pending.size();
                break;
            }
            used += decoded.consumed;
            if (decoded.status == DecodeStatus::goodbye)
            {
                close = true;
                used = pending.size();
                break;
            }
            RequestFrame frame = std::move(decoded.frame);
            ipmi::Response response = execute(toRequest(frame));
            std::vector<uint8_t> reply = encodeReply(frame, response);
            out.insert(out.end(), reply.begin(), reply.end());
        }
        pending.erase(pending.begin(), pending.begin() + used);

        if (out.empty())
        {
            if (!close)
            {
                read();
            }
            return;
        }
        auto data = std::make_shared<std::vector<uint8_t>>(std::move(out));
        boost::asio::async_write(
            socket, boost::asio::buffer(*data),
            [self = shared_from_this(), data,
             close](const boost::system::error_code& ec, size_t) {
                if (ec)
                {
                    std::fprintf(stderr,
                                 "ipmid: dummy client %u: reply not sent: "
                                 "%s\n",
                                 self->id, ec.message().c_str());
                    return;
                }
                if (!close)
                {
                    self->read();
                }
            });
    }

    Socket socket;
    Execute execute;
    unsigned id;
    std::array<uint8_t, 4096> chunk{};
    std::vector<uint8_t> pending;
};

} // namespace

Server::Server(boost::asio::io_context& io, std::string path, Execute execute) :
    path(std::move(path)), execute(std::move(execute)), acceptor(io)
{
    // A socket file left by an earlier run would make bind fail.
    ::unlink(this->path.c_str());
    boost::asio::local::stream_protocol::endpoint endpoint(this->path);
    acceptor.open(endpoint.protocol());
    acceptor.bind(endpoint);
    acceptor.listen();
    accept();
}

Server::~Server()
{
    boost::system::error_code ec;
    acceptor.close(ec);
    ::unlink(path.c_str());
}

void Server::accept()
{
    acceptor.async_accept(
        [this](const boost::system::error_code& ec, Socket socket) {
            if (ec == boost::asio::error::operation_aborted)
            {
                return;
            }
            if (!ec)
            {
                static unsigned nextId = 0;
                std::make_shared<Session>(std::move(socket), execute, ++nextId)
                    ->start();
            }
            else
            {
                std::fprintf(stderr, "ipmid: dummy accept failed: %s\n",
                             ec.message().c_str());
            }
            accept();
        });
}

} // namespace ipmid::dummy
