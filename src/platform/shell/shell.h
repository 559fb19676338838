// The desktop web-view application shell: the one interface the Hub codes against.
//
// Owns the UI thread's loop, the window `main`, the page's bridge (calls in, events out), the tray,
// the single-instance listener and the folder dialog. Two backends implement it: GTK 3 + WebKitGTK
// (gtk_shell.h) and a headless one for tests (headless_shell.h), with the same states, commands and
// events. The UI thread is the thread that created the shell and calls run(); every handler set here
// is called on it. Methods marked "any thread" marshal onto it through run_on_ui(), the one path.
// The shell decides nothing for the application: a close request, an exit request and a second start
// are handed to the application's handlers, which decide to hide, show or quit.
// It must never block the UI loop on the application's work: a call's Reply may be completed later,
// from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/shell/assets.h"

namespace hub::shell {

// The page's own origin: assets are served from this custom scheme only.
inline constexpr std::string_view app_scheme = "hub";
inline constexpr std::string_view app_origin = "hub://app";

// The answer of a call whose Reply was dropped without being completed.
inline constexpr std::string_view dropped_call_sentence = "The command ended without an answer.";
// The answer of opener.openUrl for an address outside the opener's scope.
inline constexpr std::string_view address_refused_sentence = "Opening this address is not allowed.";

// What the shell is built with; fixed for its life.
struct ShellOptions {
  // Names the single-instance folder and socket, the tray and the web view's data folder.
  std::string identifier;
  // What window.__HUB__.app.getVersion() resolves to.
  std::string app_version;
  // The page's files; must outlive the shell. Null serves nothing (every request is not found).
  const AssetTable* assets = nullptr;
  // Address patterns that opener.openUrl may open ("https://*", "mailto:*"...): a trailing "*"
  // matches any rest, the scheme is compared without letter case. Anything else is refused.
  std::vector<std::string> opener_scope;
  // Files written at start, served under their key ("/settings.js") in place of an embedded file of
  // the same key: the page's settings module, made from the effective settings.
  GeneratedFiles generated_files;
};

// The window's fixed settings (logical pixels). Everything not named here is the shell's default:
// resizable, decorated, placed by the system, visible and focused when created.
struct WindowSettings {
  std::string label = "main";
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  // The page inside the app's origin, e.g. "index.html".
  std::string url_path = "index.html";
  // PNG bytes of the window's icon; empty for none.
  std::string icon_png;
};

// The answer slot of one page call. Copies share one slot; the first completion wins and later ones
// are ignored. When the last copy goes away uncompleted the call is rejected with
// dropped_call_sentence, so the page's promise never hangs. Complete from any thread.
class Reply {
 public:
  // Receives (true, JSON text) or (false, sentence) exactly once, on whichever thread completed it.
  using Sink = std::function<void(bool ok, std::string text)>;
  explicit Reply(Sink sink);

  // Resolves the page's promise with this JSON text (the shell does not re-check it; text that is not
  // JSON rejects the call with invalid_answer_sentence).
  void resolve(std::string json) const;
  // Rejects the page's promise with this plain sentence.
  void reject(std::string sentence) const;
  // Whether a completion has been taken.
  bool completed() const;

 private:
  struct Slot;
  std::shared_ptr<Slot> slot_;
};

// The rejection when a command's answer is not valid JSON.
inline constexpr std::string_view invalid_answer_sentence = "The command gave an answer that is not JSON.";

// One page call: the command name as called (exact text) and its arguments object as JSON text
// (the shell neither parses nor checks it).
using CallHandler = std::function<void(std::string command, std::string args_json, Reply reply)>;

struct TrayMenuItem {
  std::string id;
  std::string label;
};

struct TraySettings {
  // The indicator's identifier, e.g. "ostrevan-hub".
  std::string id;
  // PNG bytes of the icon.
  std::string icon_png;
  // The tooltip; on Linux the indicator's title.
  std::string tooltip;
  std::vector<TrayMenuItem> items;
};

// A pointer event on the tray icon. AppIndicator reports none (it opens the menu on every click);
// the headless fake tray delivers them so the application's handler can be tested.
struct TrayIconEvent {
  enum class Kind { click, double_click, enter, move, leave };
  enum class Button { left, right, middle };
  enum class State { pressed, released };
  Kind kind = Kind::click;
  Button button = Button::left;
  State state = State::released;
};

// Outcome of acquire_single_instance.
enum class InstanceRole {
  first,        // we run; a later start's (cwd, args) reach the second-instance handler
  handed_over,  // a running instance took our (cwd, args): exit with code 0 now
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Handlers. Set them before run(); each is called on the UI thread.

