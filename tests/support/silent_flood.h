// A local program that floods a loopback port with silent connections, as one that read the port from
// a helper's command line could: it keeps a number of connections open that never send a byte and,
// when asked to, opens a new one as soon as the other side has closed one. It runs on a thread of its
// own until it is destroyed. Test code only; header-only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/net/listener.h"
#include "platform/net/stream.h"

namespace hub::test {

class SilentFlood {
 public:
  // The port to flood, or none while there is none yet; asked again whenever a connection is refused
  // (the listener is gone).
  using FindPort = std::function<std::optional<std::uint16_t>()>;

  // Starts flooding with `count` connections. With `reconnect`, each one the other side closes is
  // replaced at once; otherwise the flood only ever opens `count`.
  SilentFlood(std::size_t count, bool reconnect, FindPort find_port)
      : count_(count), reconnect_(reconnect), find_port_(std::move(find_port)) {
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
    std::optional<std::uint16_t> port;
    std::vector<net::Stream> held;
    std::vector<int> fds;
    std::size_t started = 0;
    while (!stop.stop_requested()) {
      if (!port) port = find_port_();
      if (!port) {
        // Looking for the port is a look at the kernel's tables: give the program under test a moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      while (held.size() < count_ && (reconnect_ || started < count_) && !stop.stop_requested()) {
        auto connected = net::connect_loopback(*port);
        if (!connected.ok()) {
          // Refused: the listener is gone. The flood goes on at the next one.
          port.reset();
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
  FindPort find_port_;
  std::atomic<std::size_t> opened_{0};
  std::atomic<std::size_t> dropped_{0};
  std::jthread thread_;  // last: it stops and joins before the members it uses go
};

}  // namespace hub::test
