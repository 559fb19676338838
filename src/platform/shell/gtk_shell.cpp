/*
 * Runs the window, tray icon, folder dialog and page bridge on one GTK main loop. A page message
 * is checked for its page address and channel token, passed through gate_ to the call handler, and
 * answered through a reply slot that accepts one answer. Other threads reach the widgets by
 * queueing idle tasks with run_on_ui. The page's files are served from memory through a custom URI
 * scheme. The shell must be created on the thread that later calls run, which performs the setup
 * step first and then opens gate_ for page calls and later starts.
 */
#include "platform/shell/gtk_shell.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <list>
#include <thread>

#include "platform/os/opener.h"
#include "platform/shell/assets.h"
#include "platform/shell/held_tasks.h"
#include "platform/shell/navigation_policy.h"
#include "platform/shell/runtime_folder.h"
#include "platform/shell/single_instance.h"
#include "platform/shell/ui_guard.h"

namespace hub::shell {

namespace detail {
// The table that holds "/bridge.js", separate from the page's own assets in options_.assets.
const AssetTable& bridge_assets();
}

namespace {

// How long a reveal waits for the file manager's answer before opening the folder instead.
constexpr int show_items_timeout_ms = 3000;

// Asks the session's file manager to show `path` selected (org.freedesktop.FileManager1.ShowItems);
// false when there is no session bus, no such service, or no answer in time.
bool show_items_over_dbus(const std::string& path) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  // Needs an absolute path, which reveal_item provides; a relative one fails here.
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (uri == nullptr) {
    g_clear_error(&error);
    g_object_unref(bus);
    return false;
  }
  // The "^as" format below reads this array up to its null end.
  const gchar* uris[] = {uri, nullptr};
  // Blocks the calling thread for up to show_items_timeout_ms. No reply type is demanded, so any
  // reply counts as success. The call takes over the floating parameter variant, which therefore
  // needs no unref.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, show_items_timeout_ms,
      nullptr, &error);
  g_free(uri);
  g_object_unref(bus);
  if (reply == nullptr) {
    g_clear_error(&error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

// The web view's data folder holds the page's local storage, the account session among it: only its
// owner may enter it. Made 0700 before WebKit creates it, and narrowed again when an older run left it
// wider. A link is left alone. Failures leave WebKit's own folder handling in place.
void keep_owner_only(const std::filesystem::path& folder) {
  // One error_code serves all the steps and is never read: each step works from the state it finds
  // on disk.
  std::error_code error;
  std::filesystem::create_directories(folder.parent_path(), error);
  std::filesystem::create_directory(folder, error);
  // symlink_status looks at the link itself. Without this return, permissions() below would follow
  // the link and change the mode of its target.
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(folder, error))) return;
  if (!std::filesystem::is_directory(folder, error)) return;
  // Replaces the whole mode rather than adding bits, so a folder at 0755 ends at 0700.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, error);
}

constexpr std::string_view refused_call_sentence = "This call is not allowed.";
constexpr std::string_view picker_ended_sentence = "The folder dialog closed with the Hub.";

// A text as a JavaScript string literal (also safe for U+2028 and U+2029).
std::string js_string(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      // The two characters are E2 80 A8 and E2 80 A9 in UTF-8, so the last byte tells them apart;
      // the two bytes after the first are then skipped.
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Sixteen random bytes as 32 lowercase hex digits. The alphabet matters: bridge_script inserts the
// token into JavaScript without escaping it.
std::string random_token() {
  unsigned char bytes[16];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked for, so the loop continues where it stopped. A
  // failure throws out of the GtkShell constructor, and no shell exists without a token.
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n <= 0) throw std::runtime_error("no random bytes for the bridge channel");
    got += static_cast<std::size_t>(n);
  }
  std::string token;
  for (const unsigned char b : bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    token += digits[b >> 4];
    token += digits[b & 15];
  }
  return token;
}

// Replaces the placeholder only if it occurs exactly once. On none or several it returns false and
// leaves the text untouched.
bool replace_once(std::string& text, std::string_view placeholder, std::string_view value) {
  const auto at = text.find(placeholder);
  if (at == std::string::npos || text.find(placeholder, at + 1) != std::string::npos) return false;
  text.replace(at, placeholder.size(), value);
  return true;
}

