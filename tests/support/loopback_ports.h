// Ports on 127.0.0.1 as the tests need them: one that refuses every connection for as long as the test
// holds it, and the accept queue of a listener, read from the kernel's table of sockets. Test code
// only; header-only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "platform/os/unique_fd.h"

namespace hub::test {

// A port that refuses: a socket bound to 127.0.0.1 on a port the system picks, and never listening.
// A connection there is refused at once, and no other socket can take the port while this object
// lives (the bind asks for no address reuse), so nothing that runs meanwhile can answer in its place.
class RefusingPort {
 public:
  // Throws std::system_error when no socket can be bound.
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (!fd_) throw std::system_error(errno, std::system_category(), "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), size) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::system_error(errno, std::system_category(), "bind 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
  }

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>"
  std::string https_origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  os::UniqueFd fd_;
  std::uint16_t port_ = 0;
};

// How many connections wait in the accept queue of the socket listening on 127.0.0.1:`port`; none
// when no socket listens there.
inline std::optional<unsigned long> waiting_connections(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::ostringstream local;
  local << "0100007F:" << std::uppercase << std::hex;
  local.width(4);
  local.fill('0');
  local << port;
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues;
    fields >> slot >> address >> remote >> state >> queues;
    // A listening socket's receive queue is the number of connections waiting to be accepted.
    if (address != local.str() || state != "0A") continue;
    const auto colon = queues.find(':');
    if (colon == std::string::npos) continue;
    return std::stoul(queues.substr(colon + 1), nullptr, 16);
  }
  return std::nullopt;
}

// Waits (at most a minute) until the listener on 127.0.0.1:`port` has accepted every connection that
// waited for it (or listens no more); false when it still had not.
inline bool wait_until_accepted(std::uint16_t port) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (waiting_connections(port).value_or(0) > 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace hub::test
