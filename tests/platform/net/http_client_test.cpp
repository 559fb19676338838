/*
 * Tests the HTTPS client end to end over real sockets and TLS. A test scripts a Reply for a path
 * on a local HTTPS server, fetches that path, and then checks both the Result and what the server
 * recorded. Options start from the fixture's generous defaults, which trust the server's CA, and a
 * test changes the ones it is about. Callbacks write into the test's local variables by reference,
 * and those are read once the fetch has returned. Replies have to be served before the fetch, and
 * the server's request counts add up over a whole test, loops included.
 */
#include "platform/net/http_client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "support/https_server.h"
#include "support/temp_dir.h"

namespace hub::net {
namespace {

using test::HttpsServer;
using test::Reply;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The expected error texts spell this out as 1048576, so they have to change along with it.
constexpr std::uint64_t kMiB = 1024 * 1024;

// A repeating alphabet rather than one repeated byte, so that lost, doubled or swapped pieces show
// up in a comparison. 26 does not divide the usual piece sizes: 8192 leaves a remainder of 2, so
// the first 8 KiB piece starts with 'a' and the second with 'c'.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
  return bytes;
}

// GCC 12 warns about designated initializers that leave members to their defaults.
Request request_for(std::string url, std::vector<Header> headers = {}, Method method = Method::get,
                    std::string body = {}) {
  // Nothing is checked here. A GET with a body is passed on as it is, which the test of malformed
  // requests relies on.
  Request request;
  request.method = method;
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.body = std::move(body);
  return request;
}

// GoogleTest builds a new fixture for each test, so served replies and request counts never leak
// from one test into another.
class HttpClientTest : public ::testing::Test {
 protected:
  // Generous limits: only the tests about time-outs shorten them.
  Options options() const {
    Options options;
    options.total_timeout = std::chrono::seconds(20);
    options.connect_timeout = std::chrono::seconds(10);
    // The server's certificate is signed by a CA of its own. Without this file the handshake
    // fails, as TheTestCaIsTrustedOnlyWhenGiven shows.
    options.extra_ca_file = server_.ca_file();
    return options;
  }
  // Goes through the free function fetch. The tests about what carries over between requests hold
  // a Client of their own instead.
  FetchResult get(std::string_view path, const Options& options) const {
    return fetch(request_for(server_.url(path)), options);
  }
  FetchResult get(std::string_view path) const { return get(path, options()); }

  HttpsServer server_;
};

// The reply is served under /hello but asked for with a query: the server finds it by the path
// alone and records the query separately. Header names are looked up in another case than they
// were sent in, on both sides, because case must not matter.
TEST_F(HttpClientTest, GetsABodyWithItsStatusHeadersAndLength) {
  Reply reply = Reply::with_body("hello, hub");
  reply.headers.emplace_back("X-Answer", "42");
  server_.serve("/hello", reply);

  auto result = fetch(request_for(server_.url("/hello?x=1"), {{"X-Asked-By", "the test"}}), options());

  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, "hello, hub");
  EXPECT_EQ(result->content_length, 10u);
  EXPECT_EQ(result->header("x-ANSWER"), "42");
  EXPECT_EQ(result->header("x-missing"), std::nullopt);
  EXPECT_EQ(result->final_url, server_.url("/hello?x=1"));
  // ASSERT rather than EXPECT, because the next lines index the first recorded request.
  ASSERT_EQ(server_.requests("/hello"), 1);
  EXPECT_EQ(server_.received("/hello")[0].header("x-asked-by"), "the test");
  EXPECT_EQ(server_.received("/hello")[0].query, "x=1");
}

TEST_F(HttpClientTest, ErrorStatusesAreResponsesNotFailures) {
  for (const int status : {204, 400, 404, 429, 500, 503}) {
    SCOPED_TRACE(status);
    // A 204 response has no body by definition, so that round expects an empty one.
    const std::string body = status == 204 ? "" : "status " + std::to_string(status);
    server_.serve("/status", Reply::with_body(body, status));
    auto result = get("/status");
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->status, status);
    EXPECT_EQ(result->body, body);
  }
}

TEST_F(HttpClientTest, TheTotalTimeOutEndsASlowAnswer) {
  Reply slow = Reply::with_body("late");
  slow.delay = std::chrono::seconds(30);  // the server's destructor cuts this short
  server_.serve("/slow", slow);
  // The this-> is needed: in "auto options = options()" the name on the right would already mean
  // the new variable, not the fixture's method.
  auto options = this->options();
  // Far below both the server's delay of 30 seconds and the default of 20, so that this limit is
  // the one that strikes.
  options.total_timeout = std::chrono::milliseconds(300);

  auto result = get("/slow", options);

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.kind(), Failure::timed_out);
  // The beginning is libcurl's own wording for a time-out. Only that prefix is compared, since the
  // detail after the colon varies with timing.
  EXPECT_THAT(result.error(), StartsWith("Timeout was reached: "));
}

