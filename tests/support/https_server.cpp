/*
 * Answers HTTPS requests on a loopback port from a table of scripted routes and records what
 * arrived and how many body bytes left. Construction makes a CA and a server certificate,
 * registers one catch-all callback for the supported methods, and returns once the listener thread
 * has reported in. Each request then runs through `State::answer`, which records it, picks a route
 * under the mutex, builds the reply outside it and leaves a body provider that writes step by
 * step. One mutex and one condition variable in `State` serve delays, stalls, startup, idleness
 * and shutdown, so waiters recheck their own predicate after each wake-up. Shutdown has to raise
 * `stopping` before it stops the server and joins the listener.
 */
#include "support/https_server.h"

#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "support/openssl_error.h"

namespace hub::test {
namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct ExtensionDeleter {
  void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
};
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using CertPtr = std::unique_ptr<X509, CertDeleter>;

// Turns a failed step into an exception; failures outside OpenSSL, such as the temp folder, the
// bind or zlib, go through it too.
void check(bool ok, const char* what) {
  if (!ok)
    throw std::runtime_error(std::string("test HTTPS server: ") + what + " failed: " + openssl_error());
}

KeyPtr new_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "generating a key");
  return key;
}

// Values such as "hash" and "keyid:always" are computed from the certificates in the context, so
// the subject's public key must be set before this is called, and the issuer must already carry
// its own key identifier.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtensionDeleter> extension(
      X509V3_EXT_nconf_nid(nullptr, &context, nid, value));
  check(extension != nullptr, "making a certificate extension");
  // Position -1 appends. The certificate stores its own duplicate, so the smart pointer still
  // frees this one.
  check(X509_add_ext(cert, extension.get(), -1) == 1, "adding a certificate extension");
}

// A certificate for `key` named `common_name`, signed by `issuer_key` (itself when issuer is null).
CertPtr new_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key) {
  CertPtr cert(X509_new());
  check(cert != nullptr, "allocating a certificate");
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  check(X509_set_version(cert.get(), 2) == 1, "setting the certificate version");
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "drawing a serial number");
  serial[0] &= 0x7f;  // a positive serial
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  check(number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get())) != nullptr,
        "setting the serial number");
  BN_free(number);
  // An hour of slack covers a clock that is a little behind.
  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "setting the start of validity");
  // Valid for seven days from now; a server left running longer presents an expired certificate.
  check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600) != nullptr,
        "setting the end of validity");
  check(X509_set_pubkey(cert.get(), key) == 1, "setting the public key");
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0) == 1,
        "naming the certificate");
  // A root signs itself, so its issuer name is its own subject name. That is why the subject has
  // to be filled in before this point.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "setting the issuer");
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // Clients compare the host they dialled with these entries, and an address needs an IP entry,
    // so `base_url()` depends on the first one.
    add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // Signing comes last because the signature covers all the fields and extensions set above. The
  // call returns the signature's length, not 1, hence the `> 0`.
  check(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "signing");
  return cert;
}

std::string pem_of(X509* cert) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
  check(bio != nullptr && PEM_write_bio_X509(bio.get(), cert) == 1, "writing the CA as PEM");
  char* data = nullptr;
  // `data` points into the BIO's own buffer, which has no terminating zero and dies with the BIO,
  // so the text is copied out by length.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// Keeps the server's count of requests in flight up while any copy of it lives; the last copy is
// destroyed once the answer has been written (or given up).
class ActiveToken {
 public:
  // Takes the mutex itself, as does the destructor, so a token must not be created or dropped by a
  // thread that already holds it.
  ActiveToken(std::mutex& mutex, std::condition_variable& changed, int& active)
      : mutex_(mutex), changed_(changed), active_(active) {
    const std::lock_guard lock(mutex_);
    ++active_;
  }
  ~ActiveToken() {
    {
      const std::lock_guard lock(mutex_);
      --active_;
    }
    // Wakes `wait_until_idle()`, which checks whether the count has come down to zero.
    changed_.notify_all();
  }
  ActiveToken(const ActiveToken&) = delete;
  ActiveToken& operator=(const ActiveToken&) = delete;

 private:
  std::mutex& mutex_;
  std::condition_variable& changed_;
  int& active_;
};

// A reply with its bytes on the wire ready (gzip done once for a scripted path, not per request).
struct Prepared {
  std::shared_ptr<const Reply> reply;
  std::shared_ptr<const std::string> wire;
};

