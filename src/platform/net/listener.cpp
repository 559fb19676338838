#include "platform/net/listener.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

#include "platform/os/system.h"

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

// The address of `name` in the folder open at `folder_fd`, reached through the descriptor's entry in
// /proc/self/fd, so that the folder's own path needs no room in the address.
std::optional<sockaddr_un> address_in(int folder_fd, const std::string& name) {
  const std::string path = "/proc/self/fd/" + std::to_string(folder_fd) + (name.empty() ? "" : "/" + name);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

}  // namespace

struct Listener::SocketFolder {
  os::UniqueFd folder;
  std::filesystem::path path;
  std::string name;
  bool bound = false;
};

void Listener::RemoveFolder::operator()(SocketFolder* folder) const noexcept {
  // Removed through the folder's descriptor, then the folder itself: both are ours, made by this listener.
  if (folder->bound) (void)::unlinkat(folder->folder.get(), folder->name.c_str(), 0);
  folder->folder.reset();
  (void)::rmdir(folder->path.c_str());
  delete folder;  // NOLINT(cppcoreguidelines-owning-memory): the deleter of the owning unique_ptr
}

os::IoResult<Listener> Listener::open_private(const std::filesystem::path& folder, const std::string& name,
                                              int backlog) {
  if (name.empty() || name.find('/') != std::string::npos)
    return {{}, std::make_error_code(std::errc::invalid_argument)};
  if (auto error = os::create_private_folder(folder)) return {{}, error};
  std::unique_ptr<SocketFolder, RemoveFolder> made(new SocketFolder{.path = folder, .name = name});
  made->folder = os::UniqueFd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!made->folder) return {{}, last_error()};
  os::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return {{}, last_error()};
  const auto address = address_in(made->folder.get(), name);
  if (!address) return {{}, std::make_error_code(std::errc::filename_too_long)};
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
    return {{}, last_error()};
  made->bound = true;
  if (::listen(socket.get(), backlog) != 0) return {{}, last_error()};
  Listener listener(std::move(socket), 0);
  listener.folder_ = std::move(made);
  return {std::move(listener), {}};
}

std::filesystem::path Listener::socket_path() const {
  return folder_ ? folder_->path / folder_->name : std::filesystem::path();
}

void Listener::close() {
  fd_.reset();
  folder_.reset();
}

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

namespace {

// Connects `stream` to `address`; an interrupted connect is waited for and its outcome read.
template <class Address>
std::error_code connect_to(const Stream& stream, const Address& address) {
  if (::connect(stream.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINTR) return last_error();
    // An interrupted connect goes on in the background: wait for it to end, then read its outcome.
    pollfd watched{.fd = stream.fd(), .events = POLLOUT, .revents = 0};
    while (::poll(&watched, 1, -1) < 0) {
      if (errno != EINTR) return last_error();
    }
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(stream.fd(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) return last_error();
    if (error != 0) return {error, std::system_category()};
  }
  return {};
}

}  // namespace

os::IoResult<Stream> connect_loopback(std::uint16_t port) {
  Stream stream(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!stream.is_open()) return {{}, last_error()};
  if (auto error = connect_to(stream, loopback_address(port))) return {{}, error};
  return {std::move(stream), {}};
}

os::IoResult<Stream> connect_local_at(const os::File& folder, const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos)
    return {{}, std::make_error_code(std::errc::invalid_argument)};
  // The entry itself, never what a link names: the connection then goes to this very inode.
  const os::UniqueFd entry(::openat(folder.fd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!entry) return {{}, last_error()};
  struct stat info {};
  if (::fstat(entry.get(), &info) != 0) return {{}, last_error()};
  if (S_ISLNK(info.st_mode)) return {{}, std::make_error_code(std::errc::too_many_symbolic_link_levels)};
  if (!S_ISSOCK(info.st_mode)) return {{}, std::make_error_code(std::errc::not_a_socket)};
  const auto address = address_in(entry.get(), "");
  if (!address) return {{}, std::make_error_code(std::errc::filename_too_long)};
  Stream stream(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!stream.is_open()) return {{}, last_error()};
  if (auto error = connect_to(stream, *address)) return {{}, error};
  return {std::move(stream), {}};
}

}  // namespace hub::net
