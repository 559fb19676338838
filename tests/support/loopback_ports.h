// Ports on 127.0.0.1 as the tests need them: one that refuses every connection for as long as the test
// holds it, and the listeners on a port (their accept queues, and whether the code under test holds
// one), read from the kernel's table of sockets and the processes' descriptors. Test code only;
// header-only.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/net/listener.h"

namespace hub::test {

// A port that refuses: a socket bound to 127.0.0.1 on a port the system picks, and never listening.
// A connection there is refused at once, and no other socket can take the port while this object
// lives (the bind asks for no address reuse), so nothing that runs meanwhile can answer in its place.
class RefusingPort {
 public:
  // Throws std::system_error when no socket can be bound.
  RefusingPort() {
    auto bound = net::BoundPort::open_loopback();
    if (!bound.ok()) throw std::system_error(bound.error, "bind 127.0.0.1");
    port_ = std::move(bound.value);
  }

  std::uint16_t port() const { return port_.port(); }
  // "https://127.0.0.1:<port>"
  std::string https_origin() const { return "https://127.0.0.1:" + std::to_string(port()); }

 private:
  net::BoundPort port_;
};

// A socket listening on 127.0.0.1, as the kernel's table of sockets shows it.
struct ListeningSocket {
  unsigned long waiting = 0;  // connections in its accept queue
  std::string inode;
  std::uint16_t port = 0;
};

// Every socket listening on 127.0.0.1.
inline std::vector<ListeningSocket> loopback_listeners() {
  std::ifstream table("/proc/net/tcp");
  std::vector<ListeningSocket> found;
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (!address.starts_with("0100007F:") || state != "0A") continue;
    // A listening socket's receive queue is the number of connections waiting to be accepted.
    const auto colon = queues.find(':');
    if (colon == std::string::npos) continue;
    found.push_back({std::stoul(queues.substr(colon + 1), nullptr, 16), inode,
                     static_cast<std::uint16_t>(std::stoul(address.substr(9), nullptr, 16))});
  }
  return found;
}

// The sockets listening on 127.0.0.1:`port`.
inline std::vector<ListeningSocket> listening_sockets(std::uint16_t port) {
  std::vector<ListeningSocket> found;
  for (auto& socket : loopback_listeners()) {
    if (socket.port == port) found.push_back(std::move(socket));
  }
  return found;
}

// The ports on 127.0.0.1 on which the process `pid` listens, read from its descriptors; none once it
// has ended.
inline std::vector<std::uint16_t> listening_ports_of(long pid) {
  std::map<std::string, std::uint16_t> ports;
  for (const auto& socket : loopback_listeners()) ports["socket:[" + socket.inode + "]"] = socket.port;
  std::vector<std::uint16_t> found;
  const auto fds = std::filesystem::path("/proc") / std::to_string(pid) / "fd";
  std::error_code closed;
  for (std::filesystem::directory_iterator fd(fds, closed), end; !closed && fd != end; fd.increment(closed)) {
    std::error_code unreadable;
    const auto target = std::filesystem::read_symlink(fd->path(), unreadable);
    if (unreadable) continue;
    if (const auto port = ports.find(target.string()); port != ports.end()) found.push_back(port->second);
  }
  return found;
}

// How many connections wait in the accept queue of the socket listening on 127.0.0.1:`port`; none
// when no socket listens there.
inline std::optional<unsigned long> waiting_connections(std::uint16_t port) {
  const auto sockets = listening_sockets(port);
  if (sockets.empty()) return std::nullopt;
  return sockets.front().waiting;
}

// Whether a socket listening on 127.0.0.1:`port` is held by this process or by one it started (or
// theirs): such a listener is the code's under test. A listener of an unrelated process, which may
// have taken the port since the code under test gave it up, does not count.
inline bool held_listener(std::uint16_t port) {
  std::set<std::string> links;
  for (const auto& socket : listening_sockets(port)) links.insert("socket:[" + socket.inode + "]");
  if (links.empty()) return false;
  // The processes' parents, to find every descendant of this one.
  std::map<long, long> parent;
  std::error_code error;
  for (std::filesystem::directory_iterator entry("/proc", error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry->path() / "stat");
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;  // gone meanwhile
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    parent[std::stol(name)] = ppid;
  }
  const long self = ::getpid();
  const auto ours = [&](long pid) {
    for (int steps = 0; pid > 1 && steps < 64; ++steps) {
      if (pid == self) return true;
      const auto up = parent.find(pid);
      if (up == parent.end()) return false;
      pid = up->second;
    }
    return false;
  };
  for (const auto& process : parent) {
    if (!ours(process.first)) continue;
    const auto fds = std::filesystem::path("/proc") / std::to_string(process.first) / "fd";
    std::error_code closed;  // the process ended meanwhile, or its descriptors are not ours to read
    for (std::filesystem::directory_iterator fd(fds, closed), end; !closed && fd != end;
         fd.increment(closed)) {
      std::error_code unreadable;
      const auto target = std::filesystem::read_symlink(fd->path(), unreadable);
      if (!unreadable && links.contains(target.string())) return true;
    }
  }
  return false;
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
