// The user's browser in Google sign-in tests: it follows the authorization address to the account
// service (trusting the test CA, following no redirect) and reads where the service sends it back, then
// talks to the Hub's loopback listener over a raw connection, where it can also misbehave (idle
// connections, long or split lines, late bytes, a second redirect). Test code only; any thread, each
// call on its own connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace hub::test {

// GETs the authorization address and answers the Location of its redirect; throws std::runtime_error
// when the answer is no redirect.
std::string follow_authorization(const std::string& address, const std::filesystem::path& ca_file);

// "http://127.0.0.1:<port><target>" split; throws std::runtime_error for any other address.
struct LoopbackTarget {
  std::uint16_t port = 0;
  std::string target;  // "/?code=…", or "/" for a bare origin
};
LoopbackTarget loopback_target(const std::string& location);

// The port of "…redirect_to=http%3A%2F%2F127.0.0.1%3A<port>&…"; throws when absent.
std::uint16_t redirect_port(const std::string& authorization_address);

// A browser's request for `target`: the request line and a short head, CRLF line ends.
std::string browser_request(std::string_view target);

// One open connection to the loopback listener.
class LoopbackConnection {
 public:
  // Throws std::runtime_error when the connection is refused.
  explicit LoopbackConnection(std::uint16_t port);
  ~LoopbackConnection();
  LoopbackConnection(LoopbackConnection&& other) noexcept;
  LoopbackConnection(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(const LoopbackConnection&) = delete;

  void send(std::string_view bytes);
  // Every byte until the Hub closes (empty when it closed or reset the connection unanswered).
  std::string read_answer();

 private:
  int fd_ = -1;
};

// Sends `pieces` in order on one new connection, pausing `pause` between them, and reads the answer.
std::string send_request(std::uint16_t port, const std::vector<std::string>& pieces,
                         std::chrono::milliseconds pause = std::chrono::milliseconds(0));

// Whether neither this process nor one it started listens on 127.0.0.1:<port> any more. A listener of
// an unrelated process, which may have taken the port since it was given up, does not count.
bool nothing_listens(std::uint16_t port);

}  // namespace hub::test