// Splits a reply into its settings and its final bytes. `shared_body` wins over `body`, and both
// are emptied afterwards so that only `wire` holds the data. Compression comes before repetition:
// a body that shrinks to 40 bytes with `repeat` 3 goes out as 120 bytes, three gzip members in a
// row.
Prepared prepare(Reply reply) {
  std::shared_ptr<const std::string> wire = std::move(reply.shared_body);
  if (!wire) wire = std::make_shared<const std::string>(std::move(reply.body));
  if (reply.gzip) wire = std::make_shared<const std::string>(HttpsServer::gzip(*wire));
  reply.body.clear();
  reply.shared_body.reset();
  return Prepared{std::make_shared<const Reply>(std::move(reply)), std::move(wire)};
}

struct PathRecord {
  int requests = 0;
  std::vector<ReceivedRequest> received;
  std::uint64_t body_bytes_sent = 0;
};

// `fixed` is set for a scripted reply and `handler` for a computed one; the `serve` functions fill
// in one and leave the other empty.
struct Route {
  std::optional<Prepared> fixed;
  Handler handler;
};

}  // namespace

std::string ReceivedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // The length test comes first because `std::equal` would otherwise read past the end of a
    // shorter `name`. The lambda takes unsigned chars since `std::tolower` is undefined for
    // negative values.
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(),
                   [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); })) {
      return value;
    }
  }
  return {};
}

Reply Reply::with_body(std::string body, int status) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

Reply Reply::redirect(std::string location, int status) {
  Reply reply;
  reply.status = status;
  reply.headers.emplace_back("Location", std::move(location));
  return reply;
}

// The server's callbacks hold a raw pointer to this object, so it must stay at one address and
// outlive the listener thread. Folder, CA path, server and port are set during construction and
// read without the lock; the members below the mutex are guarded by it.
struct HttpsServer::State {
  std::filesystem::path folder;
  std::filesystem::path ca_file;
  std::unique_ptr<httplib::SSLServer> server;
  int port = 0;
  std::thread listener;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;  // stopping, or a request finished
  bool stopping = false;
  int stalls_ended = 0;    // how often end_stalls() ran
  int stalling = 0;        // bodies waiting in a stall now
  bool listening = false;  // the accept loop runs, so stop() reaches it
  int active = 0;
  // The transparent comparator lets `find` take a `string_view` without building a string.
  std::map<std::string, Route, std::less<>> routes;
  std::map<std::string, PathRecord, std::less<>> records;

  // Waits for `time` or until the server stops; true when it stops.
  bool sleep(std::chrono::milliseconds time) {
    std::unique_lock lock(mutex);
    // The predicate matters because `changed` is also notified for finished requests and stalls,
    // which must not cut a delay short.
    return changed.wait_for(lock, time, [this] { return stopping; });
  }

  // A body's stall: waits for `time`, until the server stops, or until end_stalls(); true when it stops.
  bool stall(std::chrono::milliseconds time) {
    std::unique_lock lock(mutex);
    // Remembers which round of stalls this one belongs to. If the counter is 3 here, the next
    // `end_stalls()` makes it 4 and releases this body, while a body that stalls afterwards starts
    // from 4 and keeps waiting.
    const int round = stalls_ended;
    ++stalling;
    // Tells `wait_until_stalled()` that a body has arrived; the mutex is released only once the
    // wait below begins.
    changed.notify_all();
    changed.wait_for(lock, time, [&] { return stopping || stalls_ended != round; });
    --stalling;
    return stopping;
  }

  void count_sent(const std::string& path, std::size_t bytes) {
    const std::lock_guard lock(mutex);
    records[path].body_bytes_sent += bytes;
  }

