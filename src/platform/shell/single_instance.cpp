/*
 * Lets one process per folder listen on a Unix socket and hands a later start's working folder and
 * arguments to it. acquire_single_instance holds a file lock while it tries to connect: an
 * acknowledged message means the work was handed over, and a failed connect means this process
 * binds the socket and gets a server. Once started, the server's thread takes one peer at a time,
 * checks its user, decodes the message, acknowledges it and calls the handler. Texts are framed by
 * length, and the sender closing its writing side marks the end.
 */
#include "platform/shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include "platform/os/unique_fd.h"

namespace hub::shell {

namespace {

constexpr std::string_view magic = "HUB-INSTANCE-1\n";
constexpr std::size_t max_texts = 4096;
constexpr std::size_t max_total = std::size_t{1} << 20;
// Bounds each single wait, not the whole exchange: every chunk that gets through starts it anew.
constexpr int io_timeout_ms = 5000;
constexpr char ack = 'K';

using Fd = os::UniqueFd;

void put_u32(std::string& out, std::uint32_t value) {
  // Lowest byte first, whatever the host's order: 258 is written as 02 01 00 00.
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

bool get_u32(std::string_view& in, std::uint32_t& value) {
  if (in.size() < 4) return false;
  value = 0;
  for (int i = 0; i < 4; ++i) value |= std::uint32_t{static_cast<unsigned char>(in[i])} << (8 * i);
  in.remove_prefix(4);
  return true;
}

bool wait_for(int fd, short events) {
  pollfd item{fd, events, 0};
  for (;;) {
    const int ready = ::poll(&item, 1, io_timeout_ms);
    // A hang-up or an error also counts as ready; the send or recv that follows reports it.
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    if (!wait_for(fd, POLLOUT)) return false;
    // MSG_NOSIGNAL turns a vanished peer into an error return; otherwise SIGPIPE could end the
    // process. A short write is normal, and the loop sends the rest.
    const ssize_t written = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Reads until the peer closes its side or the limit is passed.
std::optional<std::string> read_message(int fd) {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    if (!wait_for(fd, POLLIN)) return std::nullopt;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(got));
    if (bytes.size() > max_total + 64) return std::nullopt;
  }
}

sockaddr_un address_of(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies the ending null too, so the path must be shorter than sun_path; acquire_single_instance
  // checks that first.
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  return address;
}

}  // namespace

std::string encode_handover(const std::string& cwd, const std::vector<std::string>& args) {
  std::string out(magic);
  // The count includes the working folder: "/a" with the one argument "x" gives count 2, then 2
  // "/a" and 1 "x", 30 bytes with the 15 of the magic.
  put_u32(out, static_cast<std::uint32_t>(args.size() + 1));
  put_u32(out, static_cast<std::uint32_t>(cwd.size()));
  out += cwd;
  for (const auto& arg : args) {
    put_u32(out, static_cast<std::uint32_t>(arg.size()));
    out += arg;
  }
  return out;
}

std::optional<std::pair<std::string, std::vector<std::string>>> decode_handover(std::string_view bytes) {
  if (bytes.size() > max_total + 64 || !bytes.starts_with(magic)) return std::nullopt;
  bytes.remove_prefix(magic.size());
  std::uint32_t count = 0;
  // A count of 0 is refused because the first text is the working folder, which front() below
  // relies on.
  if (!get_u32(bytes, count) || count == 0 || count > max_texts) return std::nullopt;
  std::vector<std::string> texts;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t length = 0;
    // Compared with what is left after the length field itself; substr would silently shorten a
    // text that claims more.
    if (!get_u32(bytes, length) || length > bytes.size()) return std::nullopt;
    texts.emplace_back(bytes.substr(0, length));
    bytes.remove_prefix(length);
  }
  if (!bytes.empty()) return std::nullopt;
  std::string cwd = std::move(texts.front());
  texts.erase(texts.begin());
  return std::make_pair(std::move(cwd), std::move(texts));
}

// Takes over the descriptor and the socket file: the destructor closes the one and removes the
// other.
SingleInstanceServer::SingleInstanceServer(int listen_fd, std::filesystem::path socket_path)
    : listen_fd_(listen_fd), wake_fd_(::eventfd(0, EFD_CLOEXEC)), socket_path_(std::move(socket_path)) {}

SingleInstanceServer::~SingleInstanceServer() {
  if (thread_.joinable()) {
    thread_.request_stop();
    const std::uint64_t one = 1;
    // The thread polls without a timeout, so the stop request alone would not wake it. The join
    // comes before the closes because the thread still uses both descriptors, and it waits for a
    // handover in progress. The handler must therefore not destroy the server.
    [[maybe_unused]] const auto ignored = ::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  ::close(listen_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  ::unlink(socket_path_.c_str());
}

void SingleInstanceServer::start(Handler handler) {
  // Stored before the thread starts, so the thread reads it without a lock. The handler is called
  // on that thread.
  handler_ = std::move(handler);
  thread_ = std::jthread([this](const std::stop_token& stop) {
    pthread_setname_np(pthread_self(), "hub-instance");
    serve(stop);
  });
}

void SingleInstanceServer::serve(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    pollfd items[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(items, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake-up is checked first, so a stop wins over a connection that is already waiting.
    if ((items[1].revents & POLLIN) != 0 || stop.stop_requested()) return;
    if ((items[0].revents & POLLIN) == 0) continue;
    try {
      take_handover();
    } catch (...) {
      // A start left without its acknowledgement says so itself; the next start is still heard.
    }
  }
}

void SingleInstanceServer::take_handover() {
  Fd peer(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (peer.get() < 0) return;
  ucred credentials{};
  socklen_t length = sizeof credentials;
  // The kernel supplies the peer's user id, so it does not depend on anything in the message.
  // Another user's connection is closed without an answer.
  if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      credentials.uid != ::getuid()) {
    return;
  }
  const auto message = read_message(peer.get());
  if (!message) return;
  auto handover = decode_handover(*message);
  if (!handover) return;
  // Sent before the handler runs, so the later start does not wait for the application's work. It
  // confirms that the message was decoded, not that it was acted on.
  write_all(peer.get(), std::string_view(&ack, 1));
  if (handler_) handler_(std::move(handover->first), std::move(handover->second));
}

Result<SingleInstance> acquire_single_instance(const std::filesystem::path& folder, const std::string& cwd,
                                               const std::vector<std::string>& args) {
  const std::filesystem::path socket_path = folder / "instance.sock";
  const std::filesystem::path lock_path = folder / "instance.lock";
  if (socket_path.native().size() >= sizeof(sockaddr_un{}.sun_path)) {
    return fail("The single-instance socket path is too long: " + socket_path.string());
  }
  // Held until this function returns, so two starts at once cannot both find nobody listening and
  // remove each other's socket. By the time it is released the winner is listening. The lock file
  // stays in place.
  const Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0 || ::flock(lock.get(), LOCK_EX) != 0) {
    return fail("Cannot lock " + lock_path.string() + ": " + std::strerror(errno));
  }

  const sockaddr_un address = address_of(socket_path);
  {
    Fd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (client.get() < 0) return fail(std::string("Cannot create a socket: ") + std::strerror(errno));
    if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      const std::string message = encode_handover(cwd, args);
      char answer = 0;
      // Closing just the writing side gives the server its end of message while the
      // acknowledgement can still come back.
      const bool sent = write_all(client.get(), message) && ::shutdown(client.get(), SHUT_WR) == 0;
      const bool acknowledged =
          sent && wait_for(client.get(), POLLIN) && ::recv(client.get(), &answer, 1, 0) == 1 && answer == ack;
      // Something accepted the connection but did not answer in time; its socket is left alone
      // rather than taken over.
      if (!acknowledged) return fail(std::string(instance_silent_sentence));
      return SingleInstance{InstanceRole::handed_over, nullptr};
    }
  }

  // Nobody listens: a socket left by an instance that ended without removing it is stale.
  ::unlink(socket_path.c_str());
  Fd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (server.get() < 0) return fail(std::string("Cannot create a socket: ") + std::strerror(errno));
  if (::bind(server.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(server.get(), 8) != 0) {
    return fail("Cannot listen on " + socket_path.string() + ": " + std::strerror(errno));
  }
  // Connections queue from here on but are not accepted until start() is called; a later start
  // that gets no answer within the 5 second wait fails.
  return SingleInstance{InstanceRole::first,
                        std::make_unique<SingleInstanceServer>(server.release(), socket_path)};
}

}  // namespace hub::shell