// Whether a web view address is the app's own page: "hub://app" followed by "/", "?", "#" or nothing.
bool is_app_page(std::string_view uri) {
  if (!uri.starts_with(app_origin)) return false;
  const std::string_view rest = uri.substr(app_origin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

// Reads a property only if it is a JavaScript string, without converting numbers or objects.
// `is_text` separates an empty string from a missing or differently typed property, both of which
// return "".
std::string property_text(JSCValue* object, const char* name, bool& is_text) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::string text;
  is_text = value != nullptr && jsc_value_is_string(value);
  if (is_text) {
    gchar* raw = jsc_value_to_string(value);
    text = raw;
    g_free(raw);
  }
  if (value != nullptr) g_object_unref(value);
  return text;
}

void finish_not_found(WebKitURISchemeRequest* request) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Returns a reference the caller must release, or null for empty or undecodable data.
GdkPixbuf* pixbuf_from_png(const std::string& png) {
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* pixbuf = nullptr;
  // Closing the loader ends the decoding, so an image that breaks off early is noticed here.
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the pixbuf; without a reference of its own it would go with the loader
    // below.
    if (pixbuf != nullptr) g_object_ref(pixbuf);
  }
  g_object_unref(loader);
  return pixbuf;
}

// An idle source's task, run once.
gboolean run_idle_task(gpointer data) {
  // The guard keeps an exception from unwinding through GLib's C frames. Removing the source
  // afterwards makes GLib call the destroy function that deletes the task.
  detail::run_guarded("idle task", *static_cast<std::function<void()>*>(data));
  return G_SOURCE_REMOVE;
}

// The web view's reply slot of one call. Completed, and its GObjects released, on the UI thread only.
struct PendingReply {
  // Non-null means still unanswered; complete() clears it.
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;

  // With `ok`, `text` is JSON and becomes the envelope's "ok" value: {"n":1} arrives as
  // {"ok":{"n":1}}. Otherwise it is a plain sentence under "error". Calls after the first return
  // at once.
  void complete(bool ok, const std::string& text) {
    if (reply == nullptr) return;
    JSCValue* envelope = jsc_value_new_object(context, nullptr, nullptr);
    JSCValue* inner = nullptr;
    std::string error_text = text;
    // Text that is not valid JSON leaves an exception in the page's context. It is cleared, and
    // the call is answered as an error instead, so the page still gets a reply.
    if (ok) {
      inner = jsc_value_new_from_json(context, text.c_str());
      if (inner == nullptr || jsc_context_get_exception(context) != nullptr) {
        jsc_context_clear_exception(context);
        if (inner != nullptr) g_object_unref(inner);
        ok = false;
        error_text = std::string(invalid_answer_sentence);
      }
    }
    if (!ok) inner = jsc_value_new_string(context, error_text.c_str());
    jsc_value_object_set_property(envelope, ok ? "ok" : "error", inner);
    webkit_script_message_reply_return_value(reply, envelope);
    // Setting the property and returning the value leave these references with us, so both are
    // released here.
    g_object_unref(inner);
    g_object_unref(envelope);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
    // Marks the slot as answered, so a later complete() touches neither released object.
    reply = nullptr;
    context = nullptr;
  }
};

class GtkShell;

// The meeting point of a thread waiting in pick_folder and the UI thread, where the dialog's
// response or the end of run settles it. The first value wins, since a promise throws when set
// twice. `settled` needs no lock because both callers of settle run on the UI thread.
struct Picker {
  std::promise<Result<std::optional<std::string>>> promise;
  bool settled = false;
  void settle(Result<std::optional<std::string>> value) {
    if (settled) return;
    settled = true;
    promise.set_value(std::move(value));
  }
};

class GtkShell final : public Shell {
 public:
  // The constructing thread becomes the UI thread for good; create_window and run refuse any
  // other.
  explicit GtkShell(ShellOptions options)
      : options_(std::move(options)), ui_thread_(std::this_thread::get_id()), channel_(random_token()) {}