// A port that takes connections but never speaks: the TLS handshake never completes.
class SilentListener {
 public:
  // The port in the zeroed address is 0, which makes bind pick a free one, and getsockname then
  // reads back which one it was. Nothing ever calls accept: once listen has succeeded, the kernel
  // completes TCP connections by itself, so a client connects and then waits in vain for the
  // server's part of the TLS handshake.
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Passed to bind by value, but getsockname both reads and overwrites it.
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  // The destructor closes the descriptor, so a copy would close the same number twice.
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

TEST_F(HttpClientTest, TheConnectTimeOutEndsAHandshakeThatNeverCompletes) {
  const SilentListener silent;
  auto options = this->options();
  // The TCP connection succeeds at once here, so this shows that the connect limit also covers the
  // TLS handshake. The total limit stays at 20 seconds and cannot strike first.
  options.connect_timeout = std::chrono::milliseconds(300);

  auto result = fetch(request_for("https://127.0.0.1:" + std::to_string(silent.port()) + "/"), options);

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.kind(), Failure::timed_out);
  EXPECT_THAT(result.error(), StartsWith("Timeout was reached"));
}

TEST_F(HttpClientTest, AStallMidBodyEndsTheRequestLongBeforeTheTotalTimeOut) {
  Reply stalling = Reply::with_body(pattern(64 * 1024));
  // The server sends 16 KiB of the 64 KiB body and then goes quiet with the connection still open.
  stalling.stall_after = 16 * 1024;
  server_.serve("/stall", stalling);
  auto options = this->options();
  options.stall_timeout = std::chrono::milliseconds(500);
  std::uint64_t received = 0;
  options.on_progress = [&](std::uint64_t bytes, std::optional<std::uint64_t>) { received = bytes; };

  auto result = get("/stall", options);

  ASSERT_FALSE(result.ok());
  // The kind tells the two limits apart: had the total time-out of 20 seconds ended the request,
  // it would be timed_out.
  EXPECT_EQ(result.kind(), Failure::stalled);
  EXPECT_EQ(result.error(), "the transfer stalled: nothing arrived for 500 milliseconds");
  // Progress was reported for all that arrived before the stall: 16384 bytes, no more and no less.
  EXPECT_EQ(received, 16u * 1024);
}

TEST_F(HttpClientTest, AStallBeforeTheAnswerCountsAsAStallToo) {
  Reply slow = Reply::with_body("late");
  slow.delay = std::chrono::seconds(30);
  server_.serve("/slow", slow);
  auto options = this->options();
  // No byte of the answer arrives at all, so the stall clock has to run while waiting for the
  // headers too. A whole second also checks the wording: this allowance reads "1 second", while
  // the 500 of the test before reads "500 milliseconds".
  options.stall_timeout = std::chrono::seconds(1);

  auto result = get("/slow", options);

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.kind(), Failure::stalled);
  EXPECT_EQ(result.error(), "the transfer stalled: nothing arrived for 1 second");
}

TEST_F(HttpClientTest, AStallAllowanceDoesNotEndASteadyTransfer) {
  server_.serve("/steady", Reply::with_body(pattern(256 * 1024)));
  auto options = this->options();
  // The counterpart of the two tests before: setting an allowance must not harm a body that keeps
  // arriving.
  options.stall_timeout = std::chrono::seconds(5);
  auto result = get("/steady", options);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->body.size(), 256u * 1024);
}

