#include "platform/net/http_client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <exception>
#include <initializer_list>
#include <memory>
#include <system_error>

#include "platform/os/memory.h"

namespace hub::net {
namespace {

using Clock = std::chrono::steady_clock;

// Replaces each {key} of a text in one pass, so a value that itself holds "{...}" stays as it is.
std::string fill(std::string_view text,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  std::string out;
  while (!text.empty()) {
    bool replaced = false;
    for (const auto& [key, value] : values) {
      if (text.starts_with(key)) {
        out += value;
        text.remove_prefix(key.size());
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      out += text.front();
      text.remove_prefix(1);
    }
  }
  return out;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lower(a) == lower(b);
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

std::string duration_text(std::chrono::milliseconds time) {
  if (time.count() % 1000 == 0) {
    const auto seconds = time.count() / 1000;
    return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
  }
  return std::to_string(time.count()) + (time.count() == 1 ? " millisecond" : " milliseconds");
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct FileDeleter {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
struct StoreDeleter {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using StorePtr = std::unique_ptr<X509_STORE, StoreDeleter>;

// Makes room in `body` for `needed` bytes (at most `cap`). A string grows by doubling its capacity, so a
// body without a known length would take a buffer of up to twice the cap; here it doubles only up to
// the cap. The old buffer is released once the bytes moved.
void make_room(std::string& body, std::size_t needed, std::uint64_t cap) {
  if (needed <= body.capacity()) return;
  const std::size_t target =
      static_cast<std::size_t>(std::min<std::uint64_t>(std::max(needed, 2 * body.capacity()), cap));
  // reserve() on a non-empty string may double past the target itself; a fresh string takes it exactly.
  std::string grown;
  grown.reserve(std::max(target, needed));
  os::prefer_huge_pages(grown.data(), grown.capacity());
  grown.append(body);
  body.swap(grown);
}

// libcurl's process-wide set-up, done once by whichever thread asks first.
CURLcode global_init() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  return code;
}

// The state of one transfer, shared by libcurl's callbacks.
struct Transfer {
  explicit Transfer(const Options& opts) : options(opts), last_activity(Clock::now()) {}

  const Options& options;
  Response response;
  ResponseHead head;        // the head being read (there is one per redirect and interim answer)
  bool head_open = false;   // a status line arrived and its blank line has not
  bool final_head = false;  // the final response's head is complete; what follows is its body
  std::optional<std::uint64_t> progress_total;
  std::string redirect_location;  // of the last redirect followed
  bool too_large = false;
  bool stalled = false;
  std::optional<std::string> refusal;
  std::exception_ptr exception;
  Clock::time_point last_activity;
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;
  std::uint64_t received = 0;   // body bytes handed on so far (stored or not)
  X509_STORE* trust = nullptr;  // what TLS trusts for this request

  // Called on the blank line that ends a head; false stops the transfer.
  bool finish_head() {
    if (head.status >= 100 && head.status < 200) return true;  // "100 Continue" and friends
    const auto location = head.header("location");
    if (head.status >= 300 && head.status < 400 && location) {
      // libcurl follows it (or fails on the limit); its body is never handed to us.
      redirect_location = std::string(*location);
      return true;
    }
    return accept_final_head();
  }

  // Takes the head just read as the answer's: the callback, the early cap, the body's reservation.
  bool accept_final_head() {
    final_head = true;
    if (const auto length = head.header("content-length")) {
      std::uint64_t value = 0;
      const auto text = trim(*length);
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (error == std::errc() && end == text.data() + text.size() && !text.empty())
        head.content_length = value;
    }
    const auto encoding = head.header("content-encoding");
    const bool decoded =
        options.decode_content && encoding && !equal_ignoring_case(trim(*encoding), "identity");
    // A decoded body's length is not the Content-Length, so neither the progress total nor the
    // early cap check can use it; the cap then holds while the decoded bytes arrive.
    progress_total = decoded ? std::nullopt : head.content_length;
    if (options.on_headers) {
      auto verdict = options.on_headers(head);
      if (!verdict) {
        refusal = verdict.error();
        return false;
      }
    }
    if (!decoded && head.content_length && *head.content_length > options.max_body_bytes) {
      too_large = true;
      return false;
    }
    if (options.keep_body && head.content_length && *head.content_length <= options.max_body_bytes) {
      response.body.reserve(static_cast<std::size_t>(*head.content_length));
      os::prefer_huge_pages(response.body.data(), response.body.capacity());
    }
    static_cast<ResponseHead&>(response) = std::move(head);
    head = {};
    return true;
  }
};

std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  try {
    transfer.last_activity = Clock::now();
    if (transfer.final_head) return length;  // trailers of a chunked body
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      transfer.head = {};
      transfer.head_open = true;
      const auto space = line.find(' ');
      if (space != std::string_view::npos) {
        const auto code = line.substr(space + 1, 3);
        int status = 0;
        std::from_chars(code.data(), code.data() + code.size(), status);
        transfer.head.status = status;
      }
      return length;
    }
    if (!transfer.head_open) return length;
    if (line.empty()) {
      transfer.head_open = false;
      return transfer.finish_head() ? length : 0;
    }
    auto& headers = transfer.head.headers;
    if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
      // An obsolete folded continuation line belongs to the previous header.
      headers.back().value += ' ';
      headers.back().value += trim(line);
      return length;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    headers.push_back(Header{lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    return length;
  } catch (...) {
    transfer.exception = std::current_exception();
    return 0;
  }
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  try {
    transfer.last_activity = Clock::now();
    // A redirect that libcurl chose not to follow is the answer after all.
    if (!transfer.final_head && !transfer.accept_final_head()) return CURL_WRITEFUNC_ERROR;
    // `received` never exceeds the cap, so the subtraction cannot wrap.
    if (length > transfer.options.max_body_bytes - transfer.received) {
      transfer.too_large = true;
      return CURL_WRITEFUNC_ERROR;
    }
    if (transfer.options.keep_body) {
      auto& body = transfer.response.body;
      make_room(body, body.size() + length, transfer.options.max_body_bytes);
      body.append(data, length);
    }
    transfer.received += length;
    if (transfer.options.on_body_piece) transfer.options.on_body_piece(std::string_view(data, length));
    if (transfer.options.on_progress)
      transfer.options.on_progress(transfer.received, transfer.progress_total);
    return length;
  } catch (...) {
    transfer.exception = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
}

// NOTE: libcurl's low-speed limit measures an average over its last few seconds, so a stall after a
// burst would be noticed seconds late; this checks "no byte for N" itself on every progress call.
int on_transfer_info(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto& transfer = *static_cast<Transfer*>(user);
  const auto now = Clock::now();
  if (down != transfer.last_down || up != transfer.last_up) {
    transfer.last_down = down;
    transfer.last_up = up;
    transfer.last_activity = now;
  }
  if (transfer.options.stall_timeout && now - transfer.last_activity >= *transfer.options.stall_timeout) {
    transfer.stalled = true;
    return 1;
  }
  return 0;
}

// Hands the request's trust store to TLS in place of one that libcurl would have filled itself.
CURLcode on_ssl_context(CURL*, void* ssl_context, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_context), transfer.trust);
  return CURLE_OK;
}

FetchError failure(Failure kind, std::string text) { return FetchError{kind, std::move(text)}; }

std::optional<std::string> read_certificates(const char* path, std::vector<X509Ptr>& certs) {
  const std::unique_ptr<std::FILE, FileDeleter> file(std::fopen(path, "rb"));
  if (!file) return std::generic_category().message(errno);
  while (X509* cert = PEM_read_X509(file.get(), nullptr, nullptr, nullptr)) certs.emplace_back(cert);
  ERR_clear_error();  // the reader ends every file with a "no start line" error
  return std::nullopt;
}

// The system's CA bundle, parsed once per process: OpenSSL takes about a tenth of a second to read
// it, which every request would pay again. Its hashed folder is looked up lazily, so it stays a path.
struct SystemTrust {
  std::vector<X509Ptr> bundle;
  std::string folder;
};

const SystemTrust& system_trust() {
  static const SystemTrust trust = [] {
    SystemTrust found;
    const std::unique_ptr<CURL, EasyDeleter> probe(curl_easy_init());
    char* bundle = nullptr;
    char* folder = nullptr;
    if (probe && curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &bundle) == CURLE_OK && bundle != nullptr) {
      // A missing bundle leaves nothing trusted, and TLS then says so for every request.
      static_cast<void>(read_certificates(bundle, found.bundle));
    }
    if (probe && curl_easy_getinfo(probe.get(), CURLINFO_CAPATH, &folder) == CURLE_OK && folder != nullptr) {
      found.folder = folder;
    }
    return found;
  }();
  return trust;
}

// What one request trusts: the store TLS checks against, and what tells it apart from another
// request's trust (the system's is the same for every request of the process).
struct Trust {
  StorePtr store;
  std::string extra_certificates;  // the DER encodings of the extra CA file's certificates, in order
};

// The system's trust plus the certificates of the extra CA file, read afresh for each request.
std::variant<Trust, FetchError> trust_for(const std::filesystem::path& extra_ca_file) {
  std::vector<X509Ptr> extra;
  if (!extra_ca_file.empty()) {
    if (const auto reason = read_certificates(extra_ca_file.c_str(), extra)) {
      return failure(Failure::other, fill(kCaFileUnreadableText,
                                          {{"{path}", extra_ca_file.string()}, {"{reason}", *reason}}));
    }
    if (extra.empty())
      return failure(Failure::other, fill(kCaFileEmptyText, {{"{path}", extra_ca_file.string()}}));
  }
  StorePtr store(X509_STORE_new());
  if (!store) throw std::bad_alloc();
  const auto& system = system_trust();
  // A certificate given twice is not an error worth stopping for, so add_cert's answer is not read.
  for (const auto& cert : system.bundle) X509_STORE_add_cert(store.get(), cert.get());
  for (const auto& cert : extra) X509_STORE_add_cert(store.get(), cert.get());
  if (!system.folder.empty()) X509_STORE_load_path(store.get(), system.folder.c_str());
  ERR_clear_error();
  Trust trust{std::move(store), {}};
  for (const auto& cert : extra) {
    unsigned char* der = nullptr;
    const int size = i2d_X509(cert.get(), &der);
    if (size < 0) throw std::bad_alloc();
    trust.extra_certificates.append(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
    OPENSSL_free(der);
  }
  return trust;
}

// One part of a parsed address; none when it has no such part.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned int flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK) return std::nullopt;
  std::string copy(text);
  curl_free(text);
  return copy;
}

// A request's address checked, and the origin it names: "https://host:port", host in lower case.
std::variant<std::string, FetchError> check_request(const Request& request) {
  const std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) throw std::bad_alloc();
  const auto parsed = curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (parsed != CURLUE_OK) {
    return failure(Failure::other,
                   fill(kBadAddressText, {{"{url}", request.url}, {"{reason}", curl_url_strerror(parsed)}}));
  }
  const auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  if (!scheme) {
    return failure(Failure::other,
                   fill(kBadAddressText, {{"{url}", request.url}, {"{reason}", "no scheme"}}));
  }
  if (*scheme != "https") return failure(Failure::not_https, fill(kNotHttpsText, {{"{url}", request.url}}));
  for (const auto& header : request.headers) {
    for (const auto& part : {std::string_view(header.name), std::string_view(header.value)}) {
      if (part.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        return failure(Failure::other, fill(kBadHeaderText, {{"{name}", header.name}}));
      }
    }
  }
  if (request.method == Method::get && !request.body.empty()) {
    return failure(Failure::other, std::string(kGetWithBodyText));
  }
  return "https://" + lower(url_part(url.get(), CURLUPART_HOST).value_or("")) + ":" +
         url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
}

std::string curl_text(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  const auto more = trim(detail);
  if (!more.empty() && more != text) {
    text += ": ";
    text += more;
  }
  return text;
}

}  // namespace

std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
  for (const auto& header : headers) {
    if (equal_ignoring_case(header.name, name)) return std::string_view(header.value);
  }
  return std::nullopt;
}

namespace {

// The checks before any handle is touched: libcurl's set-up and the request itself. Answers the
// request's origin.
std::variant<std::string, FetchError> refuse_early(const Request& request) {
  if (const auto code = global_init(); code != CURLE_OK) {
    return failure(Failure::other, fill(kStartText, {{"{reason}", curl_easy_strerror(code)}}));
  }
  return check_request(request);
}

FetchError no_handle() { return failure(Failure::other, fill(kStartText, {{"{reason}", "no easy handle"}})); }

// One request on `handle`, a fresh one or one whose options were reset (its connections stay), that
// TLS checks against `trust`.
FetchResult perform(CURL* handle, const Request& request, const Options& options, X509_STORE* trust) {
  // The handle outlives this call in a Client: nothing of it may point at this call's buffers, header
  // list or transfer afterwards. A reset drops the options and keeps the connections.
  struct Forget {
    CURL* handle;
    ~Forget() { curl_easy_reset(handle); }
  } const forget{handle};
  Transfer transfer(options);
  transfer.trust = trust;

  std::unique_ptr<curl_slist, ListDeleter> header_list;
  const auto add_header = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(header_list.get(), line.c_str());
    if (grown == nullptr) throw std::bad_alloc();
    static_cast<void>(header_list.release());
    header_list.reset(grown);
  };
  for (const auto& header : request.headers) {
    // "Name;" is libcurl's way to send a header with an empty value ("Name:" would remove it).
    add_header(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
  }

  char error_detail[CURL_ERROR_SIZE] = {};
  CURLcode setup = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    if (setup == CURLE_OK) setup = curl_easy_setopt(handle, option, value);
  };
  set(CURLOPT_ERRORBUFFER, error_detail);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, static_cast<long>(std::max(options.max_redirects, 0)));
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's CONNECT answer is not the response
  if (options.decode_content) {
    set(CURLOPT_ACCEPT_ENCODING, "");  // every encoding this libcurl can decode
  } else {
    set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  }
  set(CURLOPT_HEADERFUNCTION, &on_header_line);
  set(CURLOPT_HEADERDATA, &transfer);
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, &transfer);
  if (options.stall_timeout) {
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &on_transfer_info);
    set(CURLOPT_XFERINFODATA, &transfer);
  }
  if (request.method == Method::post) {
    add_header("Expect:");  // no "100 Continue" round trip before the body
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    set(CURLOPT_POSTFIELDS, request.body.data());
  }
  if (header_list) set(CURLOPT_HTTPHEADER, header_list.get());
  if (setup != CURLE_OK) return failure(Failure::other, curl_text(setup, error_detail));
  // libcurl loads no CA file of its own; the prepared store arrives through the context callback.
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
  set(CURLOPT_SSL_CTX_DATA, &transfer);
  if (setup != CURLE_OK) return failure(Failure::other, std::string(kNoExtraCaText));

  const CURLcode code = curl_easy_perform(handle);
  if (transfer.exception) std::rethrow_exception(transfer.exception);

  // A body-less redirect that libcurl chose not to follow is the answer after all; the callback and
  // the cap still judge it.
  if (code == CURLE_OK && (transfer.final_head || transfer.accept_final_head())) {
    char* effective = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
      transfer.response.final_url = effective;
    }
    return std::move(transfer.response);
  }
  if (transfer.refusal) return failure(Failure::refused_by_caller, std::move(*transfer.refusal));
  if (transfer.too_large) {
    return failure(Failure::too_large,
                   fill(kTooLargeText, {{"{N}", std::to_string(options.max_body_bytes)}}));
  }
  if (transfer.stalled) {
    return failure(Failure::stalled, fill(kStalledText, {{"{time}", duration_text(*options.stall_timeout)}}));
  }
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return failure(Failure::timed_out, curl_text(code, error_detail));
    case CURLE_TOO_MANY_REDIRECTS:
      return failure(Failure::too_many_redirects, curl_text(code, error_detail));
    case CURLE_UNSUPPORTED_PROTOCOL:
      if (!transfer.redirect_location.empty()) {
        return failure(Failure::not_https,
                       fill(kRedirectNotHttpsText, {{"{url}", transfer.redirect_location}}));
      }
      break;
    default:
      break;
  }
  return failure(Failure::other, curl_text(code, error_detail));
}

}  // namespace