  ~GtkShell() override {
    // The server goes first because its callback captures this shell. Destroying the window then
    // takes the web view with it, before the content manager and context the view was built on are
    // released.
    instance_.reset();
    if (window_ != nullptr) gtk_widget_destroy(window_);
    if (tray_menu_ != nullptr) g_object_unref(tray_menu_);
    if (indicator_ != nullptr) g_object_unref(indicator_);
    if (content_ != nullptr) g_object_unref(content_);
    if (context_ != nullptr) g_object_unref(context_);
    if (loop_ != nullptr) g_main_loop_unref(loop_);
  }

  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // The handlers are plain fields without a lock and are read by work on the UI thread, so set
  // them before run or on that thread.
  void set_call_handler(CallHandler handler) override { call_handler_ = std::move(handler); }
  void set_close_handler(std::function<void()> handler) override { close_handler_ = std::move(handler); }
  void set_exit_request_handler(std::function<void()> handler) override {
    exit_handler_ = std::move(handler);
  }
  void set_second_instance_handler(
      std::function<void(std::string, std::vector<std::string>)> handler) override {
    second_instance_handler_ = std::move(handler);
  }
  void set_tray_menu_handler(std::function<void(const std::string&)> handler) override {
    tray_menu_handler_ = std::move(handler);
  }
  void set_tray_icon_handler(std::function<void(const TrayIconEvent&)> handler) override {
    tray_icon_handler_ = std::move(handler);
  }

