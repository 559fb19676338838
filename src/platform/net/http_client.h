// The HTTP client: one HTTPS request at a time per call, on libcurl, with the request's own time-outs,
// redirect limit, body-size cap and callbacks. `fetch` owns nothing between calls (one easy handle per
// request, released before it returns); a Client keeps one handle, and with it one connection, for a
// run of requests.
// Thread rules: `fetch` may run on any thread and on many threads at once; callbacks run on the calling
// thread, inside the transfer. `fetch` blocks for the whole transfer, so keep it off the UI and
// command threads (the blocking pool is its home).
// It must never: speak plain HTTP (neither the address nor any redirect), store a body byte past the
// cap, or throw for a network failure. An exception thrown by a caller's callback ends the transfer
// and is rethrown from `fetch` once the handle is released.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/result.h"

namespace hub::net {

// The failure texts of the client itself; libcurl's failures carry libcurl's reason instead.
// {N} is the cap in bytes, {url} the refused address.
inline constexpr std::string_view kTooLargeText = "the response is larger than {N} bytes";
// {time} reads like "60 seconds" or "500 milliseconds".
inline constexpr std::string_view kStalledText = "the transfer stalled: nothing arrived for {time}";
inline constexpr std::string_view kNotHttpsText = "only HTTPS addresses are allowed, not {url}";
inline constexpr std::string_view kRedirectNotHttpsText =
    "a redirect to {url} was refused: only HTTPS addresses are allowed";
inline constexpr std::string_view kBadAddressText = "{url} is not a valid address ({reason})";
inline constexpr std::string_view kBadHeaderText =
    "the request header {name} holds a line break or a NUL byte";
inline constexpr std::string_view kGetWithBodyText = "a GET request cannot carry a body";
inline constexpr std::string_view kCaFileUnreadableText = "cannot read the CA file {path} ({reason})";
inline constexpr std::string_view kCaFileEmptyText = "the CA file {path} holds no certificate";
inline constexpr std::string_view kNoExtraCaText =
    "libcurl's TLS backend does not take a prepared trust store";
inline constexpr std::string_view kStartText = "libcurl could not start ({reason})";

enum class Method { get, post };

// One header line. Request headers are sent as given; response header names are in lower case.
struct Header {
  std::string name;
  std::string value;
};

struct Request {
  Method method = Method::get;
  std::string url;              // must be https://
  std::vector<Header> headers;  // set Content-Type yourself for a POST
  std::string body;             // POST only; a GET with a body is refused
};

// The status line and headers of the final response (after redirects), before any body byte.
struct ResponseHead {
  int status = 0;
  // The Content-Length header as sent: the encoded size when the body came content-encoded.
  std::optional<std::uint64_t> content_length;
  std::vector<Header> headers;  // in arrival order, names in lower case