  // Every bridge call of the page. Calls that arrive before run()'s on_ready has returned are held
  // and delivered afterwards in the order the page sent them (the shell is the gate).
  virtual void set_call_handler(CallHandler handler) = 0;
  // The window's close button: the close is always prevented; the handler decides (hide or quit).
  // Without a handler a close request ends the loop with code 0.
  virtual void set_close_handler(std::function<void()> handler) = 0;
  // A platform exit request (SIGTERM, SIGINT or SIGHUP through the loop): nothing exits by itself;
  // the handler calls exit() when the request passes. Without a handler the loop ends with code 0.
  virtual void set_exit_request_handler(std::function<void()> handler) = 0;
  // A later start's working folder and arguments (program path not included). Held until on_ready
  // has returned, like calls.
  virtual void set_second_instance_handler(
      std::function<void(std::string cwd, std::vector<std::string> args)> handler) = 0;
  // A pick of a tray menu item, by id.
  virtual void set_tray_menu_handler(std::function<void(const std::string& id)> handler) = 0;
  // A pointer event on the tray icon (see TrayIconEvent).
  virtual void set_tray_icon_handler(std::function<void(const TrayIconEvent& event)> handler) = 0;

  // Events and threads.

  // Sends a named event with a JSON payload to every listener of the page. Any thread; marshalled to
  // the UI thread in call order; a page that is not there (loading, gone) misses it silently.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  // Queues fn on the UI thread (never runs it inline, even from the UI thread). Any thread.
  virtual void run_on_ui(std::function<void()> fn) = 0;
  // Whether the calling thread is the UI thread.
  virtual bool is_ui_thread() const = 0;

  // The window.

  // Creates the window and starts loading its page. UI thread, once; fails with a sentence when a
  // window exists already or the backend cannot create one.
  virtual Result<void> create_window(const WindowSettings& settings) = 0;
  // Shows, leaves the minimized state, takes the focus, hides. Any thread: at once on the UI thread,
  // else queued onto it. No-ops without a window.
  virtual void show_window() = 0;
  virtual void unminimize_window() = 0;
  virtual void focus_window() = 0;
  virtual void hide_window() = 0;
  // Whether the window is shown (as last set on the UI thread). Any thread.
  virtual bool is_window_visible() const = 0;

  // Desktop facilities.

  // Creates the tray icon with its menu; true when it was created (on Linux: a StatusNotifierWatcher
  // with a registered host is on the session bus; there is no fallback icon). UI thread, once.
  virtual bool create_tray(const TraySettings& settings) = 0;
  // Takes the single-instance slot of ShellOptions::identifier. Call on the UI thread before run().
  // Fails with a sentence when the runtime folder is not private to this user or the socket cannot
  // be used; the application may then go on without single-instance handling.
  virtual Result<InstanceRole> acquire_single_instance(const std::string& cwd,
                                                       const std::vector<std::string>& args) = 0;
  // Shows a folder chooser and waits for it. Call from a thread that is NOT the UI thread (it blocks
  // until the user answers); returns the chosen folder's native path bytes, or none on cancel.
  // Fails from the UI thread, or when the loop ends before an answer.
  virtual Result<std::optional<std::string>> pick_folder(const std::string& title) = 0;
  // Opens an address in the system's handler (http, https, mailto, tel only). Any thread.
  virtual Result<void> open_url(const std::string& address) = 0;
  // Opens a folder in the file manager; fails when the path is not a folder. Any thread.
  virtual Result<void> open_folder(const std::string& path) = 0;
  // Shows an item (a file or a folder) selected in the file manager: the file manager's ShowItems
  // over D-Bus, within a bounded wait, else the folder that holds it through the folder opener. Fails
  // with the opener's text. Any thread but the UI thread (it may wait for the file manager).
  virtual Result<void> reveal_item(const std::string& path) = 0;

  // The loop.

  // Ends the loop; run() returns code. Any thread; the first call's code wins.
  virtual void exit(int code) = 0;
  // Runs the loop on the UI thread until exit(); calls on_ready once when the loop is ready (the
  // application's setup step). Returns the exit code.
  virtual int run(std::function<void()> on_ready) = 0;
};

// Whether an address lies inside an opener scope (see ShellOptions::opener_scope). Pure.
bool opener_scope_allows(const std::vector<std::string>& scope, std::string_view address);

}  // namespace hub::shell