  // The one path onto the UI thread.
  void run_on_ui(std::function<void()> fn) override {
    auto task = std::make_unique<std::function<void()>>(std::move(fn));
    // GLib owns the task from here and deletes it through the last argument, whether or not it
    // ran. The default priority puts it ahead of GTK's redraws, which run at idle priorities.
    g_idle_add_full(G_PRIORITY_DEFAULT, &run_idle_task, task.release(),
                    [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  bool is_ui_thread() const override { return std::this_thread::get_id() == ui_thread_; }

  // Now on the UI thread, else queued onto it.
  void on_ui(std::function<void()> fn) {
    // On the UI thread the effect is complete on return and an exception reaches the caller; from
    // elsewhere the call returns before anything has happened, and run_idle_task catches the
    // exception.
    if (is_ui_thread()) {
      fn();
    } else {
      run_on_ui(std::move(fn));
    }
  }

  void emit(std::string_view event, std::string payload_json) override {
    // Queued even on the UI thread, with name and payload copied into the task because the
    // caller's view may be gone by then. An event that finds no web view is dropped.
    run_on_ui([this, name = std::string(event), payload = std::move(payload_json)] {
      if (view_ == nullptr) return;
      // The && skips the call while the page has not defined its receiver, and the event is then
      // lost. The payload travels as a string holding JSON, not as an object: {"n":1} is sent as
      // "{\"n\":1}".
      const std::string script = "window.__HUB_DELIVER__&&window.__HUB_DELIVER__(" + js_string(channel_) +
                                 "," + js_string(name) + "," + js_string(payload) + ");";
      webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    });
  }

  Result<void> create_window(const WindowSettings& settings) override;

  void show_window() override {
    on_ui([this] {
      if (window_ == nullptr) return;
      gtk_widget_show(window_);
      visible_ = true;
    });
  }
  void unminimize_window() override {
    on_ui([this] {
      if (window_ != nullptr) gtk_window_deiconify(GTK_WINDOW(window_));
    });
  }
  void focus_window() override {
    on_ui([this] {
      // Presenting a hidden window would show it, so focusing leaves a hidden one alone.
      if (window_ == nullptr || !visible_) return;
      gtk_window_present(GTK_WINDOW(window_));
    });
  }
  void hide_window() override {
    on_ui([this] {
      if (window_ == nullptr) return;
      gtk_widget_hide(window_);
      visible_ = false;
    });
  }
  // May be called from any thread, as the flag is atomic; a show or hide that is still queued is
  // not reflected yet.
  bool is_window_visible() const override { return visible_; }

  bool create_tray(const TraySettings& settings) override;
  Result<InstanceRole> acquire_single_instance(const std::string& cwd,
                                               const std::vector<std::string>& args) override;
  Result<std::optional<std::string>> pick_folder(const std::string& title) override;

  Result<void> open_url(const std::string& address) override { return os::open_url(address); }
  Result<void> open_folder(const std::string& path) override { return os::open_folder(path); }

  Result<void> reveal_item(const std::string& path) override {
    // Made absolute for the URI, and so that parent_path below names a real folder even for a bare
    // file name.
    const std::filesystem::path item = std::filesystem::absolute(path);
    if (show_items_over_dbus(item.string())) return ok();
    return os::open_folder(item.parent_path().string());
  }

  void exit(int code) override {
    // The first exit decides the code: exit(0) followed by exit(3) makes run return 0.
    if (exit_requested_.exchange(true)) return;
    exit_code_ = code;
    // Queued even on the UI thread, because quitting a loop that is not running yet has no effect.
    // An exit asked for before run thus takes effect once the loop turns.
    run_on_ui([this] {
      if (loop_ != nullptr) g_main_loop_quit(loop_);
    });
  }

  int run(std::function<void()> on_ready) override;

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_signal(gpointer self);
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  // Returning null denies the page a second web view, whatever asked for it.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static void decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void handle_message(JSCValue* value, const std::shared_ptr<PendingReply>& pending);
  void serve(WebKitURISchemeRequest* request);

  ShellOptions options_;
  std::thread::id ui_thread_;
  // The token that the injected script receives, that page messages must carry, and that emit
  // sends along with each event.
  std::string channel_;
  GMainLoop* loop_ = nullptr;
  std::atomic<bool> exit_requested_{false};
  std::atomic<int> exit_code_{0};
  std::atomic<bool> visible_{false};

  GtkWidget* window_ = nullptr;
  // Borrowed: the window holds the reference, so this must not be used after window_ is destroyed.
  WebKitWebView* view_ = nullptr;
  // This and content_ are references of our own, released in the destructor after the window.
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* tray_menu_ = nullptr;
  // A list, not a vector: the menu items' signal handlers keep the addresses of these strings,
  // which must not move as more are added.
  std::list<std::string> tray_ids_;
  // Set only while this process is the first instance.
  std::unique_ptr<SingleInstanceServer> instance_;
  // Lets run settle the dialogs that are still open when the loop ends; those already answered
  // ignore it.
  std::list<std::shared_ptr<Picker>> pickers_;

  // Takes page calls and later starts, and is opened by run once on_ready has returned.
  detail::HeldTasks gate_;
  CallHandler call_handler_;
  std::function<void()> close_handler_;
  std::function<void()> exit_handler_;
  std::function<void(std::string, std::vector<std::string>)> second_instance_handler_;
  std::function<void(const std::string&)> tray_menu_handler_;
  std::function<void(const TrayIconEvent&)> tray_icon_handler_;
};

Result<void> GtkShell::create_window(const WindowSettings& settings) {
  if (!is_ui_thread()) return fail("The window must be created on the UI thread.");
  if (window_ != nullptr) return fail("The window " + settings.label + " exists already.");
  // Built before any GTK or WebKit object, so that a failure here leaves window_ null and nothing
  // to undo.
  auto script = bridge_script(channel_, options_.app_version);
  if (!script) return script.failure();

  const std::string data_dir = std::string(g_get_user_data_dir()) + "/" + options_.identifier + "/webview";
  keep_owner_only(data_dir);
  const std::string cache_dir = std::string(g_get_user_cache_dir()) + "/" + options_.identifier + "/webview";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  // The context keeps its own reference to the data manager, so ours is dropped right after.
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // app_scheme is a view with no promised terminating zero, hence the temporary string, which
  // lives until the call returns.
  webkit_web_context_register_uri_scheme(context_, std::string(app_scheme).c_str(),
                                         &GtkShell::on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  // WebKit knows nothing of a custom scheme. These two calls make it treat the page as a secure
  // origin and let requests to the scheme take part in CORS.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(app_scheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(app_scheme).c_str());

  content_ = webkit_user_content_manager_new();
  // Connected before the handler is registered, so no message can arrive unheard. The detail after
  // "::" must equal the name registered below.
  g_signal_connect(content_, "script-message-with-reply-received::hub", G_CALLBACK(&GtkShell::on_message),
                   this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, "hub", nullptr);
  // Runs ahead of the page's own scripts, so the bridge is there when they start. Restricting it
  // to the top frame keeps the channel token out of embedded frames.
  WebKitUserScript* user_script =
      webkit_user_script_new(script->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, user_script);
  webkit_user_script_unref(user_script);

  // Context and content manager can only be given at construction. The new view has a floating
  // reference, which the window takes when the view is added to it.
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content_, nullptr));
  WebKitSettings* web_settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_open_windows_automatically(web_settings, FALSE);
  webkit_settings_set_enable_developer_extras(web_settings, FALSE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(&GtkShell::on_create), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window_, settings.label.c_str());
  gtk_window_set_title(GTK_WINDOW(window_), settings.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), settings.width, settings.height);
  GdkGeometry hints{};
  hints.min_width = settings.min_width;
  hints.min_height = settings.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  // An empty or undecodable icon is skipped and the window keeps its default one. GTK takes its
  // own reference, so ours is released.
  if (GdkPixbuf* icon = pixbuf_from_png(settings.icon_png)) {
    gtk_window_set_icon(GTK_WINDOW(window_), icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkShell::on_delete), this);
  gtk_widget_show_all(window_);
  visible_ = true;

  const std::string address = std::string(app_origin) + "/" + settings.url_path;
  webkit_web_view_load_uri(view_, address.c_str());
  return ok();
}

// Without a close handler, or once that handler calls exit, the program ends through the loop;
// TRUE stops GTK from destroying the window on its own.
gboolean GtkShell::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  detail::run_guarded("window close", [shell] {
    if (shell->close_handler_) {
      shell->close_handler_();
    } else {
      shell->exit(0);
    }
  });
  return TRUE;  // the close is always the application's decision
}

