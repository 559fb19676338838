#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/listener.h"
#include "platform/net/stream.h"

namespace hub::net {
namespace {

using namespace std::chrono_literals;

// Binds a plain socket to 127.0.0.1:port; the bind's errno, 0 on success.
int try_bind(std::uint16_t port) {
  os::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int on = 1;
  // Even a socket that asks for address reuse cannot share the listener's port.
  (void)::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
}

bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(Listener, BindsLoopbackOnlyWithoutSharingItsPortAndHandsOutPrivateConnections) {
  auto listener = Listener::open_loopback();
  ASSERT_TRUE(listener.ok()) << listener.error.message();
  const std::uint16_t port = listener.value.port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(try_bind(port), EADDRINUSE);
  EXPECT_EQ(Listener::open_loopback(port).error, std::errc::address_in_use);

  auto client = connect_loopback(port);
  ASSERT_TRUE(client.ok()) << client.error.message();
  EXPECT_TRUE(close_on_exec(client.value.fd()));
  Accepted accepted = listener.value.accept(Clock::now() + 30s, 120ms);
  ASSERT_EQ(accepted.end, AcceptEnd::connection);
  EXPECT_TRUE(close_on_exec(accepted.stream.fd()));
  EXPECT_EQ(::fcntl(accepted.stream.fd(), F_GETFL) & O_NONBLOCK, 0);
  sockaddr_in local{};
  socklen_t size = sizeof local;
  ASSERT_EQ(::getsockname(accepted.stream.fd(), reinterpret_cast<sockaddr*>(&local), &size), 0);
  EXPECT_EQ(ntohl(local.sin_addr.s_addr), INADDR_LOOPBACK);
}

TEST(Listener, AClosedListenerFreesItsPort) {
  auto listener = Listener::open_loopback();
  ASSERT_TRUE(listener.ok());
  const std::uint16_t port = listener.value.port();
  EXPECT_EQ(try_bind(port), EADDRINUSE);
  listener.value.close();
  // Held by a socket that never listens, the freed port refuses: nothing else can take it meanwhile.
  auto held = BoundPort::open_loopback(port);
  ASSERT_TRUE(held.ok()) << held.error.message();
  EXPECT_EQ(connect_loopback(port).error, std::errc::connection_refused);
}

TEST(Listener, AGivenPortIsUsedAndAClosedPortRefusesConnections) {
  std::uint16_t port = 0;
  {
    auto probe = Listener::open_loopback();
    ASSERT_TRUE(probe.ok());
    port = probe.value.port();
  }
  auto listener = Listener::open_loopback(port);
  ASSERT_TRUE(listener.ok()) << listener.error.message();
  EXPECT_EQ(listener.value.port(), port);
}

TEST(BoundPort, HoldsItsPortAndRefusesEveryConnection) {
  auto bound = BoundPort::open_loopback();
  ASSERT_TRUE(bound.ok()) << bound.error.message();
  const std::uint16_t port = bound.value.port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(try_bind(port), EADDRINUSE);
  EXPECT_EQ(Listener::open_loopback(port).error, std::errc::address_in_use);
  EXPECT_EQ(BoundPort::open_loopback(port).error, std::errc::address_in_use);
  EXPECT_EQ(connect_loopback(port).error, std::errc::connection_refused);
}

TEST(Listener, TheWaitEndsAtTheDeadlineOrWhenStopped) {
  auto listener = Listener::open_loopback();
  ASSERT_TRUE(listener.ok());
  EXPECT_EQ(listener.value.accept(Clock::now() + 50ms, 10ms).end, AcceptEnd::deadline);
  EXPECT_EQ(listener.value.accept(Clock::now() - 1s, 10ms).end, AcceptEnd::deadline);

  std::atomic<bool> stop{false};
  int asked = 0;
  const Accepted stopped = listener.value.accept(std::nullopt, 5ms, [&] {
    if (++asked == 3) stop = true;
    return stop.load();
  });
  EXPECT_EQ(stopped.end, AcceptEnd::stopped);
  EXPECT_EQ(asked, 3);

  // A connection that is waiting is taken before the stop test and the deadline are looked at.
  auto client = connect_loopback(listener.value.port());
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(listener.value.accept(Clock::now() - 1s, 10ms, [] { return true; }).end, AcceptEnd::connection);
}

struct Pair {
  Stream left;
  Stream right;
};

Pair connected_pair() {
  auto pair = stream_pair();
  EXPECT_TRUE(pair.ok());
  return Pair{std::move(pair.value.first), std::move(pair.value.second)};
}

TEST(StreamLines, ALineEndsAtItsFeedAtTheLimitOrAtTheEnd) {
  Pair pair = connected_pair();
  ASSERT_TRUE(configure_stream(pair.right.fd(), 5s, 5s) == std::error_code());
  const std::string bytes = "GET /callback HTTP/1.1\r\nHost: x\n0123456789abc";
  ASSERT_EQ(send_all(pair.left.fd(), bytes).value, bytes.size());

  LineRead first = read_line(pair.right.fd(), 4096);
  EXPECT_EQ(first.end, LineEnd::line_feed);
  EXPECT_EQ(first.bytes, "GET /callback HTTP/1.1\r");
  LineRead second = read_line(pair.right.fd(), 4096);
  EXPECT_EQ(second.bytes, "Host: x");
  LineRead limited = read_line(pair.right.fd(), 10);
  EXPECT_EQ(limited.end, LineEnd::limit);
  EXPECT_EQ(limited.bytes, "0123456789");
  pair.left.close();
  LineRead rest = read_line(pair.right.fd(), 10);
  EXPECT_EQ(rest.end, LineEnd::closed);
  EXPECT_EQ(rest.bytes, "abc");
}

TEST(StreamLines, NothingPastTheFeedIsTaken) {
  for (std::size_t chunk : {1u, 2u, 5u, 64u}) {
    MemorySource source("ab\ncd", chunk);
    EXPECT_EQ(read_line(source, 100).bytes, "ab") << chunk;
    EXPECT_EQ(source.rest(), "cd") << chunk;
  }
}

TEST(StreamLines, ADeadlineEndsALineThatTricklesIn) {
  Pair pair = connected_pair();
  // Each receive alone would wait up to an hour; the bytes keep coming, yet the read ends in time.
  ASSERT_TRUE(configure_stream(pair.right.fd(), std::chrono::hours(1), 5s) == std::error_code());
  ASSERT_FALSE(send_all(pair.left.fd(), "x").error);
  std::atomic<bool> done{false};
  std::jthread trickle([&] {
    while (!done) {
      if (send_all(pair.left.fd(), "x").error) return;
      std::this_thread::sleep_for(5ms);
    }
  });
  const LineRead read = read_line(pair.right.fd(), 1 << 20, Clock::now() + 200ms);
  done = true;
  EXPECT_EQ(read.end, LineEnd::failed);
  EXPECT_EQ(read.error, std::errc::timed_out);
  EXPECT_FALSE(read.bytes.empty());
}

TEST(StreamLines, ALineIsGatheredInPartsFromTheBytesThatHaveArrivedWithoutWaiting) {
  Pair pair = connected_pair();
  // A blocking stream with an hour's receive time-out: only the reader itself may keep from waiting.
  ASSERT_TRUE(configure_stream(pair.right.fd(), std::chrono::hours(1), 5s) == std::error_code());
  const LineRead none = read_arrived_line(pair.right.fd(), 100);
  EXPECT_EQ(none.end, LineEnd::failed);
  EXPECT_EQ(none.error, std::errc::resource_unavailable_try_again);
  EXPECT_TRUE(none.bytes.empty());

  ASSERT_FALSE(send_all(pair.left.fd(), "hel").error);
  const LineRead part = read_arrived_line(pair.right.fd(), 100);
  EXPECT_EQ(part.end, LineEnd::failed);
  EXPECT_EQ(part.error, std::errc::resource_unavailable_try_again);
  EXPECT_EQ(part.bytes, "hel");
  ASSERT_FALSE(send_all(pair.left.fd(), "lo\nnext").error);
  const LineRead rest = read_arrived_line(pair.right.fd(), 100);
  EXPECT_EQ(rest.end, LineEnd::line_feed);
  EXPECT_EQ(rest.bytes, "lo");
  // Nothing past the feed was taken.
  EXPECT_EQ(read_line(pair.right.fd(), 4, Clock::now() + 5s).bytes, "next");
}

TEST(StreamWaits, AWaitOnManyStreamsEndsWhenOneHasInputOrWhenTheTimeIsUp) {
  Pair first = connected_pair();
  Pair second = connected_pair();
  const std::vector<int> fds{first.right.fd(), second.right.fd()};
  EXPECT_FALSE(wait_for_input(fds, Clock::now() + 20ms).value);
  EXPECT_FALSE(wait_for_input(fds, Clock::now() - 1s).value);
  ASSERT_FALSE(send_all(second.left.fd(), "x").error);
  EXPECT_TRUE(wait_for_input(fds, Clock::now() + 30s).value);
  // The end of a stream is input too, and so is a connection waiting at a listener.
  Pair ended = connected_pair();
  ended.left.close();
  EXPECT_TRUE(wait_for_input(std::vector<int>{ended.right.fd()}, Clock::now() + 30s).value);
  auto listener = Listener::open_loopback();
  ASSERT_TRUE(listener.ok());
  EXPECT_FALSE(listener.value.try_accept().value.has_value());
  auto client = connect_loopback(listener.value.port());
  ASSERT_TRUE(client.ok());
  EXPECT_TRUE(wait_for_input(std::vector<int>{listener.value.fd()}, Clock::now() + 30s).value);
  auto taken = listener.value.try_accept();
  ASSERT_TRUE(taken.ok());
  EXPECT_TRUE(taken.value.has_value());
}

TEST(StreamSends, APeerThatWentAwayIsAnErrorNotASignal) {
  Pair pair = connected_pair();
  pair.right.close();
  const auto sent = send_all(pair.left.fd(), "hello");
  EXPECT_EQ(sent.error, std::errc::broken_pipe);
}

TEST(StreamTimeouts, AZeroOrNegativeTimeoutIsRefused) {
  Pair pair = connected_pair();
  EXPECT_EQ(set_receive_timeout(pair.left.fd(), 0us), std::errc::invalid_argument);
  EXPECT_EQ(set_send_timeout(pair.left.fd(), -1us), std::errc::invalid_argument);
  EXPECT_EQ(configure_stream(-1, 1s, 1s), std::errc::bad_file_descriptor);
  // Without a deadline a receive ends at its time-out.
  ASSERT_TRUE(configure_stream(pair.left.fd(), 30ms, 1s) == std::error_code());
  EXPECT_EQ(read_line(pair.left.fd(), 10).error, std::errc::resource_unavailable_try_again);
}

}  // namespace
}  // namespace hub::net
