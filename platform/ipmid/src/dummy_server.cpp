/*
 * Listens on a unix socket and runs a read, execute, write cycle for each client on the
 * io_context. The Server alternates between waiting for connections, draining the accept queue
 * and, after a failure, waiting on a timer; one of those waits is pending at a time. Each accepted
 * socket moves into a Session that no list holds: the callback of its outstanding read or write
 * owns it. A Session therefore ends, and its socket closes, when a callback returns without
 * starting another operation.
 */
#include "dummy_server.hpp"

#include "dummy_frame.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/write.hpp>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace ipmid::dummy
{

namespace
{

using Socket = boost::asio::local::stream_protocol::socket;

constexpr std::chrono::milliseconds acceptRetryDelay{100};

// Asio opens and accepts without SOCK_CLOEXEC.
bool setCloseOnExec(int fd)
{
    // The existing flags are read first so that setting FD_CLOEXEC keeps them. On failure errno is
    // left for the caller to report.
    int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

// One client's connection. It has a single operation outstanding at a time, so chunk and pending
// need no locking. It must be owned by a shared_ptr before start() is called, because read() uses
// shared_from_this(), which would throw otherwise.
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
        // The buffer is a member because it must outlive this call; the captured self keeps it
        // alive until onRead runs.
        socket.async_read_some(
            boost::asio::buffer(chunk),
            [self = shared_from_this()](const boost::system::error_code& ec,
                                        size_t n) { self->onRead(ec, n); });
    }

    void onRead(const boost::system::error_code& ec, size_t n)
    {
        // A client that closes its end also arrives here, as an end-of-file error. handleFrames
        // has already removed the whole frames, so bytes still pending belong to an unfinished
        // one.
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
        // Appended rather than decoded in place, since a stream read may end inside a frame or
        // bring several at once.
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
                // Nothing after the bad header can be framed, so the rest is discarded. Replies to
                // earlier frames in this batch are still sent before the socket closes.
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
            // toRequest gets a copy of the frame because encodeReply still needs the original. The
            // call is synchronous, so other clients on this thread wait until the handler returns.
            ipmi::Response response = execute(toRequest(frame));
            std::vector<uint8_t> reply = encodeReply(frame, response);
            out.insert(out.end(), reply.begin(), reply.end());
        }
        // Erased once, after the loop. With frames of 16 and 19 bytes followed by 5 bytes of a
        // third, used is 35 and those 5 bytes stay for the next read.
        pending.erase(pending.begin(), pending.begin() + used);

        // No reply is due: either more bytes are needed, or the client is done and returning
        // without a read releases the session.
        if (out.empty())
        {
            if (!close)
            {
                read();
            }
            return;
        }
        // async_write does not copy the bytes, so the completion handler shares ownership of them
        // until the write ends.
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
                // Reading resumes only after the replies are written, so a client that does not
                // collect them cannot make more pile up here. When close is set, dropping self
                // here closes the socket.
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
    path(std::move(path)), execute(std::move(execute)), acceptor(io),
    retryTimer(io)
{
    // A socket file left by an earlier run would make bind fail.
    ::unlink(this->path.c_str());
    // The member is named explicitly because the parameter of the same name has been moved from.
    boost::asio::local::stream_protocol::endpoint endpoint(this->path);
    acceptor.open(endpoint.protocol());
    if (!setCloseOnExec(acceptor.native_handle()))
    {
        throw boost::system::system_error(
            boost::system::error_code(errno, boost::system::system_category()),
            "dummy socket close-on-exec");
    }
    acceptor.bind(endpoint);
    acceptor.listen();
    // acceptPending calls accept until the queue is empty; on a blocking socket that last call
    // would stall the whole event loop.
    acceptor.non_blocking(true);
    waitForClients();
}

Server::~Server()
{
    // The error_code overload keeps close from throwing out of the destructor. Closing and
    // cancelling end the outstanding waits with operation_aborted, on which their handlers return
    // without using this. Sessions hold their own copy of execute and are not stopped here.
    boost::system::error_code ec;
    acceptor.close(ec);
    retryTimer.cancel();
    ::unlink(path.c_str());
}

void Server::waitForClients()
{
    acceptor.async_wait(boost::asio::socket_base::wait_read,
                        [this](const boost::system::error_code& ec) {
                            if (ec == boost::asio::error::operation_aborted)
                            {
                                return;
                            }
                            acceptPending();
                        });
}

// Takes every queued connection, then waits for the next one. A failure
// episode (EMFILE or ENFILE leave the connection queued, so accepting again
// at once would spin) is logged once and ends only when the queue is empty.
void Server::acceptPending()
{
    for (;;)
    {
        boost::system::error_code ec;
        Socket socket = acceptor.accept(ec);
        // The queue is empty, which is the only point where a failure episode is declared over.
        if (ec == boost::asio::error::would_block ||
            ec == boost::asio::error::try_again)
        {
            if (acceptFailing)
            {
                acceptFailing = false;
                std::fprintf(stderr, "ipmid: dummy accept works again\n");
            }
            waitForClients();
            return;
        }
        // Only this attempt was lost, so the next one is made at once, without the retry delay.
        if (ec == boost::asio::error::connection_aborted ||
            ec == boost::asio::error::interrupted)
        {
            continue;
        }
        if (ec)
        {
            retryLater(ec);
            return;
        }
        // A failure here is only logged; the client is still served.
        if (!setCloseOnExec(socket.native_handle()))
        {
            std::fprintf(stderr, "ipmid: dummy client not close-on-exec: %s\n",
                         std::strerror(errno));
        }
        static unsigned nextId = 0;
        // start() begins a read whose handler holds a reference, so the session outlives this
        // temporary pointer. The id serves only to tell clients apart in the log.
        std::make_shared<Session>(std::move(socket), execute, ++nextId)
            ->start();
    }
}

// Waits before the next try and keeps serving the clients already
// connected meanwhile.
void Server::retryLater(const boost::system::error_code& ec)
{
    if (!acceptFailing)
    {
        acceptFailing = true;
        std::fprintf(stderr,
                     "ipmid: dummy accept failed: %s; retrying every %lld "
                     "ms\n",
                     ec.message().c_str(),
                     static_cast<long long>(acceptRetryDelay.count()));
    }
    retryTimer.expires_after(acceptRetryDelay);
    // Goes straight back to acceptPending, which either arms the socket wait again or comes back
    // here for another delay.
    retryTimer.async_wait([this](const boost::system::error_code& timerEc) {
        if (timerEc == boost::asio::error::operation_aborted)
        {
            return;
        }
        acceptPending();
    });
}

} // namespace ipmid::dummy