TEST_F(HttpClientTest, RedirectsAreFollowedUpToTheLimit) {
  server_.serve("/r1", Reply::redirect("/r2"));
  server_.serve("/r2", Reply::redirect(server_.url("/r3"), 301));  // absolute form
  server_.serve("/r3", Reply::redirect("/end", 307));
  server_.serve("/end", Reply::with_body("arrived"));
  struct Case {
    int limit;
    bool arrives;
  };
  // The way from /r1 to /end takes three redirects. A limit of 3 is therefore just enough, 2 fails
  // at the third redirect, and 0 fails at the very first.
  for (const auto& [limit, arrives] : {Case{5, true}, Case{3, true}, Case{2, false}, Case{0, false}}) {
    SCOPED_TRACE(limit);
    auto options = this->options();
    options.max_redirects = limit;
    auto result = get("/r1", options);
    if (arrives) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(result->status, 200);
      EXPECT_EQ(result->body, "arrived");
      EXPECT_EQ(result->final_url, server_.url("/end"));
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.kind(), Failure::too_many_redirects);
      EXPECT_THAT(result.error(), StartsWith("Number of redirects hit maximum amount"));
    }
  }
  // Totals over all four fetches: limits 5 and 3 reach /end, every limit asks for /r1, and 5, 3
  // and 2 get as far as /r3.
  EXPECT_EQ(server_.requests("/end"), 2);
  EXPECT_EQ(server_.requests("/r1"), 4);
  EXPECT_EQ(server_.requests("/r3"), 3);  // the limit of 2 stops at the redirect that /r3 answers
}

TEST_F(HttpClientTest, ARedirectToPlainHttpIsRefused) {
  const std::string plain = "http://127.0.0.1:" + std::to_string(server_.port()) + "/end";
  server_.serve("/to-plain", Reply::redirect("/hop"));
  // The plain address turns up only at the second redirect, so checking the requested address, or
  // just the first hop, would not be enough.
  server_.serve("/hop", Reply::redirect(plain));
  server_.serve("/end", Reply::with_body("must not be reached"));

  auto result = get("/to-plain");

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.kind(), Failure::not_https);
  EXPECT_EQ(result.error(), "a redirect to " + plain + " was refused: only HTTPS addresses are allowed");
  EXPECT_EQ(server_.requests("/end"), 0);
}

TEST_F(HttpClientTest, OnlyHttpsAddressesAreFetched) {
  const std::string port = std::to_string(server_.port());
  // The upper-case HTTP shows that the scheme is compared without regard to case, while the error
  // repeats the address as it was given. The last two are wrapped in std::string because a braced
  // list in a range-for needs a single element type.
  for (const std::string& url : {"http://127.0.0.1:" + port + "/end", "HTTP://127.0.0.1:" + port + "/end",
                                 std::string("ftp://127.0.0.1/end"), std::string("file:///etc/passwd")}) {
    SCOPED_TRACE(url);
    auto result = fetch(request_for(url), options());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.kind(), Failure::not_https);
    EXPECT_EQ(result.error(), "only HTTPS addresses are allowed, not " + url);
  }
  // Text that cannot be parsed as an address is a different failure from a forbidden scheme: its
  // kind is other, and the reason follows in parentheses.
  auto nonsense = fetch(request_for("no address at all"), options());
  ASSERT_FALSE(nonsense.ok());
  EXPECT_EQ(nonsense.kind(), Failure::other);
  EXPECT_THAT(nonsense.error(), StartsWith("no address at all is not a valid address ("));
  EXPECT_EQ(server_.requests("/end"), 0);
}

struct CapCase {
  // Becomes the suffix of the test's name, so it must be unique and may hold only letters, digits
  // and underscores.
  const char* name;
  bool decode;
  bool chunked;  // no Content-Length: the cap can only hold while reading
};

// Inherits the server and the options from the fixture. Each TEST_P below runs once for each
// CapCase of the instantiation.
class HttpClientCapTest : public HttpClientTest, public ::testing::WithParamInterface<CapCase> {};

TEST_P(HttpClientCapTest, AnOversizedBodyIsStoppedEarly) {
  // Far larger than the cap on purpose. A small body could fit into the socket buffers and count
  // as sent in full even though the client had stopped reading early.
  constexpr std::size_t kBody = 32 * kMiB;
  Reply big = Reply::with_body(std::string(kBody, 'x'));
  big.chunked = GetParam().chunked;
  server_.serve("/big", big);
  auto options = this->options();
  options.decode_content = GetParam().decode;
  options.max_body_bytes = kMiB;
  // Keeps the last count that progress reported. It stays 0 when no progress call is made, which
  // is what a refusal based on Content-Length alone must look like.
  std::uint64_t stored = 0;
  options.on_progress = [&](std::uint64_t bytes, std::optional<std::uint64_t>) { stored = bytes; };

  auto result = get("/big", options);

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.kind(), Failure::too_large);
  EXPECT_EQ(result.error(), "the response is larger than 1048576 bytes");
  EXPECT_LE(stored, kMiB);
  if (!GetParam().chunked) {
    EXPECT_EQ(stored, 0u) << "a Content-Length over the cap is refused before the body";
  }
  // The server may still be writing when the fetch returns, so its byte count is final only after
  // this wait.
  server_.wait_until_idle();
  EXPECT_LT(server_.body_bytes_sent("/big"), kBody);
}