// GLib calls this from the main loop, not in signal context, so the handler may allocate memory
// and use GTK.
gboolean GtkShell::on_signal(gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  detail::run_guarded("exit request", [shell] {
    if (shell->exit_handler_) {
      shell->exit_handler_();
    } else {
      shell->exit(0);
    }
  });
  // The source must stay: run removes it by its id after the loop, and a repeated signal is still
  // heard.
  return G_SOURCE_CONTINUE;
}

void GtkShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  // A request that could not be served is finished all the same, so the page's load never hangs.
  if (!detail::run_guarded("page request",
                           [request, self] { static_cast<GtkShell*>(self)->serve(request); })) {
    finish_not_found(request);
  }
}

void GtkShell::serve(WebKitURISchemeRequest* request) {
  const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<ServedAsset> served;
  // Without an asset table everything is answered "not found", the generated files included. What
  // follows the origin is passed on with its query, which resolve_request strips.
  if (options_.assets != nullptr && is_app_page(uri)) {
    served = resolve_request(*options_.assets, options_.generated_files, uri.substr(app_origin.size()));
  }
  if (!served) {
    finish_not_found(request);
    return;
  }
  // Moved to the heap so that its address is fixed. A short string keeps its characters inside the
  // object itself, and a pointer into a local one would dangle.
  auto body = std::make_unique<std::string>(std::move(served->bytes));
  // Length and pointer are read before release(): the order in which arguments are evaluated is
  // not fixed.
  const std::size_t length = body->size();
  const char* bytes_data = body->data();
  // The GBytes owns the string from here on and frees it with its last reference.
  GBytes* bytes = g_bytes_new_with_free_func(
      bytes_data, length, [](gpointer data) { delete static_cast<std::string*>(data); }, body.release());
  const auto size = static_cast<gint64>(length);
  // The stream holds its own reference to the bytes, so ours can go before WebKit has read them.
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  // Exactly the served headers (the content type only), so the page sees what it was sent.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : served->headers())
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  // The response takes ownership of the headers, so unlike the response and the stream they are
  // not released here.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

gboolean GtkShell::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                              gpointer self) {
  // The answer usually comes after this function has returned, so the reply and the page's context
  // are both referenced here and released by complete(). The context returned by the value is
  // borrowed, hence the explicit g_object_ref.
  auto pending = std::make_shared<PendingReply>();
  pending->reply = webkit_script_message_reply_ref(reply);
  pending->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  // A message whose handling threw before its call had a Reply is answered here; a Reply that was
  // made answers by itself, and the first answer wins.
  if (!detail::run_guarded("page message",
                           [&] { static_cast<GtkShell*>(self)->handle_message(value, pending); })) {
    pending->complete(false, std::string(dropped_call_sentence));
  }
  // Tells WebKit that the message is handled and that its reply may follow later.
  return TRUE;
}

