// A TCP relay from a fixed loopback port to another loopback port: the demo site's server picks its own
// port, so a caller that asks for a particular one is served through this relay. It passes the bytes
// through untouched (TLS included). One thread accepts; one thread per connection copies both ways.
// Threads: its own; the destructor wakes and joins all of them. It never listens beyond 127.0.0.1.
#pragma once

#include <memory>

namespace hub::demo {

class PortRelay {
 public:
  // Listens on 127.0.0.1:`port` and forwards every connection to 127.0.0.1:`target`. Throws
  // std::runtime_error when the port cannot be bound.
  PortRelay(int port, int target);
  ~PortRelay();
  PortRelay(const PortRelay&) = delete;
  PortRelay& operator=(const PortRelay&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace hub::demo