// Pins down the boundary: the cap itself is still allowed. A body of 102400 bytes passes with a
// cap of 102400 and fails with 102399, with or without a Content-Length.
TEST_P(HttpClientCapTest, ABodyOfExactlyTheCapIsWhole) {
  Reply exact = Reply::with_body(pattern(100 * 1024));
  exact.chunked = GetParam().chunked;
  server_.serve("/exact", exact);
  auto options = this->options();
  options.decode_content = GetParam().decode;

  options.max_body_bytes = 100 * 1024;
  auto whole = get("/exact", options);
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_EQ(whole->body, pattern(100 * 1024));

  options.max_body_bytes = 100 * 1024 - 1;
  auto over = get("/exact", options);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.kind(), Failure::too_large);
  EXPECT_EQ(over.error(), "the response is larger than 102399 bytes");
}

INSTANTIATE_TEST_SUITE_P(Caps, HttpClientCapTest,
                         ::testing::Values(CapCase{"decoding_on", true, false},
                                           CapCase{"decoding_off", false, false},
                                           CapCase{"decoding_on_chunked", true, true},
                                           CapCase{"decoding_off_chunked", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpClientTest, AGzipBodyIsDecodedWhenDecodingIsOnAndKeptAsSentWhenOff) {
  const std::string document = "{\"catalog\": [" + pattern(50 * 1024) + "]}";
  const std::string encoded = HttpsServer::gzip(document);
  // The sizes must differ, or the checks below could not tell the encoded length from the decoded
  // one.
  ASSERT_LT(encoded.size(), document.size());
  Reply reply = Reply::with_body(document);
  reply.gzip = true;
  server_.serve("/doc", reply);

  auto options = this->options();
  options.decode_content = true;
  auto decoded = get("/doc", options);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded->body, document);
  // The content length stays what the server announced, the size of the gzip data, even though the
  // body is the longer decoded document.
  EXPECT_EQ(decoded->content_length, encoded.size());
  EXPECT_THAT(server_.received("/doc").back().header("Accept-Encoding"), HasSubstr("gzip"));

  options.decode_content = false;
  auto raw = get("/doc", options);
  ASSERT_TRUE(raw.ok()) << raw.error();
  // Byte for byte what the server sent. This holds because the server's reply and
  // HttpsServer::gzip compress the document to the same bytes.
  EXPECT_EQ(raw->body, encoded);
  EXPECT_EQ(raw->header("content-encoding"), "gzip");
  // With decoding off the client does not ask for gzip. The server in this test sends it
  // regardless, and the client has to leave it alone.
  EXPECT_EQ(server_.received("/doc").back().header("Accept-Encoding"), "");
}

TEST_F(HttpClientTest, AGzipBombStopsAtTheCapOfTheDecodedBody) {
  // 16 MiB of zeros shrink about a thousandfold, to some 16 KiB. The announced length is then far
  // below the cap, so only counting the decoded bytes can stop this body.
  Reply bomb = Reply::with_body(std::string(16 * kMiB, '\0'));
  bomb.gzip = true;
  server_.serve("/bomb", bomb);
  auto options = this->options();
  options.max_body_bytes = kMiB;

  options.decode_content = false;  // as sent, the bomb is small
  auto raw = get("/bomb", options);
  ASSERT_TRUE(raw.ok()) << raw.error();
  EXPECT_LT(raw->body.size(), 64u * 1024);

  options.decode_content = true;
  std::uint64_t stored = 0;
  options.on_progress = [&](std::uint64_t bytes, std::optional<std::uint64_t>) { stored = bytes; };
  auto decoded = get("/bomb", options);
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.kind(), Failure::too_large);
  EXPECT_EQ(decoded.error(), "the response is larger than 1048576 bytes");
  EXPECT_LE(stored, kMiB);
  EXPECT_GT(stored, kMiB / 2);  // it did decode up to about the cap before it stopped
}

