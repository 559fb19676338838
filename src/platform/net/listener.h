// The listeners of the Hub's local peers. The loopback listener: a TCP socket bound to 127.0.0.1 that only
// processes of this machine can reach, for a browser coming back from a sign-in; the port is the system's
// choice or a given one, with no address or port reuse, so no other socket can share the port while it is
// held. The private listener: a Unix stream socket in a fresh folder that only this user may enter, for
// the elevated helper, which no other user can even connect to; closing it removes the socket and the
// folder. Both are close-on-exec, so no child inherits them. Accepting waits with poll in steps, so that a
// deadline or a stop request ends the wait within one step.
// Threads: a listener is used by one thread at a time.
// It must never bind another address, never hand out a connection that a child process could inherit,
// and never wait past its deadline by more than one step.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "platform/net/stream.h"
#include "platform/os/file_ops.h"
#include "platform/os/unique_fd.h"

namespace hub::net {

// How a wait for a connection ended.
enum class AcceptEnd {
  connection,  // `stream` is the accepted connection (blocking, close-on-exec)
  deadline,    // the deadline passed without a connection
  stopped,     // the stop test answered true
  failed,      // accept or poll failed: `error`
};

struct Accepted {
  AcceptEnd end = AcceptEnd::failed;
  Stream stream;
  std::error_code error;
};

class Listener {
 public:
  Listener() = default;
  Listener(Listener&&) noexcept = default;
  Listener& operator=(Listener&&) noexcept = default;

  // Listens on 127.0.0.1:`port` (0: the system chooses) with a backlog of `backlog`; non-blocking,
  // close-on-exec, without SO_REUSEADDR or SO_REUSEPORT. The socket, bind or listen error.
  static os::IoResult<Listener> open_loopback(std::uint16_t port = 0, int backlog = 4);

  // Listens on the Unix stream socket `name` in the new folder `folder` (its parent must exist), which
  // is made for this listener with mode 0700: only this user (and root) may enter it, so no other user
  // can connect. Bound through the folder's descriptor, so the folder's path may be of any length.
  // Non-blocking, close-on-exec. Closing the listener removes the socket and the folder. The mkdir
  // (EEXIST when `folder` exists already: it is never shared), open, socket, bind or listen error; a
  // failure leaves nothing behind.
  static os::IoResult<Listener> open_private(const std::filesystem::path& folder, const std::string& name,
                                             int backlog = 4);

  bool is_open() const { return fd_.is_open(); }
  // The bound port (the system's choice when it was opened with 0); 0 for a private listener.
  std::uint16_t port() const { return port_; }
  // The socket's path of a private listener; empty for a loopback one.
  std::filesystem::path socket_path() const;

  // The listening descriptor, for a wait that watches it beside other streams (wait_for_input).
  int fd() const { return fd_.get(); }

  // Takes one waiting connection without waiting (accept4 with SOCK_CLOEXEC; blocking): none when no
  // connection waits. A connection that was reset while queued is skipped; an interrupted call is
  // repeated. The accept error otherwise.
  os::IoResult<std::optional<Stream>> try_accept();

  // Waits for one connection. Each round tries to accept (accept4 with SOCK_CLOEXEC), then asks `stop`
  // (when given), then compares the clock with `deadline` (when given: a deadline exactly reached is
  // still in time), then polls the listener for at most `step` or the time left. A connection that was
  // reset while queued is skipped; an interrupted call is repeated.
  Accepted accept(std::optional<Clock::time_point> deadline, std::chrono::milliseconds step,
                  const std::function<bool()>& stop = {});

  // Closes the listener: its port is free again; a private listener's socket and folder are removed.
  void close();

 private:
  // The folder of a private listener's socket, removed with the socket when it is destroyed.
  struct SocketFolder;
  struct RemoveFolder {
    void operator()(SocketFolder* folder) const noexcept;
  };

  Listener(os::UniqueFd fd, std::uint16_t port) : fd_(std::move(fd)), port_(port) {}

  std::unique_ptr<SocketFolder, RemoveFolder> folder_;  // before fd_: the socket closes first
  os::UniqueFd fd_;
  std::uint16_t port_ = 0;
};

// A TCP socket bound to 127.0.0.1 that never listens: while it is held, its port is nobody else's and
// every connection to it is refused. A port with no peer behind it, which no other process can take
// meanwhile, as a closed port could be.
class BoundPort {
 public:
  BoundPort() = default;
  BoundPort(BoundPort&&) noexcept = default;
  BoundPort& operator=(BoundPort&&) noexcept = default;

  // Binds 127.0.0.1:`port` (0: the system chooses), close-on-exec, without SO_REUSEADDR or
  // SO_REUSEPORT. The socket or bind error (EADDRINUSE while anything else holds the port).
  static os::IoResult<BoundPort> open_loopback(std::uint16_t port = 0);

  bool is_open() const { return fd_.is_open(); }
  std::uint16_t port() const { return port_; }

 private:
  BoundPort(os::UniqueFd fd, std::uint16_t port) : fd_(std::move(fd)), port_(port) {}

  os::UniqueFd fd_;
  std::uint16_t port_ = 0;
};

// Connects a stream to 127.0.0.1:`port` (close-on-exec, blocking); an interrupted connect is repeated.
os::IoResult<Stream> connect_loopback(std::uint16_t port);

// Connects a stream (close-on-exec, blocking) to the Unix socket `name` of the open folder `folder`,
// never through a link: the entry is opened by itself (O_PATH|O_NOFOLLOW) and must be a socket, and the
// connection goes to that very entry. ELOOP for a link, ENOTSOCK for anything else that is no socket;
// the open or connect error otherwise (ECONNREFUSED when nobody listens on it).
os::IoResult<Stream> connect_local_at(const os::File& folder, const std::string& name);

}  // namespace hub::net
