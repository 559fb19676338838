#include "engine/credentials.h"

#include <stdexcept>

namespace hub::engine {
namespace {

constexpr std::string_view poisoned_text = "Beta credentials are unusable after an earlier failure";

}  // namespace

void clear_beta_credentials(Credentials& credentials) {
  auto map = credentials.take();
  if (!map) throw std::logic_error(std::string(poisoned_text));
  (*map)->clear();
}

std::optional<std::string> take_beta_token(Credentials& credentials, std::string_view job_id) {
  auto map = credentials.take();
  if (!map) throw std::logic_error(std::string(poisoned_text));
  auto found = (*map)->find(std::string(job_id));
  if (found == (*map)->end()) return std::nullopt;
  std::string token = std::move(found->second);
  (*map)->erase(found);
  return token;
}

void forget_beta_token(Credentials& credentials, std::string_view job_id) noexcept {
  try {
    auto map = credentials.take();
    if (map) (*map)->erase(std::string(job_id));
  } catch (...) {
    // Only an allocation of the key can throw here; the entry then stays until the map is cleared.
  }
}

}  // namespace hub::engine