TEST_F(HttpClientTest, BodyPiecesAreTheStoredBodyInOrderEachBeforeItsProgressCall) {
  constexpr std::size_t kBody = 300 * 1024;
  struct Case {
    const char* name;
    bool chunked;
    bool gzip;
  };
  for (const auto& [name, chunked, gzip] :
       {Case{"sized", false, false}, Case{"chunked", true, false}, Case{"decoded gzip", false, true}}) {
    SCOPED_TRACE(name);
    Reply reply = Reply::with_body(pattern(kBody));
    reply.chunk_size = 8 * 1024;
    reply.chunked = chunked;
    reply.gzip = gzip;
    server_.serve("/pieces", reply);
    std::string pieces;
    std::size_t piece_calls = 0;
    // Notes at each progress call whether the reported count equals the bytes handed over as
    // pieces so far. With a first piece of 8192 bytes, progress reports 8192 while pieces holds
    // 8192. If progress came before its piece, pieces would still be empty and the entry would be
    // false.
    std::vector<bool> progress_matched;
    auto options = this->options();
    options.on_body_piece = [&](std::string_view piece) {
      EXPECT_FALSE(piece.empty());
      pieces += piece;
      ++piece_calls;
    };
    options.on_progress = [&](std::uint64_t received, std::optional<std::uint64_t>) {
      progress_matched.push_back(received == pieces.size());
    };

    auto result = get("/pieces", options);

    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(pieces, pattern(kBody));
    EXPECT_EQ(result->body, pieces);
    // With a single piece the checks on order would prove nothing.
    EXPECT_GE(piece_calls, 2u);
    // One progress call for each piece, neither merged nor repeated.
    EXPECT_EQ(progress_matched.size(), piece_calls);
    EXPECT_EQ(std::count(progress_matched.begin(), progress_matched.end(), false), 0);
  }
}

TEST_F(HttpClientTest, NoBodyPiecePassesTheCap) {
  Reply big = Reply::with_body(pattern(512 * 1024));
  big.chunked = true;
  big.chunk_size = 16 * 1024;
  server_.serve("/over", big);
  auto options = this->options();
  // Not a multiple of the 16 KiB chunks: six chunks make 96 KiB and the seventh would reach 112
  // KiB. The excess must not be handed to the callback even though it arrives together with bytes
  // that still fit.
  options.max_body_bytes = 100 * 1024;
  std::size_t seen = 0;
  options.on_body_piece = [&](std::string_view piece) { seen += piece.size(); };

  auto result = get("/over", options);

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.kind(), Failure::too_large);
  EXPECT_LE(seen, 100u * 1024);
  // Without a Content-Length the excess shows only while reading, so some pieces must have been
  // delivered before the failure.
  EXPECT_GT(seen, 0u);
}

TEST_F(HttpClientTest, WithoutKeepBodyThePiecesAreTheBodyAndTheCapStillHolds) {
  constexpr std::size_t kBody = 300 * 1024;
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "sized");
    Reply reply = Reply::with_body(pattern(kBody));
    reply.chunked = chunked;
    server_.serve("/unkept", reply);
    auto options = this->options();
    // The result's body then stays empty, so neither progress nor the cap can depend on the size
    // of what is stored. Both have to count the bytes passing through.
    options.keep_body = false;
    std::string pieces;
    std::uint64_t last_progress = 0;
    options.on_body_piece = [&](std::string_view piece) { pieces += piece; };
    options.on_progress = [&](std::uint64_t received, std::optional<std::uint64_t>) {
      last_progress = received;
    };

    auto kept = get("/unkept", options);
    ASSERT_TRUE(kept.ok()) << kept.error();
    EXPECT_EQ(kept->status, 200);
    EXPECT_EQ(kept->body, "");
    EXPECT_EQ(pieces, pattern(kBody));
    EXPECT_EQ(last_progress, kBody);

    // The callback still refers to this string, which holds the whole body of the first fetch.
    pieces.clear();
    options.max_body_bytes = 100 * 1024;
    auto capped = get("/unkept", options);
    ASSERT_FALSE(capped.ok());
    EXPECT_EQ(capped.kind(), Failure::too_large);
    // Only an upper bound: in the sized round the announced length already exceeds the cap, so
    // there may be no pieces at all.
    EXPECT_LE(pieces.size(), 100u * 1024);
  }
}