  // The first value of a header (name in any case); none when absent.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct Response : ResponseHead {
  std::string body;       // decoded when Options::decode_content is on; empty without keep_body
  std::string final_url;  // the address that answered, after redirects
};

// Return a failure to stop the transfer before any body byte is stored; `fetch` then fails with
// Failure::refused_by_caller and exactly this text. Runs once, for the final response only.
using HeadersCallback = std::function<Result<void>(const ResponseHead& head)>;
// Called after each stored chunk: bytes stored so far, and the body's full size when it is known
// (a Content-Length for a body that is stored as it travels; none for chunked or decoded bodies).
using ProgressCallback = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;
// Called with each piece of the body right after it is stored (in its place without keep_body), before
// the progress call; the pieces in order are exactly the body, so a caller can hash the bytes while they
// arrive.
using BodyPieceCallback = std::function<void(std::string_view piece)>;

// Per-request policy. The defaults are the only ones; the client adds none of its own.
struct Options {
  // The whole request, connection and redirects included. Zero means no limit.
  std::chrono::milliseconds total_timeout{30'000};
  // Name resolution, TCP and TLS handshakes. Zero means libcurl's own (300 s).
  std::chrono::milliseconds connect_timeout{10'000};
  // No byte received (or sent) for this long ends the request as Failure::stalled; none: no check.
  // Checked about once a second while idle, so it fires up to a second late.
  std::optional<std::chrono::milliseconds> stall_timeout;
  // Redirects followed at most; one more ends the request as Failure::too_many_redirects.
  int max_redirects = 5;
  // On: ask for any encoding libcurl decodes and store the decoded body (documents). Off: store the
  // bytes as they travel (archives, whose length and digest are checked against their declaration).
  bool decode_content = true;
  // The body may hold at most this many bytes (after decoding when decoding is on). A larger
  // Content-Length of an unencoded body is refused before the body; otherwise the transfer stops at
  // the cap. Either way: Failure::too_large.
  std::uint64_t max_body_bytes = 16ull * 1024 * 1024;
  // Off: the body is only handed to `on_body_piece` and Response::body stays empty, for a caller that
  // keeps the bytes where it wants them (no second copy); the cap and the progress count the bytes.
  bool keep_body = true;
  // A PEM file of CA certificates that TLS trusts besides the system store; empty: the system store.
  // The file is read on every request; the system bundle once per process.
  std::filesystem::path extra_ca_file;
  HeadersCallback on_headers;
  ProgressCallback on_progress;
  BodyPieceCallback on_body_piece;
};

// Why a request failed, for callers that react to some failures differently.
enum class Failure {
  timed_out,           // the total or the connect time-out passed
  stalled,             // nothing arrived for Options::stall_timeout
  too_large,           // the body passed Options::max_body_bytes
  not_https,           // a plain-HTTP (or other non-HTTPS) address or redirect
  too_many_redirects,  // more redirects than Options::max_redirects
  refused_by_caller,   // Options::on_headers returned a failure
  other,               // anything else: TLS, connection, a cut-off body, a bad address or CA file
};

struct FetchError {
  Failure kind;
  std::string text;  // a reason for the caller's own sentence, without a final full stop
};

// A Response or a FetchError, read like hub::Result. An error status (4xx, 5xx) is a Response.
class [[nodiscard]] FetchResult {
 public:
  FetchResult(Response response) : state_(std::in_place_index<0>, std::move(response)) {}
  FetchResult(FetchError error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  Response& value() & { return std::get<0>(state_); }
  const Response& value() const& { return std::get<0>(state_); }
  Response&& value() && { return std::get<0>(std::move(state_)); }
  Response* operator->() { return &value(); }
  const Response* operator->() const { return &value(); }

  // The failure's text and kind; only valid when !ok().
  const std::string& error() const { return std::get<1>(state_).text; }
  Failure kind() const { return std::get<1>(state_).kind; }
  // The failure as a hub::Error, to pass on as any Result: `if (!r) return r.failure();`
  Error failure() const { return Error{error()}; }

 private:
  std::variant<Response, FetchError> state_;
};

// Performs one request. Fails (never throws) for every network, TLS, protocol, time-out and cap
// failure; rethrows an exception thrown by a callback; throws std::bad_alloc like any code.
FetchResult fetch(const Request& request, const Options& options);

// One client for a run of requests, one after another: each request reuses the connection (or else the
// TLS session) that the one before left to the same origin (libcurl keeps both in the client's one
// handle), so a run of parts from one server pays for one TCP and TLS handshake instead of one per
// request. Every request still takes its own options and trust, exactly as `fetch` does: a request to
// another origin, or trusting other certificates of the extra CA file, than the one before starts on a
// fresh handle, so no connection or session checked against another trust carries over. The connection
// is closed with the client.
// Threads: one thread at a time; the client may move between threads between requests.
class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // As net::fetch, on this client's connection when it can be reused.
  FetchResult fetch(const Request& request, const Options& options);

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

}  // namespace hub::net