// Takes an "invoke" for the call handler or an "open" for the system's opener. Each path either
// completes `pending` or hands it to a Reply, as otherwise the page's promise would stay
// unsettled.
void GtkShell::handle_message(JSCValue* value, const std::shared_ptr<PendingReply>& pending) {
  const char* page = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
  bool channel_is_text = false;
  // The order counts: the value must be an object before a property is read, and property_text
  // must have run before channel_is_text is looked at.
  const bool from_app = page != nullptr && is_app_page(page) && jsc_value_is_object(value) &&
                        property_text(value, "channel", channel_is_text) == channel_ && channel_is_text;
  if (!from_app) {
    pending->complete(false, std::string(refused_call_sentence));
    return;
  }
  bool kind_is_text = false;
  const std::string kind = property_text(value, "kind", kind_is_text);
  if (kind == "invoke") {
    bool command_is_text = false;
    bool args_is_text = false;
    std::string command = property_text(value, "command", command_is_text);
    std::string args = property_text(value, "args", args_is_text);
    // Empty strings pass, absent or non-string ones do not. The arguments go to the handler as
    // text, without being parsed here.
    if (!command_is_text || !args_is_text) {
      pending->complete(false, std::string(refused_call_sentence));
      return;
    }
    // The handler may answer from any thread, so completion is queued onto the UI thread. The
    // lambda shares ownership of the slot, which keeps it alive until then.
    Reply answer([this, pending](bool ok, std::string text) {
      run_on_ui([pending, ok, text = std::move(text)] { pending->complete(ok, text); });
    });
    // Mutable so that the captured strings can be moved into the handler.
    gate_.run_or_hold([this, command = std::move(command), args = std::move(args), answer]() mutable {
      if (call_handler_) call_handler_(std::move(command), std::move(args), answer);
    });
    return;
  }
  if (kind == "open") {
    bool address_is_text = false;
    const std::string address = property_text(value, "address", address_is_text);
    // The page may open only what the configured scope allows; the check comes before the system's
    // opener sees the address.
    if (!address_is_text || !opener_scope_allows(options_.opener_scope, address)) {
      pending->complete(false, std::string(address_refused_sentence));
      return;
    }
    const auto opened = os::open_url(address);
    // "null" is the JSON for an empty success, so the page receives {"ok":null}.
    pending->complete(opened.ok(), opened.ok() ? std::string("null") : opened.error());
    return;
  }
  pending->complete(false, std::string(refused_call_sentence));
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer) {
  // A decision that could not be made refuses: nothing is loaded that was not judged.
  if (!detail::run_guarded("navigation", [decision, type] { decide(decision, type); })) {
    webkit_policy_decision_ignore(decision);
  }
  // Says that the decision was made here, so WebKit does not apply its default.
  return TRUE;
}

void GtkShell::decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  // Response decisions are handled first because they are of another GObject type; the cast to a
  // navigation decision below holds only for the remaining two kinds.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (webkit_response_policy_decision_is_mime_type_supported(response_decision)) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);  // no downloads out of the page
    }
    return;
  }
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const guint modifiers = webkit_navigation_action_get_modifiers(action);
  // WebKit's values are copied into a plain struct, so the rule in decide_navigation needs no
  // WebKit types.
  NavigationRequest asked;
  asked.kind = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? NavigationRequest::Kind::new_window
                                                                     : NavigationRequest::Kind::navigation;
  const char* uri = webkit_uri_request_get_uri(request);
  asked.url = uri != nullptr ? uri : "";
  asked.link_clicked =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  asked.mouse_button = static_cast<int>(webkit_navigation_action_get_mouse_button(action));
  asked.ctrl = (modifiers & GDK_CONTROL_MASK) != 0;
  asked.shift = (modifiers & GDK_SHIFT_MASK) != 0;
  asked.alt = (modifiers & GDK_MOD1_MASK) != 0;
  // Either the Meta or the Super modifier counts as the meta key.
  asked.meta = (modifiers & (GDK_META_MASK | GDK_SUPER_MASK)) != 0;
  switch (decide_navigation(asked)) {
    case NavigationDecision::allow:
      webkit_policy_decision_use(decision);
      break;
    case NavigationDecision::open_external: {
      // Ignored before the browser is asked, so the page stays where it is whatever comes of that.
      webkit_policy_decision_ignore(decision);
      // A failure to start the browser leaves nothing to answer: the click simply does nothing.
      [[maybe_unused]] const auto opened = os::open_url(asked.url);
      break;
    }
    case NavigationDecision::refuse:
      webkit_policy_decision_ignore(decision);
      break;
  }
}

