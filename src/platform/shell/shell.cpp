/*
 * Passes one answer per page call to its sink and matches addresses against the opener's patterns.
 * The atomic flag in the shared Slot decides which completion gets through, and the Slot's
 * destructor competes for the same flag to reject a call left open. The address check is separate
 * and keeps no state.
 */
#include "platform/shell/shell.h"

#include <atomic>
#include <cctype>

namespace hub::shell {

struct Reply::Slot {
  explicit Slot(Sink s) : sink(std::move(s)) {}
  ~Slot() {
    // Runs on the thread that drops the last copy; a sink that throws here would end the process.
    if (!taken.exchange(true)) sink(false, std::string(dropped_call_sentence));
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  Sink sink;
  std::atomic<bool> taken{false};
};

Reply::Reply(Sink sink) : slot_(std::make_shared<Slot>(std::move(sink))) {}

void Reply::resolve(std::string json) const {
  // exchange returns the old value, so of two racing completions one sees false and calls the
  // sink.
  if (!slot_->taken.exchange(true)) slot_->sink(true, std::move(json));
}

void Reply::reject(std::string sentence) const {
  if (!slot_->taken.exchange(true)) slot_->sink(false, std::move(sentence));
}

bool Reply::completed() const { return slot_->taken.load(); }

namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace

bool opener_scope_allows(const std::vector<std::string>& scope, std::string_view address) {
  // Control characters and spaces have no place in an address handed to the system's opener.
  for (const char c : address) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  const auto colon = address.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (const std::string& pattern : scope) {
    const auto pattern_colon = pattern.find(':');
    if (pattern_colon == std::string::npos) continue;
    // The scheme without letter case, the rest as written.
    if (!equal_ignoring_case(address.substr(0, colon), std::string_view(pattern).substr(0, pattern_colon)))
      continue;
    const std::string_view pattern_rest = std::string_view(pattern).substr(pattern_colon);
    const std::string_view address_rest = address.substr(colon);
    if (pattern_rest.ends_with('*')) {
      const std::string_view prefix = pattern_rest.substr(0, pattern_rest.size() - 1);
      if (address_rest.starts_with(prefix) && address_rest.size() > prefix.size()) return true;
    } else if (address_rest == pattern_rest) {
      return true;
    }
  }
  return false;
}

}  // namespace hub::shell
