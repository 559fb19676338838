#include "platform/shell/navigation_policy.h"

#include <array>
#include <cctype>

#include "platform/shell/shell.h"

namespace hub::shell {

namespace {

// The scheme in lower case, or "" when the address has none.
std::string scheme_of(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    const bool valid =
        std::isalpha(c) != 0 || (i > 0 && (std::isdigit(c) != 0 || c == '+' || c == '-' || c == '.'));
    if (!valid) return {};
    scheme += static_cast<char>(std::tolower(c));
  }
  return scheme;
}

}  // namespace

bool is_external_link_scheme(std::string_view url) {
  static constexpr std::array<std::string_view, 4> schemes{"http", "https", "mailto", "tel"};
  const std::string scheme = scheme_of(url);
  for (const auto allowed : schemes) {
    if (scheme == allowed) return true;
  }
  return false;
}

bool is_app_address(std::string_view url) { return scheme_of(url) == app_scheme; }

NavigationDecision decide_navigation(const NavigationRequest& request) {
  const bool primary_link = request.link_clicked && request.mouse_button == 1;
  const bool left_to_page = request.alt || request.meta;
  const bool wants_new_window =
      request.kind == NavigationRequest::Kind::new_window || request.ctrl || request.shift;

  if (primary_link && wants_new_window && !left_to_page && is_external_link_scheme(request.url)) {
    return NavigationDecision::open_external;
  }
  if (request.kind == NavigationRequest::Kind::new_window) return NavigationDecision::refuse;
  // A modified click on one of our own links would be a second window of the app: there is only one.
  if (wants_new_window && request.link_clicked) return NavigationDecision::refuse;
  return is_app_address(request.url) ? NavigationDecision::allow : NavigationDecision::refuse;
}

}  // namespace hub::shell