// Returns false whenever no tray icon would be visible or its file cannot be written; the checks
// come before any GTK object is made. A second call is refused as well.
bool GtkShell::create_tray(const TraySettings& settings) {
  if (indicator_ != nullptr || settings.icon_png.empty()) return false;
  if (!status_notifier_host_available()) return false;
  auto folder = runtime_folder(options_.identifier);
  if (!folder) return false;
  // Written beside and renamed, so the indicator host never reads half an icon.
  const std::filesystem::path icon = *folder / "tray-icon.png";
  const std::filesystem::path partial = *folder / "tray-icon.png.partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(settings.icon_png.data(), static_cast<std::streamsize>(settings.icon_png.size()));
    // Writing only fills a buffer; flushing brings out an error such as a full disk. Leaving the
    // block closes the file before it is renamed.
    if (!out.flush()) return false;
  }
  if (std::rename(partial.c_str(), icon.c_str()) != 0) return false;

  // No GtkStatusIcon fallback: a tray the user cannot see would let close-to-tray lose the window.
  auto* klass = static_cast<AppIndicatorClass*>(g_type_class_ref(APP_INDICATOR_TYPE));
  // Changes the class, hence all indicators of this process, and so has to come before the first
  // one is created.
  klass->fallback = nullptr;
  klass->unfallback = nullptr;

  // The icon is named without its extension and looked up in the given folder, so "tray-icon" must
  // match the file written above.
  indicator_ = app_indicator_new_with_path(settings.id.c_str(), "tray-icon",
                                           APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder->c_str());
  app_indicator_set_title(indicator_, settings.tooltip.c_str());
  tray_menu_ = gtk_menu_new();
  // A new menu has only a floating reference; sinking it gives us one of our own, which the
  // destructor releases.
  g_object_ref_sink(tray_menu_);
  for (const auto& item : settings.items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
    tray_ids_.push_back(item.id);
    // The signal's data pointer is taken by the item's id, so the shell travels as data attached
    // to the menu item.
    g_object_set_data(G_OBJECT(entry), "hub-shell", this);
    // The plus turns the lambda into a plain function pointer, which G_CALLBACK needs for its
    // cast.
    g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* widget, gpointer id) {
                       auto* shell = static_cast<GtkShell*>(g_object_get_data(G_OBJECT(widget), "hub-shell"));
                       detail::run_guarded("tray menu", [shell, id] {
                         if (shell->tray_menu_handler_)
                           shell->tray_menu_handler_(*static_cast<std::string*>(id));
                       });
                     }),
                     &tray_ids_.back());
    gtk_menu_shell_append(GTK_MENU_SHELL(tray_menu_), entry);
  }
  // Items are created hidden, so without this the menu would open empty.
  gtk_widget_show_all(tray_menu_);
  app_indicator_set_menu(indicator_, GTK_MENU(tray_menu_));
  // A new indicator is passive and does not appear until it is made active.
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return true;
}

Result<InstanceRole> GtkShell::acquire_single_instance(const std::string& cwd,
                                                       const std::vector<std::string>& args) {
  auto folder = runtime_folder(options_.identifier);
  if (!folder) return folder.failure();
  // Qualified because the member of the same name hides the free function.
  auto acquired = hub::shell::acquire_single_instance(*folder, cwd, args);
  if (!acquired) return acquired.failure();
  // In any other role instance_ stays empty and only the role is returned.
  if (acquired->role == InstanceRole::first) {
    instance_ = std::move(acquired->server);
    try {
      instance_->start([this](std::string later_cwd, std::vector<std::string> later_args) {
        // Moves from the server's thread to the UI thread, and only there to gate_, so that a
        // later start arriving before setup is done waits for it. The strings are moved through
        // each stage, hence the mutable lambdas.
        run_on_ui([this, later_cwd = std::move(later_cwd), later_args = std::move(later_args)]() mutable {
          gate_.run_or_hold(
              [this, later_cwd = std::move(later_cwd), later_args = std::move(later_args)]() mutable {
                if (second_instance_handler_)
                  second_instance_handler_(std::move(later_cwd), std::move(later_args));
              });
        });
      });
    } catch (...) {
      // No thread to listen on: a later start finds no Hub to hand over to, and the data folder's lock
      // turns it away.
      instance_.reset();
      return fail("No thread could be started for later starts: " + exception_text(std::current_exception()));
    }
  }
  return acquired->role;
}

// Blocks the calling thread until the dialog is answered: a path for a choice, an empty optional
// for a cancel, a failure otherwise. On the UI thread this would wait for a dialog that only the
// blocked loop could run.
Result<std::optional<std::string>> GtkShell::pick_folder(const std::string& title) {
  if (is_ui_thread()) return fail("The folder dialog cannot be opened from the UI thread.");
  auto picker = std::make_shared<Picker>();
  auto answer = picker->promise.get_future();
  run_on_ui([this, picker, title] {
    // Registered before the dialog is shown, so run can settle it if the loop ends while it is
    // open.
    pickers_.push_back(picker);
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(title.c_str(), window_ != nullptr ? GTK_WINDOW(window_) : nullptr,
                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", "_Cancel");
    // The signal carries just a raw pointer, so a shared_ptr on the heap stands in for shared
    // ownership; the closure's destroy function deletes it.
    auto* holder = new std::shared_ptr<Picker>(picker);
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
          auto& chosen = *static_cast<std::shared_ptr<Picker>*>(data);
          // A choice that could not be taken settles as a failure; the dialog goes either way.
          if (!detail::run_guarded("folder dialog", [&] {
                // Stays empty for a cancel or a closed dialog, which still settles as a success.
                std::optional<std::string> path;
                if (response == GTK_RESPONSE_ACCEPT) {
                  if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native))) {
                    path = std::string(name);
                    g_free(name);
                  }
                }
                chosen->settle(std::move(path));
              })) {
            chosen->settle(fail(std::string(picker_ended_sentence)));
          }
          // Has to come last: dropping the dialog can also free the holder that `chosen` refers
          // to.
          g_object_unref(native);
        }),
        holder, [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Picker>*>(data); },
        static_cast<GConnectFlags>(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return fail(std::string(picker_ended_sentence));
  }
}

