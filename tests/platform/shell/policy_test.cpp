/*
 * Checks the rules for what may leave the application, from the web view down to the program that
 * opens an address. decide_navigation and opener_scope_allows are pure decisions, so tables of
 * inputs and expected results cover them. The functions of hub::os take the spawner as an
 * argument; a recording one lets the tests compare the exact argument list without opening
 * anything. Only the last test uses the real spawner, with a program name that is not there.
 */
#include <gtest/gtest.h>

#include "platform/os/opener.h"
#include "platform/shell/navigation_policy.h"
#include "platform/shell/shell.h"
#include "support/temp_dir.h"

namespace {

using hub::shell::decide_navigation;
using hub::shell::NavigationDecision;
using hub::shell::NavigationRequest;
using Kind = NavigationRequest::Kind;

// The baseline is a plain left click on a link with no modifier keys. The cases below change just
// the field they are about, so a different decision can be traced to it.
NavigationRequest click(Kind kind, std::string url) {
  NavigationRequest request;
  request.kind = kind;
  request.url = std::move(url);
  request.link_clicked = true;
  request.mouse_button = 1;
  return request;
}

TEST(NavigationPolicy, LinksAndNewWindows) {
  struct Case {
    const char* name;
    NavigationRequest request;
    NavigationDecision expected;
  };
  // Takes the request by value and returns the changed copy. The change is a generic parameter
  // because each lambda passed in has a type of its own.
  auto with = [](NavigationRequest r, auto change) {
    change(r);
    return r;
  };
  const Case cases[] = {
      {"_blank https link", click(Kind::new_window, "https://www.ostrevan.com/kit"),
       NavigationDecision::open_external},
      {"_blank http link", click(Kind::new_window, "http://example.com/"), NavigationDecision::open_external},
      {"_blank mailto", click(Kind::new_window, "mailto:support@example.com"),
       NavigationDecision::open_external},
      {"_blank tel", click(Kind::new_window, "tel:+4912345"), NavigationDecision::open_external},
      {"_blank upper-case scheme", click(Kind::new_window, "HTTPS://example.com/"),
       NavigationDecision::open_external},
      {"ctrl-click", with(click(Kind::navigation, "https://example.com/"), [](auto& r) { r.ctrl = true; }),
       NavigationDecision::open_external},
      {"shift-click", with(click(Kind::navigation, "https://example.com/"), [](auto& r) { r.shift = true; }),
       NavigationDecision::open_external},
      {"alt-click left to the page",
       with(click(Kind::navigation, "https://example.com/"), [](auto& r) { r.alt = true; }),
       NavigationDecision::refuse},
      {"meta-click left to the page",
       with(click(Kind::navigation, "https://example.com/"), [](auto& r) { r.meta = true; }),
       NavigationDecision::refuse},
      {"ctrl+alt-click",
       with(click(Kind::new_window, "https://example.com/"), [](auto& r) { r.alt = r.ctrl = true; }),
       NavigationDecision::refuse},
      {"_blank javascript:", click(Kind::new_window, "javascript:alert(1)"), NavigationDecision::refuse},
      {"ctrl-click javascript:",
       with(click(Kind::navigation, "javascript:alert(1)"), [](auto& r) { r.ctrl = true; }),
       NavigationDecision::refuse},
      {"_blank file:", click(Kind::new_window, "file:///etc/passwd"), NavigationDecision::refuse},
      {"_blank data:", click(Kind::new_window, "data:text/html,<p>x"), NavigationDecision::refuse},
      {"middle-click _blank",
       with(click(Kind::new_window, "https://example.com/"), [](auto& r) { r.mouse_button = 2; }),
       NavigationDecision::refuse},
      {"window.open",
       with(click(Kind::new_window, "https://example.com/"), [](auto& r) { r.link_clicked = false; }),
       NavigationDecision::refuse},
      {"_blank link to the app", click(Kind::new_window, "hub://app/index.html"), NavigationDecision::refuse},
      {"plain click within the app", click(Kind::navigation, "hub://app/page.html"),
       NavigationDecision::allow},
      {"script navigation within the app",
       with(click(Kind::navigation, "hub://app/index.html"), [](auto& r) { r.link_clicked = false; }),
       NavigationDecision::allow},
      {"plain click away from the app", click(Kind::navigation, "https://example.com/"),
       NavigationDecision::refuse},
      {"navigation to file:", click(Kind::navigation, "file:///home"), NavigationDecision::refuse},
      {"navigation to about:blank", click(Kind::navigation, "about:blank"), NavigationDecision::refuse},
      {"ctrl-click within the app",
       with(click(Kind::navigation, "hub://app/x"), [](auto& r) { r.ctrl = true; }),
       NavigationDecision::refuse},
      {"scheme-looking path", click(Kind::new_window, "/https://example.com"), NavigationDecision::refuse},
  };
  for (const auto& c : cases) {
    // The case name is added to the message, as a bare enum mismatch would not tell which row
    // failed.
    EXPECT_EQ(decide_navigation(c.request), c.expected) << c.name;
  }
}

TEST(OpenerScope, OnlyTheFourPatterns) {
  const std::vector<std::string> scope = {"mailto:*", "tel:*", "http://*", "https://*"};
  struct Case {
    const char* address;
    bool allowed;
  };
  const Case cases[] = {
      {"https://www.ostrevan.com/account", true},
      {"HTTPS://example.com", true},
      {"http://example.com/a?b=c", true},
      {"mailto:support@example.com", true},
      {"tel:+4912345", true},
      {"https://", false},
      {"http:example.com", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com", false},
      {"https://exa mple.com", false},
      {"https://example.com/\nnext", false},
      {"", false},
      {"mailto", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hub::shell::opener_scope_allows(scope, c.address), c.allowed) << c.address;
  }
  // An empty scope allows nothing; it does not mean that there is no restriction.
  EXPECT_FALSE(hub::shell::opener_scope_allows({}, "https://example.com"));
}

// Stands in for starting a process: keeps each argument list in order and reports success.
struct RecordingSpawner {
  std::vector<std::vector<std::string>> calls;
  // The returned function holds a pointer to this object, which must stay in place for as long as
  // the function is used. Each call makes a new function, but all of them append to the same list.
  hub::os::Spawner spawner() {
    return [this](const std::vector<std::string>& argv) -> hub::Result<void> {
      calls.push_back(argv);
      return hub::ok();
    };
  }
};

// The address holds a space, a semicolon, a command substitution and backticks, and must arrive as
// one unchanged element after the program name. Splitting or quoting it would change the list. The
// space is accepted here, although opener_scope_allows refuses one.
TEST(Opener, AddressesGoToXdgOpenAsOneArgument) {
  RecordingSpawner spawn;
  ASSERT_TRUE(hub::os::open_url("https://example.com/a b;$(touch x)&a=`b`", spawn.spawner()).ok());
  ASSERT_TRUE(hub::os::open_url("mailto:a@example.com", spawn.spawner()).ok());
  ASSERT_EQ(spawn.calls.size(), 2u);
  EXPECT_EQ(spawn.calls[0],
            (std::vector<std::string>{"xdg-open", "https://example.com/a b;$(touch x)&a=`b`"}));
  EXPECT_EQ(spawn.calls[1], (std::vector<std::string>{"xdg-open", "mailto:a@example.com"}));
}

TEST(Opener, OtherSchemesAreRefused) {
  RecordingSpawner spawn;
  // "-help" has no scheme and would look like an option to the program started. "https:relative"
  // has the right scheme but lacks the two slashes.
  for (const char* address : {"file:///etc", "javascript:x", "-help", "smb://host/share", "https:relative"}) {
    const auto opened = hub::os::open_url(address, spawn.spawner());
    ASSERT_FALSE(opened.ok()) << address;
    EXPECT_EQ(opened.error(), hub::os::address_not_openable_sentence);
  }
  // The refusal must come before the spawner is reached, not from its result.
  EXPECT_TRUE(spawn.calls.empty());
}

TEST(Opener, FoldersMustBeFoldersAndGoAbsolute) {
  hub::test::TempDir temp;
  const auto file = temp.write("plain.txt", "x");
  std::filesystem::create_directories(temp / "folder");
  RecordingSpawner spawn;
  const auto refused = hub::os::open_folder(file.string(), spawn.spawner());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), file.string() + " is not a folder.");
  const auto missing = (temp / "missing").string();
  // A path that does not exist gets the same sentence as one that is a file, with the path as it
  // was passed in.
  EXPECT_EQ(hub::os::open_folder(missing, spawn.spawner()).error(), missing + " is not a folder.");
  // Checked before the valid call, so the single entry counted below can only come from the real
  // folder.
  EXPECT_TRUE(spawn.calls.empty());
  ASSERT_TRUE(hub::os::open_folder((temp / "folder").string(), spawn.spawner()).ok());
  ASSERT_EQ(spawn.calls.size(), 1u);
  EXPECT_EQ(spawn.calls[0], (std::vector<std::string>{"xdg-open", (temp / "folder").string()}));
}

// The program is started detached, yet a failure to start it must still come back to the caller as
// an error.
TEST(Opener, TheRealSpawnerReportsAMissingProgram) {
  const auto started = hub::os::spawn_detached({"hub-no-such-program-anywhere"});
  ASSERT_FALSE(started.ok());
  // rfind with position 0 tests for a prefix. The reason after the colon is left open, since its
  // wording belongs to the system.
  EXPECT_EQ(started.error().rfind("Cannot start hub-no-such-program-anywhere: ", 0), 0u);
}

}  // namespace