  void answer(const httplib::Request& request, httplib::Response& response) {
    // Taken before anything is recorded, and later copied into the body provider, which the
    // library runs after this function has returned. The request therefore counts as active until
    // its body is finished.
    auto token = std::make_shared<ActiveToken>(mutex, changed, active);
    ReceivedRequest received;
    received.method = request.method;
    received.path = request.path;
    // The raw target still has the query: "/a?x=1&y=2" gives "x=1&y=2", and a target without '?'
    // leaves it empty.
    if (const auto mark = request.target.find('?'); mark != std::string::npos) {
      received.query = request.target.substr(mark + 1);
    }
    for (const auto& [name, value] : request.headers) received.headers.emplace_back(name, value);
    received.body = request.body;
    received.remote_port = request.remote_port;

    std::optional<Prepared> prepared;
    Handler handler;
    {
      // Recording and route lookup share one lock, and the route's content is copied out. The
      // handler then runs unlocked, so it may call back into the server, and `serve()` may replace
      // the route meanwhile. A handler asking for `requests()` of its own path already finds
      // itself counted.
      const std::lock_guard lock(mutex);
      auto& record = records[received.path];
      ++record.requests;
      record.received.push_back(received);
      if (const auto route = routes.find(received.path); route != routes.end()) {
        prepared = route->second.fixed;
        handler = route->second.handler;
      } else {
        // The longest prefix route ("…/*") that the path begins with.
        std::size_t best = 0;
        for (const auto& [key, route] : routes) {
          if (key.size() < 2 || key.back() != '*') continue;
          const std::string_view prefix(key.data(), key.size() - 1);
          if (received.path.starts_with(prefix) && prefix.size() > best) {
            best = prefix.size();
            handler = route.handler;
          }
        }
      }
    }
    // An empty handler means no route matched and gives 404. An exception derived from
    // `std::exception` becomes a 500 that carries its message, so a broken handler shows up at the
    // client.
    if (!prepared) {
      try {
        prepared = prepare(handler ? handler(received) : Reply::with_body("no such path", 404));
      } catch (const std::exception& error) {
        prepared = prepare(Reply::with_body(std::string("handler failed: ") + error.what(), 500));
      }
    }
    const Reply& reply = *prepared->reply;
    // A true result means the server is stopping, so the response is left unfilled.
    if (reply.delay.count() > 0 && sleep(reply.delay)) return;

    response.status = reply.status;
    for (const auto& [name, value] : reply.headers) response.set_header(name, value);
    if (reply.gzip) response.set_header("Content-Encoding", "gzip");
    const auto wire = prepared->wire;
    const bool unsized = reply.chunked || reply.close_delimited;
    // An empty body of known length needs no provider. An empty unsized one does, because its end
    // has to be signalled explicitly.
    if (wire->empty() && !unsized) return;

    // One write per call: up to a chunk, never past the end of one copy of the body, the stall or the
    // cut.
    auto stalled = std::make_shared<bool>(false);
    // Holds its own copy of `prepared`, which keeps the bytes alive even if the route is replaced
    // while the body is being sent.
    auto write_some = [this, prepared = *prepared, stalled, unsized, path = received.path](
                          std::size_t offset, httplib::DataSink& sink) {
      const Reply& script = *prepared.reply;
      const std::string& bytes = *prepared.wire;
      // Tested before the stall, so when both fall on the same offset the connection closes
      // without waiting.
      if (script.cut_after && offset >= *script.cut_after) return false;  // closes the connection
      if (script.stall_after && offset >= *script.stall_after && !*stalled) {
        *stalled = true;
        if (stall(script.stall_for)) return false;
      }
      const std::size_t total = bytes.size() * script.repeat;
      // `offset` runs over all repetitions; the remainder is the position inside one copy. The
      // guard avoids a division by zero for an empty unsized body.
      const std::size_t within = bytes.empty() ? 0 : offset % bytes.size();
      // With 10000 bytes, `repeat` 2 and a chunk size of 4096, the writes are 4096, 4096 and 1808,
      // then the same again from the start of the bytes; at offset 20000 the size is 0. A chunk
      // size of 0 sends the rest of the copy in one write.
      std::size_t size = std::min(script.chunk_size == 0 ? bytes.size() : script.chunk_size,
                                  std::min(bytes.size() - within, total - offset));
      // Shortens the write to land exactly on the cut: with `cut_after` 5000, the write at 4096 is
      // 904 bytes and the next call closes. The subtraction cannot wrap, since larger offsets
      // returned above.
      if (script.cut_after) size = std::min(size, *script.cut_after - offset);
      // The same for the stall, but only until it has happened; afterwards `offset` may be past
      // `stall_after` and the difference would wrap around.
      if (script.stall_after && !*stalled) size = std::min(size, *script.stall_after - offset);
      if (size == 0) {
        if (unsized) sink.done();
        return true;
      }
      if (!sink.write(bytes.data() + within, size)) return false;
      // Counted only after a successful write, and without chunk framing, so this is payload as
      // encoded on the wire.
      count_sent(path, size);
      return true;
    };
    // `chunked` takes precedence if `close_delimited` is set as well.
    if (reply.chunked) {
      response.set_chunked_content_provider(
          reply.content_type, [write_some, token](std::size_t offset, httplib::DataSink& sink) mutable {
            return write_some(offset, sink);
          });
    } else if (reply.close_delimited) {
      response.set_content_provider(reply.content_type,
                                    [write_some, token](std::size_t offset, httplib::DataSink& sink) mutable {
                                      return write_some(offset, sink);
                                    });
    } else {
      // The announced length covers all repetitions and ignores `cut_after`, which is what makes a
      // cut visible to the client as a truncated body.
      response.set_content_provider(
          wire->size() * reply.repeat, reply.content_type,
          [write_some, token](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            return write_some(offset, sink);
          });
    }
  }
};

