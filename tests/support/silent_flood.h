// A local program of the Hub's own user that floods the Hub's socket for its helper with silent
// connections, as one that read the socket's path from a helper's command line could: it keeps a number of
// connections open that never send a byte and, when asked to, opens a new one as soon as the other side has
// closed one. It runs on a thread of its own until it is destroyed. Test code only; header-only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/net/listener.h"
#include "platform/net/stream.h"
#include "platform/os/dir_fd.h"

namespace hub::test {

// The way to a socket of the test's own: only links that root alone could have made are followed.
inline os::PathRules trusted_links() {
  os::PathRules rules;
  rules.trusted_links = true;
  return rules;
}

class SilentFlood {
 public:
  // The socket to flood, or none while there is none yet; asked again whenever a connection is refused
  // (the listener is gone).
  using FindSocket = std::function<std::optional<std::filesystem::path>()>;

  // Starts flooding with `count` connections. With `reconnect`, each one the other side closes is
  // replaced at once; otherwise the flood only ever opens `count`.
  SilentFlood(std::size_t count, bool reconnect, FindSocket find_socket)
      : count_(count), reconnect_(reconnect), find_socket_(std::move(find_socket)) {
    thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
  }
  SilentFlood(const SilentFlood&) = delete;
  SilentFlood& operator=(const SilentFlood&) = delete;

  // Connections opened so far (each counted once its connect has returned: it is queued or accepted).
  std::size_t opened() const { return opened_; }
  // Connections that the other side has closed so far.
  std::size_t dropped() const { return dropped_; }

 private:
  void run(const std::stop_token& stop) {
    std::optional<std::filesystem::path> socket;
    std::vector<net::Stream> held;
    std::vector<int> fds;
    std::size_t started = 0;
    while (!stop.stop_requested()) {
      if (!socket) socket = find_socket_();
      if (!socket) {
        // Looking for the port is a look at the kernel's tables: give the program under test a moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      while (held.size() < count_ && (reconnect_ || started < count_) && !stop.stop_requested()) {
        auto folder = os::open_folder_from_root(socket->parent_path(), trusted_links());
        auto connected = folder.ok() ? net::connect_local_at(folder.value, socket->filename().native())
                                     : os::IoResult<net::Stream>{{}, folder.error};
        if (!connected.ok()) {
          // Refused: the listener is gone. The flood goes on at the next one.
          socket.reset();
          held.clear();
          break;
        }
        held.push_back(std::move(connected.value));
        ++started;
        ++opened_;
      }
      fds.clear();
      for (const auto& stream : held) fds.push_back(stream.fd());
      // A connection that the other side closed has input: its end.
      (void)net::wait_for_input(fds, net::Clock::now() + std::chrono::milliseconds(20));
      for (auto stream = held.begin(); stream != held.end();) {
        const net::LineRead read = net::read_arrived_line(stream->fd(), 1);
        const bool open =
            read.end == net::LineEnd::failed && (read.error == std::errc::resource_unavailable_try_again ||
                                                 read.error == std::errc::operation_would_block);
        if (open) {
          ++stream;
        } else {
          stream = held.erase(stream);
          ++dropped_;
        }
      }
    }
  }

  std::size_t count_;
  bool reconnect_;
  FindSocket find_socket_;
  std::atomic<std::size_t> opened_{0};
  std::atomic<std::size_t> dropped_{0};
  std::jthread thread_;  // last: it stops and joins before the members it uses go
};

}  // namespace hub::test