TEST_F(HttpClientTest, ProgressReportsEachStepWithTheTotalWhenItIsKnown) {
  constexpr std::size_t kBody = 256 * 1024;
  struct Case {
    const char* name;
    bool chunked;
    bool gzip;
    std::optional<std::uint64_t> total;
  };
  // The total is given only where it can be compared with the received count. A chunked body
  // announces no length. For the decoded gzip the announced length is that of the encoded data,
  // while progress counts decoded bytes, so no total is reported.
  for (const auto& [name, chunked, gzip, total] :
       {Case{"sized", false, false, kBody}, Case{"chunked", true, false, std::nullopt},
        Case{"decoded gzip", false, true, std::nullopt}}) {
    SCOPED_TRACE(name);
    Reply reply = Reply::with_body(pattern(kBody));
    reply.chunk_size = 8 * 1024;
    reply.chunked = chunked;
    reply.gzip = gzip;
    server_.serve("/steps", reply);
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> steps;
    auto options = this->options();
    options.on_progress = [&](std::uint64_t received, std::optional<std::uint64_t> size) {
      steps.emplace_back(received, size);
    };

    auto result = get("/steps", options);

    ASSERT_TRUE(result.ok()) << result.error();
    ASSERT_GE(steps.size(), 2u);
    // Strictly rising counts: no call may repeat the one before it.
    for (std::size_t i = 1; i < steps.size(); ++i) EXPECT_LT(steps[i - 1].first, steps[i].first);
    EXPECT_EQ(steps.back().first, kBody);
    for (const auto& step : steps) EXPECT_EQ(step.second, total);
  }
}

TEST_F(HttpClientTest, TheHeadersCallbackSeesTheFinalHeadFirstAndCanStopTheTransfer) {
  constexpr std::size_t kBody = 32 * kMiB;
  server_.serve("/redirected", Reply::redirect("/archive"));
  server_.serve("/archive", Reply::with_body(std::string(kBody, 'z')));
  std::vector<ResponseHead> heads;
  bool body_seen = false;
  auto options = this->options();
  // Above the 32 MiB of the body, so that the cap does not refuse the response by its length. The
  // refusal has to come from the callback.
  options.max_body_bytes = 64 * kMiB;
  options.on_progress = [&](std::uint64_t, std::optional<std::uint64_t>) { body_seen = true; };
  options.on_headers = [&](const ResponseHead& head) -> Result<void> {
    // Stores a copy, because the heads are examined after the transfer has ended.
    heads.push_back(head);
    if (head.content_length && *head.content_length > 1024) return fail("The download is too large.");
    return ok();
  };

  auto result = get("/redirected", options);

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.kind(), Failure::refused_by_caller);
  EXPECT_EQ(result.error(), "The download is too large.");
  // The refusal takes effect before any of the body is reported.
  EXPECT_FALSE(body_seen);
  ASSERT_EQ(heads.size(), 1u);  // the redirect's head is not the answer
  EXPECT_EQ(heads[0].status, 200);
  EXPECT_EQ(heads[0].content_length, kBody);
  server_.wait_until_idle();
  EXPECT_LT(server_.body_bytes_sent("/archive"), kBody);
}

TEST_F(HttpClientTest, TheHeadersCallbackCanRefuseAnErrorStatus) {
  server_.serve("/gone", Reply::with_body("gone for good", 410));
  auto options = this->options();
  // An error status is an ordinary response unless the caller objects. This is how a caller turns
  // it into a failure, with a message of its own that comes back unchanged.
  options.on_headers = [](const ResponseHead& head) -> Result<void> {
    if (head.status >= 400) return fail("The server answered " + std::to_string(head.status) + ".");
    return ok();
  };
  auto result = get("/gone", options);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.kind(), Failure::refused_by_caller);
  EXPECT_EQ(result.error(), "The server answered 410.");
}

TEST_F(HttpClientTest, ABodyCutOffBeforeItsContentLengthIsAFailure) {
  for (const bool decode : {true, false}) {
    SCOPED_TRACE(decode);
    Reply cut = Reply::with_body(pattern(64 * 1024));
    // The reply announces 65536 bytes, but the connection ends after 1000. Returning the short
    // body as a success would pass damaged data on to the caller.
    cut.cut_after = 1000;
    server_.serve("/cut", cut);
    auto options = this->options();
    options.decode_content = decode;
    auto result = get("/cut", options);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.kind(), Failure::other);
    EXPECT_THAT(result.error(), StartsWith("Transferred a partial file"));
  }
}

TEST_F(HttpClientTest, PostSendsTheBodyAndItsHeaders) {
  // Served as a function, so that each reply is built from the request it answers: method, content
  // type and body joined by spaces.
  server_.serve("/echo", [](const test::ReceivedRequest& request) {
    return Reply::with_body(request.method + " " + request.header("Content-Type") + " " + request.body);
  });
  struct Case {
    const char* type;
    std::string body;
  };
  // The octet-stream body gives its length of 3 explicitly, since a plain literal would end at its
  // leading NUL. The empty body must still go out as a POST.
  for (const auto& [type, body] :
       {Case{"application/json", R"({"email":"a@b.c","password":"p w"})"},
        Case{"application/x-www-form-urlencoded", "grant_type=password&x=%20"},
        Case{"application/octet-stream", std::string("\0\1\2", 3) + pattern(200 * 1024)},
        Case{"application/json", ""}}) {
    SCOPED_TRACE(type);
    auto result =
        fetch(request_for(server_.url("/echo"), {{"Content-Type", type}}, Method::post, body), options());
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->body, std::string("POST ") + type + " " + body);
    // For larger POST bodies libcurl can add "Expect: 100-continue" and wait for the server's
    // go-ahead before sending the body. The client must not send that header.
    EXPECT_EQ(server_.received("/echo").back().header("Expect"), "");
  }
}