HttpsServer::HttpsServer() : state_(std::make_unique<State>()) {
  std::string pattern = (std::filesystem::temp_directory_path() / "hub-https-XXXXXX").string();
  // `mkdtemp` replaces the six X's in place, so `pattern` holds the real folder name afterwards.
  check(mkdtemp(pattern.data()) != nullptr, "creating its temp folder");
  state_->folder = pattern;
  // A constructor that throws never reaches the destructor, so the folder has to be removed in the
  // catch block below.
  try {
    const auto ca_key = new_key();
    const auto ca = new_certificate(ca_key.get(), "Ostrevan Hub test CA", nullptr, nullptr);
    const auto key = new_key();
    const auto cert = new_certificate(key.get(), "127.0.0.1", ca.get(), ca_key.get());
    state_->ca_file = state_->folder / "ca.pem";
    {
      std::ofstream out(state_->ca_file, std::ios::binary);
      out << pem_of(ca.get());
      check(static_cast<bool>(out), "writing the CA file");
    }
    // The server takes its own references to the certificate and the key.
    state_->server = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
    check(state_->server->is_valid(), "setting up TLS");
    auto& server = *state_->server;
    // An idle kept-alive connection occupies a pool thread, so it is given up after a second.
    server.set_keep_alive_timeout(1);
    // Small writes leave at once instead of being merged, which keeps the steps of `chunk_size`
    // apart.
    server.set_tcp_nodelay(true);
    // Only a client that stopped reading meets it; on a loaded machine a slow client (a sanitized build
    // hashing a long download) may not read for several seconds and must not lose its body for that.
    server.set_write_timeout(std::chrono::seconds(60));
    const auto answer = [state = state_.get()](const httplib::Request& request, httplib::Response& response) {
      state->answer(request, response);
    };
    // The patterns match any path because routing happens in `State::answer`; scripts can thus be
    // added while the server runs. The library sends HEAD requests to the GET callback too.
    server.Get(".*", answer);
    server.Post(".*", answer);
    server.Put(".*", answer);
    server.Patch(".*", answer);
    server.Delete(".*", answer);
    server.Options(".*", answer);
    // NOTE: stop() does nothing before the accept loop has begun, so the constructor waits for it.
    // The loop makes its thread pool right after it marks itself running: that is the signal.
    server.new_task_queue = [state = state_.get()]() -> httplib::TaskQueue* {
      // Each connection holds one of the eight threads while it is served, delays and stalls
      // included; further connections queue until one is free.
      auto pool = std::make_unique<httplib::ThreadPool>(8);
      {
        const std::lock_guard lock(state->mutex);
        state->listening = true;
      }
      state->changed.notify_all();
      return pool.release();  // the server owns it from here
    };
    // Binding happens before the thread starts, so the port is known and a failure can still throw
    // from here.
    state_->port = server.bind_to_any_port("127.0.0.1");
    check(state_->port > 0, "binding 127.0.0.1");
    state_->listener = std::thread([&server, state = state_.get()] {
      // NOTE: TLS writes to a peer that has gone raise SIGPIPE. Blocking it here (the answering
      // threads inherit the mask) turns that into a failed write without touching the process.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      pthread_setname_np(pthread_self(), "test-https");
      server.listen_after_bind();
      {
        const std::lock_guard lock(state->mutex);
        state->listening = true;  // also when the loop could not start at all
      }
      state->changed.notify_all();
    });
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [this] { return state_->listening; });
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove_all(state_->folder, ignored);
    throw;
  }
}

