/*
 * Answers each setting from its environment variable when the build allows overrides, and
 * otherwise from a build constant or with none. All lookups go through test_override, and nothing
 * is cached, so each call reads the environment again.
 */
#include "core/overrides.h"

#include <charconv>
#include <cstdlib>

#include "hub/build_config.h"

namespace hub {
namespace {

// Callers append paths that begin with a slash, so every trailing one goes; text made only of
// slashes becomes empty.
std::string without_trailing_slash(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// The whole text as a number of type T, or none.
template <class T>
std::optional<T> whole_number(const std::optional<std::string>& text) {
  // Spaces, a leading plus, trailing characters and overflow all give none: "500ms" is refused,
  // not read as 500.
  if (!text) return std::nullopt;
  T number{};
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), number);
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return number;
}

}  // namespace

std::optional<std::string> test_override(std::string_view variable) {
  if constexpr (!config::test_configuration) {
    return std::nullopt;
  } else {
    // getenv needs a null-terminated name, which a string_view does not promise, hence the
    // temporary string.
    const char* value = std::getenv(std::string(variable).c_str());
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
  }
}

std::string site_origin() {
  return without_trailing_slash(
      test_override("OSTREVAN_HUB_SITE").value_or(std::string(config::site_origin)));
}

std::string account_url() {
  return without_trailing_slash(
      test_override("OSTREVAN_HUB_ACCOUNT_URL").value_or(std::string(config::account_url)));
}

std::optional<std::string> extra_ca_file() { return test_override("OSTREVAN_HUB_CA_FILE"); }

std::string update_pubkey() {
  return test_override("OSTREVAN_HUB_UPDATE_PUBKEY").value_or(std::string(config::update_pubkey));
}

std::chrono::milliseconds google_wait() {
  constexpr std::chrono::milliseconds product_wait{180'000};
  const auto milliseconds = whole_number<long long>(test_override("OSTREVAN_HUB_GOOGLE_WAIT_MS"));
  if (!milliseconds || *milliseconds <= 0) return product_wait;
  return std::chrono::milliseconds(*milliseconds);
}

std::string beta_pubkey() {
  return test_override("OSTREVAN_HUB_BETA_PUBKEY").value_or(std::string(config::beta_pubkey));
}

std::optional<std::int64_t> id_clock_override() {
  return whole_number<std::int64_t>(test_override("OSTREVAN_HUB_ID_CLOCK_NS"));
}

// The unsigned type refuses "-1", and anything above 4294967295 overflows; both give none.
std::optional<std::uint32_t> id_process_override() {
  return whole_number<std::uint32_t>(test_override("OSTREVAN_HUB_ID_PROCESS"));
}

std::optional<std::string> kill_step() { return test_override("OSTREVAN_HUB_KILL_AT"); }

}  // namespace hub
