#include "platform/net/listener.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <span>
#include <utility>

namespace hub::net {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A TCP socket bound to 127.0.0.1:`port` with the socket flags `flags`, and the port it got. No
// SO_REUSEADDR or SO_REUSEPORT: no other socket may share the port while it is held.
os::IoResult<std::pair<os::UniqueFd, std::uint16_t>> bind_loopback(std::uint16_t port, int flags) {
  os::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0));
  if (!socket) return {{}, last_error()};
  sockaddr_in address = loopback_address(port);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return {{}, last_error()};
  socklen_t size = sizeof address;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
    return {{}, last_error()};
  return {{std::move(socket), ntohs(address.sin_port)}, {}};
}

}  // namespace

os::IoResult<Listener> Listener::open_loopback(std::uint16_t port, int backlog) {
  auto bound = bind_loopback(port, SOCK_NONBLOCK);
  if (bound.error) return {{}, bound.error};
  if (::listen(bound.value.first.get(), backlog) != 0) return {{}, last_error()};
  return {Listener(std::move(bound.value.first), bound.value.second), {}};
}

os::IoResult<BoundPort> BoundPort::open_loopback(std::uint16_t port) {
  auto bound = bind_loopback(port, 0);
  if (bound.error) return {{}, bound.error};
  return {BoundPort(std::move(bound.value.first), bound.value.second), {}};
}

os::IoResult<std::optional<Stream>> Listener::try_accept() {
  while (true) {
    // Linux does not hand the listener's O_NONBLOCK to the accepted socket: it is blocking.
    const int accepted = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted >= 0) return {Stream(accepted), {}};
    // A connection reset while it was queued is gone; the next one may be waiting behind it.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {std::nullopt, {}};
    return {std::nullopt, last_error()};
  }
}

Accepted Listener::accept(std::optional<Clock::time_point> deadline, std::chrono::milliseconds step,
                          const std::function<bool()>& stop) {
  Accepted result;
  while (true) {
    auto taken = try_accept();
    if (taken.error) {
      result.error = taken.error;
      return result;
    }
    if (taken.value) {
      result.end = AcceptEnd::connection;
      result.stream = std::move(*taken.value);
      return result;
    }
    if (stop && stop()) {
      result.end = AcceptEnd::stopped;
      return result;
    }
    auto wait = step;
    if (deadline) {
      const auto now = Clock::now();
      if (now > *deadline) {
        result.end = AcceptEnd::deadline;
        return result;
      }
      // One more round at the deadline itself, which is still in time.
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now));
    }
    const int listening = fd_.get();
    if (const auto waited = wait_for_input(std::span<const int>(&listening, 1), Clock::now() + wait);
        waited.error) {
      result.error = waited.error;
      return result;
    }
  }
}

os::IoResult<Stream> connect_loopback(std::uint16_t port) {
  Stream stream(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!stream.is_open()) return {{}, last_error()};
  const sockaddr_in address = loopback_address(port);
  if (::connect(stream.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINTR) return {{}, last_error()};
    // An interrupted connect goes on in the background: wait for it to end, then read its outcome.
    pollfd watched{.fd = stream.fd(), .events = POLLOUT, .revents = 0};
    while (::poll(&watched, 1, -1) < 0) {
      if (errno != EINTR) return {{}, last_error()};
    }
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(stream.fd(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) return {{}, last_error()};
    if (error != 0) return {{}, std::error_code(error, std::system_category())};
  }
  return {std::move(stream), {}};
}

}  // namespace hub::net