TEST_F(HttpClientTest, MalformedRequestsAreRefusedBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    Request request;
    std::string text;
  };
  const std::string url = server_.url("/end");
  // Written out unchecked, the first value would put a second header line, "X-Evil: 1", into the
  // request. The message repeats the header's name as given, line break included, but leaves out
  // the value.
  for (const auto& [name, request, text] :
       {Case{"line break in a value", request_for(url, {{"X-Token", "a\r\nX-Evil: 1"}}),
             "the request header X-Token holds a line break or a NUL byte"},
        Case{"line break in a name", request_for(url, {{"X-\nToken", "a"}}),
             "the request header X-\nToken holds a line break or a NUL byte"},
        Case{"NUL byte", request_for(url, {{"X-Token", std::string("a\0b", 3)}}),
             "the request header X-Token holds a line break or a NUL byte"},
        Case{"GET with a body", request_for(url, {}, Method::get, "x"),
             "a GET request cannot carry a body"}}) {
    SCOPED_TRACE(name);
    auto result = fetch(request, options());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.kind(), Failure::other);
    EXPECT_EQ(result.error(), text);
  }
  EXPECT_EQ(server_.requests("/end"), 0);
}

TEST_F(HttpClientTest, TheTestCaIsTrustedOnlyWhenGiven) {
  server_.serve("/hello", Reply::with_body("hello"));
  auto options = this->options();
  options.extra_ca_file.clear();
  auto untrusted = get("/hello", options);
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.kind(), Failure::other);
  // Only part of the message is compared, since its full wording comes from the TLS side.
  EXPECT_THAT(untrusted.error(), HasSubstr("certificate"));

  const test::TempDir temp;
  options.extra_ca_file = temp / "missing.pem";
  auto missing = get("/hello", options);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(),
            "cannot read the CA file " + (temp / "missing.pem").string() + " (No such file or directory)");

  // The file can be read but holds nothing usable. That must be an error of its own, not a silent
  // return to the default trust.
  options.extra_ca_file = temp.write("empty.pem", "no certificate here\n");
  auto empty = get("/hello", options);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "the CA file " + (temp / "empty.pem").string() + " holds no certificate");
  EXPECT_EQ(server_.requests("/hello"), 0);  // the handshake failed before any request
}

