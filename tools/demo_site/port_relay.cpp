/*
 * Accepts TCP connections on a loopback port and copies their bytes to and from a second loopback
 * port without looking at them. The constructor opens the listener and starts one accepting
 * thread, which hands each client socket to a new thread running pump. These threads borrow the
 * read end of one pipe and poll it beside their sockets, so closing the write end stops them
 * together. The destructor joins them before the shared State is freed.
 */
#include "port_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/os/unique_fd.h"

namespace hub::demo {
namespace {

using Fd = os::UniqueFd;

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Writes all of `size` bytes; false when the peer is gone.
bool write_all(int fd, const char* data, std::size_t size) {
  // send may take only part of the data: if it accepts 10000 of 16384 bytes, the loop goes round
  // again for the other 6384. MSG_NOSIGNAL turns a closed peer into an error return instead of a
  // SIGPIPE, which by default ends the process.
  while (size > 0) {
    const ssize_t written = ::send(fd, data, size, MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Copies both ways until either side closes or `wake` becomes readable (the relay stops).
void pump(Fd client, int target_port, int wake) {
  Fd upstream(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (upstream.get() < 0) return;
  const sockaddr_in address = loopback(target_port);
  if (::connect(upstream.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return;
  std::array<char, 16384> buffer{};
  while (true) {
    std::array<pollfd, 3> fds{{{client.get(), POLLIN, 0}, {upstream.get(), POLLIN, 0}, {wake, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The closed write end shows up as POLLHUP, which poll reports unasked, so any event counts,
    // not just POLLIN.
    if (fds[2].revents != 0) return;
    for (int side = 0; side < 2; ++side) {
      if (fds[side].revents == 0) continue;
      const int from = side == 0 ? client.get() : upstream.get();
      const int to = side == 0 ? upstream.get() : client.get();
      const ssize_t got = ::recv(from, buffer.data(), buffer.size(), 0);
      // Moves on to the other side; the unread bytes stay queued and the next poll reports them
      // again.
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0 || !write_all(to, buffer.data(), static_cast<std::size_t>(got))) return;
    }
  }
}

}  // namespace

struct PortRelay::State {
  Fd listener;
  std::array<int, 2> wake{-1, -1};  // a pipe whose write end is closed to stop every thread
  int target = 0;
  std::thread acceptor;
  std::mutex mutex;
  std::vector<std::thread> connections;

  // Also runs when the constructor throws halfway, where ~PortRelay does not; -1 marks an end that
  // was not opened or is already closed.
  ~State() {
    for (int fd : wake) {
      if (fd >= 0) ::close(fd);
    }
  }
};

PortRelay::PortRelay(int port, int target) : state_(std::make_unique<State>()) {
  state_->target = target;
  if (::pipe2(state_->wake.data(), O_CLOEXEC) != 0) throw std::runtime_error("cannot create a pipe");
  state_->listener = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (state_->listener.get() < 0) throw std::runtime_error("cannot create a socket");
  const int yes = 1;
  ::setsockopt(state_->listener.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  const sockaddr_in address = loopback(port);
  if (::bind(state_->listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(state_->listener.get(), 64) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                             std::strerror(errno));
  }
  // Started last, since a later throw would destroy a joinable std::thread and terminate the
  // process.
  state_->acceptor = std::thread([state = state_.get()] {
    while (true) {
      std::array<pollfd, 2> fds{{{state->listener.get(), POLLIN, 0}, {state->wake[0], POLLIN, 0}}};
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      Fd client(::accept4(state->listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (client.get() < 0) continue;
      std::lock_guard lock(state->mutex);
      state->connections.emplace_back(pump, std::move(client), state->target, state->wake[0]);
    }
  });
}

PortRelay::~PortRelay() {
  // Closing the write end makes the read end readable for every poll at once.
  ::close(state_->wake[1]);
  state_->wake[1] = -1;
  if (state_->acceptor.joinable()) state_->acceptor.join();
  // With the acceptor joined the list can no longer grow, so the loop reaches every connection
  // thread.
  std::lock_guard lock(state_->mutex);
  for (auto& connection : state_->connections) connection.join();
}

}  // namespace hub::demo