struct Client::Handle {
  std::unique_ptr<CURL, EasyDeleter> easy;
  // What every request on `easy` went to and trusted.
  std::string origin;
  std::string extra_certificates;
};

Client::Client() : handle_(std::make_unique<Handle>()) {}
Client::~Client() = default;

FetchResult Client::fetch(const Request& request, const Options& options) {
  auto origin = refuse_early(request);
  if (auto* refused = std::get_if<FetchError>(&origin)) return std::move(*refused);
  auto trust = trust_for(options.extra_ca_file);
  if (auto* unreadable = std::get_if<FetchError>(&trust)) return std::move(*unreadable);
  auto& [store, extra_certificates] = std::get<Trust>(trust);
  // NOTE: the trust reaches TLS only through the context callback, which libcurl compares neither when
  // it reuses a connection nor when it resumes a TLS session: either would carry a handshake that an
  // earlier trust accepted over to this request. Another trust or origin therefore takes a fresh handle,
  // which holds no connection and no session.
  auto& key = std::get<std::string>(origin);
  if (handle_->easy && (handle_->origin != key || handle_->extra_certificates != extra_certificates))
    handle_->easy.reset();
  if (!handle_->easy) {
    handle_->easy.reset(curl_easy_init());
    if (!handle_->easy) return no_handle();
    handle_->origin = std::move(key);
    handle_->extra_certificates = std::move(extra_certificates);
  }
  return perform(handle_->easy.get(), request, options, store.get());
}

// A client of its own, gone with the call: nothing is kept between requests.
FetchResult fetch(const Request& request, const Options& options) { return Client().fetch(request, options); }

}  // namespace hub::net
