/*
 * Feeds bytes to an OpenSSL digest context and writes the result as hex. The one-shot helpers and
 * the file reader each build a local Sha256, update it and call finish_hex, which goes through
 * finish and to_hex. OpenSSL failures throw from check, while open and read failures come back as
 * a failed Result.
 */
#include "platform/crypto/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace hub::crypto {
namespace {

constexpr std::size_t file_chunk = 1024 * 1024;

// The same form as the platform's I/O error text, kept here so that crypto needs nothing of os/.
std::string os_error_text(int number) {
  return std::system_category().message(number) + " (os error " + std::to_string(number) + ")";
}

// The EVP digest calls return 1 for success, so anything else counts as a failure.
void check(int status, const char* step) {
  if (status != 1) throw std::runtime_error(std::string("SHA-256: ") + step + " failed");
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

// Owns the OpenSSL context, which is ready for input from construction on: restart() runs in the
// constructor and again after each digest.
struct Sha256::Context {
  Context() : ctx(EVP_MD_CTX_new()) {
    if (ctx == nullptr) throw std::bad_alloc();
    restart();
  }
  ~Context() { EVP_MD_CTX_free(ctx); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void restart() { check(EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr), "init"); }

  EVP_MD_CTX* ctx;
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {}
Sha256::~Sha256() = default;
// A moved-from hasher has a null context_ and must not be fed or finished until it is assigned
// again.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::byte> bytes) {
  if (bytes.empty()) return;
  check(EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size()), "update");
}

void Sha256::update(std::string_view bytes) { update(std::as_bytes(std::span(bytes.data(), bytes.size()))); }

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  check(EVP_DigestFinal_ex(context_->ctx, digest.data(), &length), "final");
  if (length != digest.size()) throw std::runtime_error("SHA-256: unexpected digest length");
  // A finalised context takes no more input until it is initialised again.
  context_->restart();
  return digest;
}

std::string Sha256::finish_hex() { return to_hex(finish()); }

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const auto byte : bytes) {
    // High four bits first: 0xA7 becomes "a7".
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0x0F]);
  }
  return text;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  return hasher.finish_hex();
}

std::string sha256_hex(std::span<const std::byte> bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  return hasher.finish_hex();
}

Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return fail(os_error_text(errno));
  // Advice only: a failure changes nothing but the read-ahead.
  (void)::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  std::vector<std::byte> buffer(file_chunk);
  Sha256 hasher;
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
    if (got < 0) {
      // A signal interrupted the read before any byte arrived, so nothing is lost by trying again.
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (got == 0) break;
    // A read may return fewer bytes than asked, so only the first `got` are hashed; what lies
    // behind them may be left from an earlier round.
    hasher.update(std::span(buffer.data(), static_cast<std::size_t>(got)));
  }
  return hasher.finish_hex();
}

}  // namespace hub::crypto