// A client's connection, and the TLS session it could resume, were checked against the trust of the
// request that made them: a request that trusts less must make its own handshake and fail it as a fresh
// fetch does, whether the server kept the connection open or closed it after its answer, and however
// the trust changed (no extra CA, another CA file, the same file now holding another CA).
TEST_F(HttpClientTest, AClientCarriesNoHandshakeOverToARequestOfAnotherTrust) {
  const HttpsServer stranger;  // a CA of its own, which never signed server_'s certificate
  const test::TempDir temp;
  Reply closing = Reply::with_body("first");
  closing.close_delimited = true;  // the server ends the body by closing the connection
  struct Road {
    const char* name;
    Reply first;
  };
  const Road roads[] = {{"kept alive", Reply::with_body("first")}, {"closed by the server", closing}};
  // In the last case both sets of options name the same path, so comparing paths is not enough to
  // notice the change: the content of the file has to count.
  enum class Change { no_extra_ca, another_file, same_file_another_ca };
  for (const auto& road : roads) {
    for (const auto change : {Change::no_extra_ca, Change::another_file, Change::same_file_another_ca}) {
      SCOPED_TRACE(std::string(road.name) + ", change " + std::to_string(static_cast<int>(change)));
      server_.serve("/first", road.first);
      server_.serve("/second", Reply::with_body("second"));
      const auto ca_file = temp.write("ca.pem", test::read_file(server_.ca_file()));
      auto trusting = options();
      trusting.extra_ca_file = ca_file;
      auto less = options();
      switch (change) {
        case Change::no_extra_ca:
          less.extra_ca_file.clear();
          break;
        case Change::another_file:
          less.extra_ca_file = stranger.ca_file();
          break;
        case Change::same_file_another_ca:
          less.extra_ca_file = ca_file;
          break;
      }
      // The third fetch of each round succeeds and adds one request, so the count is compared with
      // its value before the round. By the sixth round it starts at 5.
      const int seconds_before = server_.requests("/second");

      // A new client each round, so that only the first fetch below can leave behind a connection
      // or session to resume.
      Client client;
      auto first = client.fetch(request_for(server_.url("/first")), trusting);
      ASSERT_TRUE(first.ok()) << first.error();
      EXPECT_EQ(first->body, "first");
      if (change == Change::same_file_another_ca) temp.write("ca.pem", test::read_file(stranger.ca_file()));
      auto second = client.fetch(request_for(server_.url("/second")), less);
      // EXPECT with a guard rather than ASSERT, so that a failure here does not hide how the
      // remaining combinations fare. The kind and the error are read only when there is one.
      EXPECT_FALSE(second.ok()) << "answered on a handshake of the first request's trust";
      if (!second.ok()) {
        EXPECT_EQ(second.kind(), Failure::other);
        EXPECT_THAT(second.error(), HasSubstr("certificate"));
      }
      EXPECT_EQ(server_.requests("/second"), seconds_before);

      // The client goes on with the trust it was given again.
      temp.write("ca.pem", test::read_file(server_.ca_file()));
      // Also shows that a failed handshake leaves the client usable.
      auto third = client.fetch(request_for(server_.url("/second")), trusting);
      ASSERT_TRUE(third.ok()) << third.error();
      EXPECT_EQ(third->body, "second");
    }
  }
}

// A request to another origin starts a fresh handle as well: back at the first server, the client
// opens a new connection.
TEST_F(HttpClientTest, AClientStartsAfreshAtAnotherOrigin) {
  HttpsServer other;
  const test::TempDir temp;
  auto options = this->options();
  // One file holds both CAs, so all three requests use identical options. Only the change of
  // origin can then explain a new connection.
  options.extra_ca_file =
      temp.write("both.pem", test::read_file(server_.ca_file()) + test::read_file(other.ca_file()));
  server_.serve("/here", Reply::with_body("here"));
  other.serve("/there", Reply::with_body("there"));
  Client client;
  for (const auto& url : {server_.url("/here"), other.url("/there"), server_.url("/here")}) {
    auto answer = client.fetch(request_for(url), options);
    ASSERT_TRUE(answer.ok()) << answer.error();
  }
  const auto received = server_.received("/here");
  ASSERT_EQ(received.size(), 2u);
  // The client's port identifies its connection: had the first connection been used again, both
  // requests would show the same port.
  EXPECT_NE(received[0].remote_port, received[1].remote_port);
}

TEST_F(HttpClientTest, AnExceptionInACallbackEndsTheTransferAndReachesTheCaller) {
  server_.serve("/hello", Reply::with_body(pattern(64 * 1024)));
  auto options = this->options();
  options.on_progress = [](std::uint64_t, std::optional<std::uint64_t>) {
    throw std::logic_error("progress broke");
  };
  // The exception has to leave fetch with its own type instead of becoming a failed Result. The
  // cast discards the value on purpose.
  EXPECT_THROW(static_cast<void>(get("/hello", options)), std::logic_error);
  // Cleared so that the second exception can come from on_headers only.
  options.on_progress = nullptr;
  options.on_headers = [](const ResponseHead&) -> Result<void> { throw std::logic_error("headers broke"); };
  EXPECT_THROW(static_cast<void>(get("/hello", options)), std::logic_error);
}

TEST_F(HttpClientTest, ManyThreadsFetchAtOnce) {
  server_.serve("/shared", Reply::with_body(pattern(128 * 1024)));
  constexpr int kThreads = 6;
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed.
  std::vector<int> statuses(kThreads, 0);
  {
    // A jthread joins in its destructor, so the end of this block waits for all the threads before
    // the statuses are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // The index is captured by value because the loop goes on changing i while the threads run.
      threads.emplace_back([&, i] {
        auto result = get("/shared");
        // The && expression as a whole is the condition: a failed fetch or a wrong body gives -1,
        // which the main thread then reports.
        statuses[i] = result.ok() && result->body == pattern(128 * 1024) ? result->status : -1;
      });
    }
  }
  for (const int status : statuses) EXPECT_EQ(status, 200);
  EXPECT_EQ(server_.requests("/shared"), kThreads);
}

}  // namespace
}  // namespace hub::net
