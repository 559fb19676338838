/*
 * Exercises the line framing that the hub and its helper use to exchange records, first over
 * in-memory sources and then over a real pair of connected sockets. In the socket tests both ends
 * live in one process: a test sets blocking mode and time-outs with the configure functions, sends
 * from one end and reads at the other. Failures are compared as text, either the framing's own
 * sentences or the system's text for an errno value. The last tests cover the stream configuration
 * and the ownership of a descriptor.
 */
#include "elevated/framing.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "elevated/protocol.h"
#include "platform/os/io_error.h"

namespace hub::elevated {
namespace {

using namespace std::chrono_literals;

const std::string nonce(64, 'b');

// Two connected stream sockets, closed when the fixture ends.
struct Pair {
  Socket hub;
  Socket helper;

  Pair() {
    int fds[2] = {-1, -1};
    // GoogleTest's ASSERT macros cannot be used in a constructor, so a failure is only recorded
    // and both sockets are then built from -1.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) ADD_FAILURE() << "socketpair failed";
    hub = Socket(fds[0]);
    helper = Socket(fds[1]);
  }
};

// A failed ASSERT in here ends this function only; the calling test carries on. Just the read
// limit varies, while writes keep 5 s.
void configure_both(Pair& pair, std::chrono::microseconds read_timeout = 5s) {
  ASSERT_TRUE(configure_stream(pair.hub.fd(), read_timeout, 5s).ok());
  ASSERT_TRUE(configure_stream(pair.helper.fd(), read_timeout, 5s).ok());
}

TEST(LineReading, TakesNothingPastTheLineFeedWhateverTheChunking) {
  // The three lines take 4 + 1 + 6 = 11 bytes, so the sizes run from single bytes to a chunk that
  // reaches past the last line feed.
  for (std::size_t chunk = 1; chunk <= 12; ++chunk) {
    MemorySource source("abc\n\ndefg\r\nrest", chunk);
    EXPECT_EQ(*read_line_from(source, 8), "abc") << chunk;
    EXPECT_EQ(*read_line_from(source, 8), "") << chunk;
    // Only the line feed ends a line; a carriage return stays in the result and counts towards its
    // length.
    EXPECT_EQ(*read_line_from(source, 8), "defg\r") << chunk;
    EXPECT_EQ(source.rest(), "rest") << chunk;
    // The four bytes left are within the limit of 8, so the missing line feed is what fails the
    // read.
    EXPECT_EQ(read_line_from(source, 8).error(), "Installer connection closed") << chunk;
  }
}

TEST(LineReading, RefusesAtTheByteAfterTheLimitAndNotBefore) {
  for (std::size_t chunk = 1; chunk <= 6; ++chunk) {
    MemorySource exact("abcd\n", chunk);
    EXPECT_EQ(*read_line_from(exact, 4), "abcd");
    MemorySource over("abcde", chunk);
    EXPECT_EQ(read_line_from(over, 4).error(), "Installer message too large");
    // The reader looked at no more than one byte past the limit.
    MemorySource longer("abcdefgh\n", chunk);
    EXPECT_EQ(read_line_from(longer, 4).error(), "Installer message too large");
    // Five bytes are gone, the four allowed and the one that proved the line too long.
    EXPECT_EQ(longer.rest(), "fgh\n");
  }
}

TEST(Framing, RecordsRoundTripOverAConnectedStream) {
  Pair pair;
  configure_both(pair);
  const Message hello{.nonce = nonce, .state = "hello", .error = {}, .warnings = {}};
  ASSERT_TRUE(write_helper_message(pair.helper.fd(), hello).ok());
  EXPECT_EQ(*read_helper_message(pair.hub.fd()), hello);

  const Begin begin{.nonce = nonce,
                    .scopes = {Scope{.slug = "BXLM", .install = true, .vendor_folder = true}}};
  ASSERT_TRUE(write_helper_begin(pair.hub.fd(), begin).ok());
  EXPECT_EQ(*read_helper_begin(pair.helper.fd()), begin);

  const Operation operation{.nonce = nonce, .plan = Plan{.slug = "BXLM", .source = {}, .files = {}}};
  ASSERT_TRUE(write_helper_operation(pair.hub.fd(), operation).ok());
  EXPECT_EQ(*read_helper_operation(pair.helper.fd()), operation);
}

TEST(Framing, TwoLinesInOneSegmentAreReadAsTwoRecords) {
  Pair pair;
  configure_both(pair);
  const std::string first = *encode_line(Message{.nonce = nonce, .state = "commit"});
  const std::string second = *encode_line(Message{.nonce = nonce, .state = "done", .warnings = {"w"}});
  // One send carries both lines. Each read is given just the descriptor, so what follows the first
  // line feed must still be there for the second call.
  ASSERT_TRUE(send_all(pair.helper.fd(), first + second).ok());
  EXPECT_EQ(read_helper_message(pair.hub.fd())->state, "commit");
  const auto next = read_helper_message(pair.hub.fd());
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(next->warnings, std::vector<std::string>{"w"});
}

TEST(Framing, CarriageReturnBeforeTheLineFeedIsHarmless) {
  Pair pair;
  configure_both(pair);
  // Line reading keeps the carriage return, so the JSON decoding has to accept it as trailing
  // whitespace.
  ASSERT_TRUE(send_all(pair.helper.fd(), "{\"nonce\":\"n\",\"state\":\"ready\",\"warnings\":[]}\r\n").ok());
  EXPECT_EQ(read_helper_message(pair.hub.fd())->state, "ready");
}

TEST(Framing, AnEmptyLineIsAnInvalidMessage) {
  Pair pair;
  configure_both(pair);
  ASSERT_TRUE(send_all(pair.helper.fd(), "\n").ok());
  // An empty line is read without error, as in the in-memory test; it is the decoding that refuses
  // it.
  EXPECT_EQ(read_helper_message(pair.hub.fd()).error(), "Invalid installer message");
}

TEST(Framing, APeerThatClosesMidLineGivesConnectionClosed) {
  Pair pair;
  configure_both(pair);
  ASSERT_TRUE(send_all(pair.helper.fd(), R"({"nonce":"n","state":"do)").ok());
  // Bytes sent before the close can still be read, so the reader gets the partial line first and
  // then the end of the stream.
  pair.helper.close();
  EXPECT_EQ(read_helper_message(pair.hub.fd()).error(), "Installer connection closed");
  // A closed stream stays closed for the next read.
  EXPECT_EQ(read_line(pair.hub.fd()).error(), "Installer connection closed");
}

TEST(Framing, ReadTimeOutEndsTheReadWithTheSystemText) {
  Pair pair;
  configure_both(pair, 50ms);
  // Part of a line arrives, then nothing: the cut-off line is never completed later.
  ASSERT_TRUE(send_all(pair.helper.fd(), "{\"nonce\"").ok());
  // EAGAIN is what a blocking receive reports when its time-out runs out.
  EXPECT_EQ(read_helper_message(pair.hub.fd()).error(), os::io_error_text(EAGAIN));
}

TEST(Framing, WriteTimeOutEndsTheWriteWithTheSystemText) {
  Pair pair;
  ASSERT_TRUE(configure_stream(pair.hub.fd(), 5s, 50ms).ok());
  // Far more than the socket buffers hold, and nobody reads.
  const Message big{
      .nonce = nonce, .state = "done", .error = {}, .warnings = {std::string(max_line_bytes - 200, 'x')}};
  // The 200 bytes held back leave room for the 64-byte nonce and the other fields, so the line
  // limit is not what stops this write.
  EXPECT_EQ(write_helper_message(pair.hub.fd(), big).error(), os::io_error_text(EAGAIN));
}

TEST(Framing, WritingToAClosedPeerFailsWithoutSigpipe) {
  Pair pair;
  configure_both(pair);
  pair.helper.close();
  // Without MSG_NOSIGNAL this would end the test process.
  EXPECT_EQ(write_helper_message(pair.hub.fd(), Message{.nonce = nonce, .state = "commit"}).error(),
            os::io_error_text(EPIPE));
}

TEST(Framing, ALineOfExactlyTheLimitCrossesTheStreamAndOneMoreByteIsRefused) {
  Pair pair;
  configure_both(pair);
  std::string exact(max_line_bytes, 'y');
  // Sent from its own thread because the two lines exceed what the socket buffers hold. The thread
  // is declared after the pair and the string it refers to, so it is joined before they are
  // destroyed.
  std::jthread writer([&] { (void)send_all(pair.helper.fd(), exact + "\n" + exact + "y\n"); });
  const auto line = read_line(pair.hub.fd());
  ASSERT_TRUE(line.ok()) << line.error();
  EXPECT_EQ(line->size(), max_line_bytes);
  EXPECT_EQ(read_line(pair.hub.fd()).error(), "Installer message too large");
  pair.hub.close();  // lets the writer's remaining send fail instead of blocking
}

TEST(Framing, InjectedLimitCountsJsonBytesNotTheLineFeed) {
  Pair pair;
  configure_both(pair);
  ASSERT_TRUE(send_all(pair.helper.fd(), "abcd\nabcde\n").ok());
  EXPECT_EQ(*read_line(pair.hub.fd(), 4), "abcd");
  EXPECT_EQ(read_line(pair.hub.fd(), 4).error(), "Installer message too large");
}

TEST(Framing, ConfigureSwitchesAnAcceptedNonBlockingStreamToBlocking) {
  Pair pair;
  const int flags = ::fcntl(pair.hub.fd(), F_GETFL);
  ASSERT_EQ(::fcntl(pair.hub.fd(), F_SETFL, flags | O_NONBLOCK), 0);
  ASSERT_TRUE(configure_helper_stream(pair.hub.fd(), 80ms).ok());
  // A non-blocking socket would also give EAGAIN below, so this check is what shows that the mode
  // changed.
  EXPECT_EQ(::fcntl(pair.hub.fd(), F_GETFL) & O_NONBLOCK, 0);
  // Blocking with the receive time-out: the read waits, then fails with the time-out's text.
  EXPECT_EQ(read_line(pair.hub.fd()).error(), os::io_error_text(EAGAIN));
}

TEST(Framing, ConfigureRefusesAZeroTimeOutAndANonSocket) {
  Pair pair;
  // For the socket options a zero time-out means waiting without limit, so zero is refused for
  // reads and writes alike.
  EXPECT_EQ(configure_stream(pair.hub.fd(), 0s, 1s).error(), os::io_error_text(EINVAL));
  EXPECT_EQ(configure_stream(pair.hub.fd(), 1s, 0s).error(), os::io_error_text(EINVAL));
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  EXPECT_EQ(configure_stream(pipe_fds[0], 1s, 1s).error(), os::io_error_text(ENOTSOCK));
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST(Framing, SocketClosesOnceAndMovesOwnership) {
  Pair pair;
  Socket moved = std::move(pair.hub);
  // The moved-from socket must give up its descriptor, or the pair's end would close that number a
  // second time.
  EXPECT_FALSE(pair.hub.is_open());
  ASSERT_TRUE(moved.is_open());
  const int fd = moved.fd();
  moved.close();
  EXPECT_FALSE(moved.is_open());
  // The call fails because the number is no longer open. This holds only while nothing else in the
  // process opens a descriptor in between, as the system reuses the lowest free number.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

}  // namespace
}  // namespace hub::elevated