int GtkShell::run(std::function<void()> on_ready) {
  if (!is_ui_thread())
    throw std::logic_error("Shell::run must be called on the thread that created the shell");
  // Uses the default context, the one that run_on_ui queues into, so tasks queued before this
  // point run once the loop starts.
  loop_ = g_main_loop_new(nullptr, FALSE);
  const guint sources[] = {g_unix_signal_add(SIGTERM, &GtkShell::on_signal, this),
                           g_unix_signal_add(SIGINT, &GtkShell::on_signal, this),
                           g_unix_signal_add(SIGHUP, &GtkShell::on_signal, this)};
  // gate_ opens only after on_ready has returned, so the handlers can count on finished setup.
  auto ready = std::make_unique<std::function<void()>>([this, on_ready = std::move(on_ready)] {
    if (on_ready) on_ready();
    gate_.open();
  });
  // Ahead of anything queued before the loop ran: the setup step comes first.
  g_idle_add_full(G_PRIORITY_HIGH, &run_idle_task, ready.release(),
                  [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_main_loop_run(loop_);
  // These sources point at this shell and would otherwise outlive the loop in the default context.
  for (const guint source : sources) g_source_remove(source);
  // No response can arrive once the loop has stopped, so a thread waiting in pick_folder would
  // otherwise stay blocked. Dialogs already answered are unaffected.
  for (auto& picker : pickers_) picker->settle(fail(std::string(picker_ended_sentence)));
  pickers_.clear();
  // Stored before the quit was queued, so the value is in place by now.
  return exit_code_;
}

}  // namespace

// Fails rather than returning a script with a placeholder left in it, since the page could not use
// such a bridge. create_window passes the failure on.
Result<std::string> bridge_script(std::string_view channel, std::string_view version) {
  auto source = detail::bridge_assets().lookup("/bridge.js");
  if (!source) return fail("The bridge script is missing from the build.");
  std::string text = std::move(*source);
  // The version goes in as the inside of a string literal: js_string without its quotes.
  const std::string quoted = js_string(version);
  // The channel is hex and goes in as it is. For version 1.2 js_string gives five characters with
  // the quotes, and substr(1, 3) leaves 1.2.
  if (!replace_once(text, "@HUB_CHANNEL@", channel) ||
      !replace_once(text, "@HUB_VERSION@", std::string_view(quoted).substr(1, quoted.size() - 2))) {
    return fail("The bridge script has no place for its channel and version.");
  }
  return text;
}

// True only if a watcher is running and reports that some host displays the icons. create_tray
// relies on it, because an indicator without a host would exist but never be seen.
bool status_notifier_host_available() {
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') return false;  // never autolaunch a bus
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  // NO_AUTO_START keeps the question from launching a watcher, and the wait is limited to one
  // second. A reply of another type than "(v)" is reported as an error and so counts as no host.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
      "Get", g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    g_clear_error(&error);
    return false;
  }
  GVariant* inner = nullptr;
  g_variant_get(reply, "(v)", &inner);
  // The type inside the variant is checked first, because g_variant_get_boolean requires a
  // boolean.
  const bool registered = inner != nullptr && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN) &&
                          g_variant_get_boolean(inner) != FALSE;
  if (inner != nullptr) g_variant_unref(inner);
  g_variant_unref(reply);
  return registered;
}

Result<std::unique_ptr<Shell>> make_gtk_shell(ShellOptions options) {
  // gtk_init_check reports a missing display, where gtk_init would end the process. It comes
  // before any other GTK call the shell makes.
  if (!gtk_init_check(nullptr, nullptr)) return fail("Cannot open the display.");
  return std::unique_ptr<Shell>(std::make_unique<GtkShell>(std::move(options)));
}

}  // namespace hub::shell
