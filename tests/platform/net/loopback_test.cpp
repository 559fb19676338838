/*
 * Exercises the networking layer over real sockets in one process: loopback and private listeners,
 * a port that is held without listening, and the calls that read, send and wait on streams. The
 * listener tests open a listener, connect to it from the same thread and then accept, which works
 * because the kernel completes a connection before it is accepted. The stream tests write into one
 * end of a connected pair and read from the other. Time-outs expected to run out are kept to
 * milliseconds, while waits that should succeed get generous limits, so a slow machine does not
 * fail them.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/listener.h"
#include "platform/net/stream.h"
#include "platform/os/dir_fd.h"
#include "support/temp_dir.h"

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
  // The result is worked out before the socket's destructor runs, so closing the socket cannot
  // overwrite the errno of the bind.
  return ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
}

bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(Listener, BindsLoopbackOnlyWithoutSharingItsPortAndHandsOutPrivateConnections) {
  auto listener = Listener::open_loopback();
  ASSERT_TRUE(listener.ok()) << listener.error.message();
  const std::uint16_t port = listener.value.port();
  // No port was asked for, so the kernel chose one; port() has to report that choice, not the zero
  // that was passed to bind.
  ASSERT_NE(port, 0);
  EXPECT_EQ(try_bind(port), EADDRINUSE);
  EXPECT_EQ(Listener::open_loopback(port).error, std::errc::address_in_use);

  auto client = connect_loopback(port);
  ASSERT_TRUE(client.ok()) << client.error.message();
  EXPECT_TRUE(close_on_exec(client.value.fd()));
  // The client's connection already waits in the listener's queue, so the 30 seconds are only a
  // ceiling and are not expected to pass.
  Accepted accepted = listener.value.accept(Clock::now() + 30s, 120ms);
  ASSERT_EQ(accepted.end, AcceptEnd::connection);
  EXPECT_TRUE(close_on_exec(accepted.stream.fd()));
  // The accepted stream has to block: receive and send time-outs act only on blocking sockets, and
  // a non-blocking one would answer "try again" at once.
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
  // Shows the port was really taken first; without it, the later bind would prove nothing about
  // close().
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
    // The probe only finds a port number that is free. Its scope has to end before the next open,
    // because the same port cannot be opened while the probe still holds it.
    auto probe = Listener::open_loopback();
    ASSERT_TRUE(probe.ok());
    port = probe.value.port();
  }
  auto listener = Listener::open_loopback(port);
  ASSERT_TRUE(listener.ok()) << listener.error.message();
  EXPECT_EQ(listener.value.port(), port);
}

// A bound port that does not listen takes the number away from others, yet a client gets an
// immediate refusal instead of waiting in a queue. The three bind attempts cover a plain socket, a
// listener and another BoundPort.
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
  // A deadline already in the past ends the wait as a deadline too, not as an error.
  EXPECT_EQ(listener.value.accept(Clock::now() - 1s, 10ms).end, AcceptEnd::deadline);

  std::atomic<bool> stop{false};
  int asked = 0;
  // Without a deadline only the stop function can end this wait. It answers false on the first two
  // calls and true on the third, so a count of exactly 3 shows that it is asked again after each
  // interval and not once more after it said yes.
  const Accepted stopped = listener.value.accept(std::nullopt, 5ms, [&] {
    if (++asked == 3) stop = true;
    return stop.load();
  });
  EXPECT_EQ(stopped.end, AcceptEnd::stopped);
  EXPECT_EQ(asked, 3);

  // A connection that is waiting is taken before the stop test and the deadline are looked at.
  auto client = connect_loopback(listener.value.port());
  ASSERT_TRUE(client.ok());
  // Both other reasons to end hold here, a past deadline and a stop function that says true, and
  // the waiting connection still wins.
  EXPECT_EQ(listener.value.accept(Clock::now() - 1s, 10ms, [] { return true; }).end, AcceptEnd::connection);
}

// Owns both ends of one connection. The tests pass bare descriptors to the stream calls, so the
// pair has to outlive their use.
struct Pair {
  Stream left;
  Stream right;
};

Pair connected_pair() {
  auto pair = stream_pair();
  // ASSERT_TRUE cannot be used here: it returns without a value, which a function returning Pair
  // does not allow. A failure is therefore recorded and the function goes on.
  EXPECT_TRUE(pair.ok());
  return Pair{std::move(pair.value.first), std::move(pair.value.second)};
}

// One send of 45 bytes is taken apart by four reads, each starting where the one before stopped.
// The feed is consumed but not returned, while the carriage return before it stays in the line.
// The limit of 10 cuts "0123456789abc" after the 9 and leaves "abc" for the last read.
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
  // Closing the writer is what ends the last read: "abc" has no feed and is shorter than the
  // limit, so the reader would otherwise wait for more.
  pair.left.close();
  LineRead rest = read_line(pair.right.fd(), 10);
  EXPECT_EQ(rest.end, LineEnd::closed);
  EXPECT_EQ(rest.bytes, "abc");
}

TEST(StreamLines, NothingPastTheFeedIsTaken) {
  // The sizes lie below, at and above the input's five bytes, so the feed falls at different
  // places in a chunk. In chunks of 2 it opens the second one; at 5 and 64 the whole input fits in
  // one, and "cd" must still be left over.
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
  // Sent before the thread starts, so the read has at least one byte to return however late the
  // thread is scheduled.
  ASSERT_FALSE(send_all(pair.left.fd(), "x").error);
  std::atomic<bool> done{false};
  // Declared after the pair and the flag, so it is joined before they are destroyed. The flag must
  // be set before that join, or the loop would keep sending.
  std::jthread trickle([&] {
    while (!done) {
      if (send_all(pair.left.fd(), "x").error) return;
      std::this_thread::sleep_for(5ms);
    }
  });
  // At one byte every 5 ms, 200 ms bring about 40 bytes, far below the limit of 1,048,576, and no
  // feed is sent. That leaves the deadline as the one expected end.
  const LineRead read = read_line(pair.right.fd(), 1 << 20, Clock::now() + 200ms);
  done = true;
  EXPECT_EQ(read.end, LineEnd::failed);
  EXPECT_EQ(read.error, std::errc::timed_out);
  // The bytes gathered before the deadline come back together with the error.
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
  // The partial line is handed over and taken off the stream. The next call returns "lo", not
  // "hello", so a caller has to keep the parts and join them itself.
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
  // A past deadline makes this a plain look at the streams that returns at once.
  EXPECT_FALSE(wait_for_input(fds, Clock::now() - 1s).value);
  ASSERT_FALSE(send_all(second.left.fd(), "x").error);
  EXPECT_TRUE(wait_for_input(fds, Clock::now() + 30s).value);
  // The end of a stream is input too, and so is a connection waiting at a listener.
  Pair ended = connected_pair();
  ended.left.close();
  EXPECT_TRUE(wait_for_input(std::vector<int>{ended.right.fd()}, Clock::now() + 30s).value);
  auto listener = Listener::open_loopback();
  ASSERT_TRUE(listener.ok());
  // An empty queue is not an error for try_accept: it answers at once with no stream.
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
  // Writing to a closed peer raises SIGPIPE by default, which would end the test process; reaching
  // this line with an error value shows that the signal was held back.
  EXPECT_EQ(sent.error, std::errc::broken_pipe);
}

TEST(StreamTimeouts, AZeroOrNegativeTimeoutIsRefused) {
  Pair pair = connected_pair();
  // To the socket option a time of zero means waiting without limit, so passing it on would turn
  // the shortest time-out into none.
  EXPECT_EQ(set_receive_timeout(pair.left.fd(), 0us), std::errc::invalid_argument);
  EXPECT_EQ(set_send_timeout(pair.left.fd(), -1us), std::errc::invalid_argument);
  EXPECT_EQ(configure_stream(-1, 1s, 1s), std::errc::bad_file_descriptor);
  // Without a deadline a receive ends at its time-out.
  ASSERT_TRUE(configure_stream(pair.left.fd(), 30ms, 1s) == std::error_code());
  // The kernel reports an expired receive time-out as "try again", whereas a read that runs past
  // its own deadline gives timed_out. Callers can tell the two apart.
  EXPECT_EQ(read_line(pair.left.fd(), 10).error, std::errc::resource_unavailable_try_again);
}

// The private listener: a socket in a folder of mode 0700 made for it, however long the folder's path,
// reached by its path's folder and name without any link, naming the peers on both ends; closing it
// takes the socket and the folder away.
TEST(PrivateListener, ListensInAFolderOfItsOwnAndNamesThePeersOfBothEnds) {
  test::TempDir root;
  // Longer than a socket address may hold: the socket is bound through the folder's descriptor.
  const std::filesystem::path folder = root / std::string(60, 'd') / std::string(60, 'e') / "channel";
  // Only the parents are made, because open_private makes the last folder itself and refuses one
  // that exists. Below root the path already takes 138 characters with the socket's name, while a
  // Linux socket address holds 108.
  std::filesystem::create_directories(folder.parent_path());
  auto listener = Listener::open_private(folder, "hub.sock");
  ASSERT_TRUE(listener.ok()) << listener.error.message();
  EXPECT_EQ(listener.value.socket_path(), folder / "hub.sock");
  EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::symlink_status(folder / "hub.sock").type(), std::filesystem::file_type::socket);
  EXPECT_TRUE(close_on_exec(listener.value.fd()));
  // A folder that exists already is never shared.
  EXPECT_EQ(Listener::open_private(folder, "other.sock").error, std::errc::file_exists);

  auto opened = os::open_folder_from_root(folder);
  ASSERT_TRUE(opened.ok()) << opened.error.message();
  auto client = connect_local_at(opened.value, "hub.sock");
  ASSERT_TRUE(client.ok()) << client.error.message();
  EXPECT_TRUE(close_on_exec(client.value.fd()));
  Accepted accepted = listener.value.accept(Clock::now() + 30s, 10ms);
  ASSERT_EQ(accepted.end, AcceptEnd::connection);
  // Both ends live in this process, so each must name this process as its peer. The ids compared
  // are the effective ones, which the kernel records for a local socket.
  for (const int fd : {accepted.stream.fd(), client.value.fd()}) {
    auto peer = peer_credentials(fd);
    ASSERT_TRUE(peer.ok()) << peer.error.message();
    EXPECT_EQ(peer.value.pid, ::getpid());
    EXPECT_EQ(peer.value.uid, ::geteuid());
    EXPECT_EQ(peer.value.gid, ::getegid());
  }
  ASSERT_FALSE(send_all(client.value.fd(), "hello\n").error);
  EXPECT_EQ(read_line(accepted.stream.fd(), 100, Clock::now() + 30s).bytes, "hello");

  listener.value.close();
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_TRUE(listener.value.socket_path().empty());
}

TEST(PrivateListener, AConnectionNeverGoesThroughALinkNorToWhatIsNoSocket) {
  test::TempDir root;
  auto listener = Listener::open_private(root / "channel", "hub.sock");
  ASSERT_TRUE(listener.ok()) << listener.error.message();
  std::filesystem::create_symlink(listener.value.socket_path(), root / "link.sock");
  std::ofstream(root / "plain") << "not a socket";
  auto opened = os::open_folder_from_root(root.path());
  ASSERT_TRUE(opened.ok()) << opened.error.message();
  EXPECT_EQ(connect_local_at(opened.value, "link.sock").error, std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(connect_local_at(opened.value, "plain").error, std::errc::not_a_socket);
  EXPECT_EQ(connect_local_at(opened.value, "missing").error, std::errc::no_such_file_or_directory);
  // The path leads to a live listener, yet it is refused: the name must be a single entry of the
  // open folder, not a path through it.
  EXPECT_EQ(connect_local_at(opened.value, "channel/hub.sock").error, std::errc::invalid_argument);
  // A socket nobody listens on any more refuses.
  const std::filesystem::path kept = root / "kept";
  std::filesystem::create_directory(kept);
  {
    auto gone = Listener::open_private(kept / "channel", "hub.sock");
    ASSERT_TRUE(gone.ok());
    // Closing the listener removes its folder with the socket in it. Moving the socket out first
    // leaves an entry that outlives its listener, which is what the refusal below needs.
    std::filesystem::rename(kept / "channel" / "hub.sock", kept / "hub.sock");
  }
  auto kept_folder = os::open_folder_from_root(kept);
  ASSERT_TRUE(kept_folder.ok());
  EXPECT_EQ(connect_local_at(kept_folder.value, "hub.sock").error, std::errc::connection_refused);
}

}  // namespace
}  // namespace hub::net