// Sleeping and stalled requests must see `stopping` first; otherwise the join would wait for them,
// up to an hour with the default `stall_for`. Folder removal reports into an error code because a
// destructor must not throw.
HttpsServer::~HttpsServer() {
  {
    const std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  state_->server->stop();
  if (state_->listener.joinable()) state_->listener.join();
  std::error_code ignored;
  std::filesystem::remove_all(state_->folder, ignored);
}

void HttpsServer::wait_until_stalled() const {
  std::unique_lock lock(state_->mutex);
  // Also returns when the server stops, so a return does not by itself prove that a body is
  // stalled.
  state_->changed.wait(lock, [this] { return state_->stalling > 0 || state_->stopping; });
}

void HttpsServer::end_stalls() {
  {
    const std::lock_guard lock(state_->mutex);
    // A counter rather than a flag: with nothing stalled, the call has no effect on later stalls.
    ++state_->stalls_ended;
  }
  state_->changed.notify_all();
}

int HttpsServer::port() const { return state_->port; }

std::string HttpsServer::base_url() const { return "https://127.0.0.1:" + std::to_string(state_->port); }

std::string HttpsServer::url(std::string_view path) const { return base_url() + std::string(path); }

const std::filesystem::path& HttpsServer::ca_file() const { return state_->ca_file; }

void HttpsServer::serve(const std::string& path, Reply reply) {
  // Done before locking, so compressing a large body does not hold up requests being answered.
  auto prepared = prepare(std::move(reply));
  const std::lock_guard lock(state_->mutex);
  state_->routes[path] = Route{std::move(prepared), nullptr};
}

void HttpsServer::serve_prefix(const std::string& prefix, Handler handler) {
  const std::lock_guard lock(state_->mutex);
  state_->routes[prefix + "*"] = Route{std::nullopt, std::move(handler)};
}

void HttpsServer::serve(const std::string& path, Handler handler) {
  const std::lock_guard lock(state_->mutex);
  state_->routes[path] = Route{std::nullopt, std::move(handler)};
}

int HttpsServer::requests(std::string_view path) const {
  const std::lock_guard lock(state_->mutex);
  // `find` rather than `[]`, so asking about a path never seen gives 0 and leaves no empty record
  // behind.
  const auto record = state_->records.find(path);
  return record == state_->records.end() ? 0 : record->second.requests;
}

std::vector<ReceivedRequest> HttpsServer::received(std::string_view path) const {
  const std::lock_guard lock(state_->mutex);
  const auto record = state_->records.find(path);
  return record == state_->records.end() ? std::vector<ReceivedRequest>{} : record->second.received;
}

std::uint64_t HttpsServer::body_bytes_sent(std::string_view path) const {
  const std::lock_guard lock(state_->mutex);
  const auto record = state_->records.find(path);
  return record == state_->records.end() ? 0 : record->second.body_bytes_sent;
}

void HttpsServer::wait_until_idle() const {
  std::unique_lock lock(state_->mutex);
  // A stalled body keeps the count up, so end its stall first or this waits it out. A handler must
  // not call this: its own request is active and the wait could not finish.
  state_->changed.wait(lock, [this] { return state_->active == 0; });
}

std::string HttpsServer::gzip(std::string_view bytes) {
  z_stream stream{};
  // Window bits 15 is the largest window, and adding 16 selects the gzip wrapper instead of the
  // zlib one.
  check(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) == Z_OK,
        "starting gzip");
  std::string out;
  char buffer[64 * 1024];
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  int status = Z_OK;
  std::size_t left = bytes.size();
  do {
    // zlib's counters are 32-bit; feed it in slices.
    if (stream.avail_in == 0 && left > 0) {
      const auto slice = std::min<std::size_t>(left, 1u << 30);
      stream.avail_in = static_cast<uInt>(slice);
      left -= slice;
    }
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    // `Z_FINISH` may come only once no input remains, and must then be repeated until the stream
    // ends. Empty input finishes at once and still yields a valid gzip stream.
    status = deflate(&stream, left == 0 && stream.avail_in == 0 ? Z_FINISH : Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
  } while (status != Z_STREAM_END && status != Z_STREAM_ERROR);
  // Released before the check, so a failure that throws does not leak zlib's state.
  deflateEnd(&stream);
  check(status == Z_STREAM_END, "gzip");
  return out;
}

}  // namespace hub::test
