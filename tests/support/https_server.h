// An in-process HTTPS server on 127.0.0.1 for tests and the demo site: a port chosen by the system, a
// test CA and a server certificate (127.0.0.1 and localhost) made at start and never stored beyond the
// CA's PEM file in the server's own temp folder, and per-path scripted answers: status, headers, body,
// a delay, a stall mid-body, a cut-off body, redirects, gzip, or a handler function. It counts and keeps
// the requests of each path.
// Threads: the server answers on its own threads; every public member may be called from any thread.
// Handlers run on a server thread. The destructor wakes pending delays and stalls, stops the server
// and joins its threads.
// It must never depend on GoogleTest: programs that are not tests link it too.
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
#include <vector>

namespace hub::test {

// A request as the server received it.
struct ReceivedRequest {
  std::string method;
  std::string path;  // without the query
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int remote_port = 0;  // the client's port: requests that share it came on one connection

  // The first value of a header (name in any case); empty when absent.
  std::string header(std::string_view name) const;
};

// The answer on one path.
struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  // NOTE: keep a type that the server library does not compress by itself (text/*, JSON and XML
  // are), or use a fixed-length body, which it never compresses.
  std::string content_type = "application/octet-stream";
  std::string body;
  // Sent gzip-encoded with "Content-Encoding: gzip"; the other byte counts below then count the
  // encoded bytes.
  bool gzip = false;
  // No Content-Length: the body travels in chunks.
  bool chunked = false;
  // No Content-Length and no chunks: the body ends when the server closes the connection.
  bool close_delimited = false;
  // The body is sent this many times in a row, as one body: a long answer the server never holds.
  // The byte counts below count the whole of it.
  std::size_t repeat = 1;
  // Bytes per write, so that clients see the body arrive in steps.
  std::size_t chunk_size = 16 * 1024;
  // Waits this long before answering at all.
  std::chrono::milliseconds delay{0};
  // After this many body bytes, waits for `stall_for` (or until the server stops or end_stalls()).
  std::optional<std::size_t> stall_after;
  std::chrono::milliseconds stall_for = std::chrono::hours(1);
  // After this many body bytes the connection is closed, although the Content-Length promises more.
  std::optional<std::size_t> cut_after;
  // When set, the body sent in place of `body`, shared rather than copied (large answers of a handler).
  std::shared_ptr<const std::string> shared_body;

  // A body with a status.
  static Reply with_body(std::string body, int status = 200);
  // A redirect to `location` (a path of this server or any absolute address, plain http:// included).
  static Reply redirect(std::string location, int status = 302);
};

// Builds the answer to one request; runs on a server thread.
using Handler = std::function<Reply(const ReceivedRequest& request)>;

class HttpsServer {
 public:
  // Makes the CA and the certificate, binds 127.0.0.1 on a free port and starts answering.
  // Throws std::runtime_error when any of that fails.
  HttpsServer();
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  int port() const;
  // "https://127.0.0.1:<port>"
  std::string base_url() const;
  // base_url() + path; path starts with "/".
  std::string url(std::string_view path) const;
  // The test CA as a PEM file, for the client's extra CA file.
  const std::filesystem::path& ca_file() const;

  // Answers every method on `path` with `reply` (or the handler's reply), replacing an earlier
  // script of that path. Unscripted paths answer 404.
  void serve(const std::string& path, Reply reply);
  void serve(const std::string& path, Handler handler);
  // Answers every path that begins with `prefix` and has no exact script of its own with the
  // handler's reply; the longest matching prefix decides.
  void serve_prefix(const std::string& prefix, Handler handler);

  // Requests received on a path so far (every method, scripted or not).
  int requests(std::string_view path) const;
  std::vector<ReceivedRequest> received(std::string_view path) const;
  // Body bytes the server has written on a path so far, over all its requests.
  std::uint64_t body_bytes_sent(std::string_view path) const;
  // Waits until no request is being answered any more, so the counts above are final.
  void wait_until_idle() const;
  // Waits until a body is in its stall, so that end_stalls() then reaches it.
  void wait_until_stalled() const;
  // Ends the stalls of the bodies being sent now: each goes on with its remaining bytes.
  void end_stalls();

  // gzip of `bytes`, the encoding the server sends for Reply::gzip.
  static std::string gzip(std::string_view bytes);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace hub::test
