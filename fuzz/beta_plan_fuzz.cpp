// libFuzzer target of the signed beta plan: any bytes as the beta API's answer through the signed-
// document reader (with a key that signed nothing, so every document is refused, each with a sentence),
// and any bytes as a decoded payload through the record reader and the checks behind the signature. A
// plan that passes must name only addresses of its release's storage folder, within the limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "account/beta_plan.h"
#include "platform/json/json.h"

namespace {

constexpr std::string_view account_url = "https://accounts.example.test";
constexpr std::string_view key = "uFz+895DZ5QXKCzbnfh3GEl0RQoOlQAeQYVfYY5856Y=";

const hub::engine::Request& job() {
  static const hub::engine::Request request{.slug = "GRANVEK",
                                            .name = "GRANVEK",
                                            .action = hub::engine::Action::install,
                                            .formats = {"vst3"},
                                            .version = "3.0.0-beta",
                                            .beta_release = "0f1e2d3c-4b5a-6978-8a9b-acbdcedf0011",
                                            .beta_sha256 = std::nullopt};
  return request;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (auto document = hub::json::parse(bytes)) {
    const auto payload = hub::account::verified_beta_payload(*document, key);
    if (payload.ok() || payload.error().empty()) std::abort();  // nobody holds the key's secret half
  }

  const auto plan = hub::account::check_beta_plan(bytes, job(), 1'800'000'000, account_url);
  if (!plan.ok()) {
    if (plan.error().empty()) std::abort();
    return 0;
  }
  const std::string folder =
      std::string(account_url) + "/storage/v1/object/sign/hub-beta/GRANVEK/" + *job().beta_release + "/win";
  if (plan->size_bytes == 0 || plan->size_bytes > hub::account::max_beta_archive_bytes) std::abort();
  if (plan->parts.size() > hub::account::max_beta_parts) std::abort();
  std::uint64_t total = 0;
  for (const auto& part : plan->parts) {
    if (!part.url.starts_with(folder + ".zip.part")) std::abort();
    total += part.size_bytes;
  }
  if (plan->parts.empty() ? !plan->url.starts_with(folder) : total != plan->size_bytes) std::abort();
  return 0;
}
