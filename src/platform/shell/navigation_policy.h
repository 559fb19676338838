// The window's new-window and navigation policy, as one pure decision.
//
// The web view asks it for every navigation and every new-window request; it never acts itself.
// Rules: a link that would open a new window (target _blank, or clicked with the primary button while
// Ctrl or Shift is held) opens in the system browser for http, https, mailto and tel only; a click with
// Alt or Meta held is left to the page (and so gets no new window); every other new window and every
// navigation away from the app's own scheme is refused. A click the page handled (default prevented)
// never reaches the policy. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace hub::shell {

struct NavigationRequest {
  enum class Kind {
    navigation,  // the window's page (or a frame in it) would load this address
    new_window,  // the page asks for a new window (target _blank, window.open)
  };
  Kind kind = Kind::navigation;
  std::string url;
  // A link clicked by the user (not a script's window.open or location change).
  bool link_clicked = false;
  // 1 = primary, 2 = middle, 3 = secondary, 0 = none.
  int mouse_button = 0;
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool meta = false;
};

enum class NavigationDecision {
  allow,          // load it in place
  open_external,  // refuse it here and hand the address to the system browser
  refuse,
};

NavigationDecision decide_navigation(const NavigationRequest& request);

// Whether an address is one the system browser may receive from a link: http, https, mailto, tel.
bool is_external_link_scheme(std::string_view url);
// Whether an address lies in the app's own scheme ("hub:").
bool is_app_address(std::string_view url);

}  // namespace hub::shell
