/*
 * Plays the browser's part of a sign-in. The Location that follow_authorization returns can be
 * split by loopback_target into a port and a target; browser_request turns the target into request
 * text, and send_request or a LoopbackConnection carries it to the port as raw bytes. Addresses
 * that do not fit, and failed requests, connections and sends, throw std::runtime_error.
 */
#include "support/browser_driver.h"

#include <httplib.h>

#include <stdexcept>
#include <thread>

#include "platform/net/listener.h"
#include "platform/net/stream.h"
#include "support/loopback_ports.h"

namespace hub::test {

std::string follow_authorization(const std::string& address, const std::filesystem::path& ca_file) {
  const std::string scheme = "https://";
  if (address.rfind(scheme, 0) != 0) throw std::runtime_error("not an https address: " + address);
  const std::size_t path = address.find('/', scheme.size());
  const std::string authority = address.substr(scheme.size(), path - scheme.size());
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("no port in " + address);
  httplib::SSLClient client(authority.substr(0, colon), std::stoi(authority.substr(colon + 1)));
  client.set_ca_cert_path(ca_file.string());
  client.enable_server_certificate_verification(true);
  // The redirect itself is the result; following it would already send the request that the test
  // means to make.
  client.set_follow_location(false);
  const auto answer = client.Get(address.substr(path));
  if (!answer)
    throw std::runtime_error("authorization request failed: " + httplib::to_string(answer.error()));
  // Integer division accepts the statuses 300 to 399.
  if (answer->status / 100 != 3 || !answer->has_header("Location"))
    throw std::runtime_error("authorization answered " + std::to_string(answer->status) + ": " +
                             answer->body);
  return answer->get_header_value("Location");
}

LoopbackTarget loopback_target(const std::string& location) {
  const std::string origin = "http://127.0.0.1:";
  if (location.rfind(origin, 0) != 0) throw std::runtime_error("not a loopback address: " + location);
  std::size_t end = origin.size();
  while (end < location.size() && location[end] >= '0' && location[end] <= '9') ++end;
  LoopbackTarget target;
  target.port = static_cast<std::uint16_t>(std::stoi(location.substr(origin.size(), end - origin.size())));
  target.target = location.substr(end);
  if (target.target.empty() || target.target.front() != '/') target.target.insert(0, "/");
  return target;
}

std::uint16_t redirect_port(const std::string& authorization_address) {
  const std::string marker = "redirect_to=http%3A%2F%2F127.0.0.1%3A";
  const std::size_t at = authorization_address.find(marker);
  if (at == std::string::npos) throw std::runtime_error("no loopback redirect in " + authorization_address);
  return static_cast<std::uint16_t>(std::stoi(authorization_address.substr(at + marker.size())));
}

std::string browser_request(std::string_view target) {
  return "GET " + std::string(target) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: test-browser\r\nAccept: text/html\r\n\r\n";
}

LoopbackConnection::LoopbackConnection(std::uint16_t port) {
  auto stream = net::connect_loopback(port);
  if (stream.error) throw std::runtime_error("connection refused: " + stream.error.message());
  // This object owns the descriptor from here on, until the destructor hands it to a Stream.
  fd_ = stream.value.release();
}

LoopbackConnection::~LoopbackConnection() {
  if (fd_ >= 0) net::Stream closing(fd_);
}

LoopbackConnection::LoopbackConnection(LoopbackConnection&& other) noexcept : fd_(other.fd_) {
  // Leaves one owner: the destructor of the moved-from object finds -1 and does nothing.
  other.fd_ = -1;
}

void LoopbackConnection::send(std::string_view bytes) {
  const auto sent = net::send_all(fd_, bytes);
  if (sent.error) throw std::runtime_error("send failed: " + sent.error.message());
  if (sent.value != bytes.size())
    throw std::runtime_error("send failed: " + std::to_string(sent.value) + " of " +
                             std::to_string(bytes.size()) + " bytes sent");
}

std::string LoopbackConnection::read_answer() {
  // A Hub that never closes fails the test instead of hanging it.
  const auto deadline = net::Clock::now() + std::chrono::seconds(60);
  std::string answer;
  while (true) {
    // The deadline is one for the whole answer, not for each line. A line longer than 1,048,576
    // bytes comes in several pieces, joined without a line feed between them.
    const net::LineRead read = net::read_line(fd_, 1 << 20, deadline);
    answer += read.bytes;
    // Every other end, a failure included, returns what has arrived so far, so a caller sees a
    // failure only as a short or empty answer.
    if (read.end != net::LineEnd::line_feed && read.end != net::LineEnd::limit) return answer;
    if (read.end == net::LineEnd::line_feed) answer += '\n';
  }
}

std::string send_request(std::uint16_t port, const std::vector<std::string>& pieces,
                         std::chrono::milliseconds pause) {
  LoopbackConnection connection(port);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // The pause falls between pieces, not before the first. Nothing is read until all the pieces
    // are sent.
    if (i > 0 && pause.count() > 0) std::this_thread::sleep_for(pause);
    connection.send(pieces[i]);
  }
  return connection.read_answer();
}

bool nothing_listens(std::uint16_t port) { return !held_listener(port); }

}  // namespace hub::test
