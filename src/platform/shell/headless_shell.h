// The headless backend: the shell's states, commands and events without a window, for tests and the
// test bridge.
//
// Runs its own small loop on the thread that calls run() (the UI thread, which must be the thread
// that created it). Besides the Shell interface it offers drivers that stand in for the page, the
// window manager, the platform and the tray (page_invoke, request_close, pick_tray_item, ...), and
// records what the application did (window log, events, opened addresses). The fake tray is off by
// default: create_tray returns false until set_tray_host(true). Single instance is scripted too
// (first by default), so a test never meets a Hub that really runs. It never spawns a process and
// never opens a dialog.
#pragma once

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "platform/shell/held_tasks.h"
#include "platform/shell/shell.h"

namespace hub::shell {

class HeadlessShell final : public Shell {
 public:
  explicit HeadlessShell(ShellOptions options);
  ~HeadlessShell() override;
  HeadlessShell(const HeadlessShell&) = delete;
  HeadlessShell& operator=(const HeadlessShell&) = delete;

  void set_call_handler(CallHandler handler) override;
  void set_close_handler(std::function<void()> handler) override;
  void set_exit_request_handler(std::function<void()> handler) override;
  void set_second_instance_handler(
      std::function<void(std::string cwd, std::vector<std::string> args)> handler) override;
  void set_tray_menu_handler(std::function<void(const std::string& id)> handler) override;
  void set_tray_icon_handler(std::function<void(const TrayIconEvent& event)> handler) override;
  void emit(std::string_view event, std::string payload_json) override;
  void run_on_ui(std::function<void()> fn) override;
  bool is_ui_thread() const override;
  Result<void> create_window(const WindowSettings& settings) override;
  void show_window() override;
  void unminimize_window() override;
  void focus_window() override;
  void hide_window() override;
  bool is_window_visible() const override;
  bool create_tray(const TraySettings& settings) override;
  Result<InstanceRole> acquire_single_instance(const std::string& cwd,
                                               const std::vector<std::string>& args) override;
  Result<std::optional<std::string>> pick_folder(const std::string& title) override;
  Result<void> open_url(const std::string& address) override;
  Result<void> open_folder(const std::string& path) override;
  // Records the path and succeeds; nothing is opened.
  Result<void> reveal_item(const std::string& path) override;
  void exit(int code) override;
  int run(std::function<void()> on_ready) override;

  // Drivers (any thread). Their effects happen on the UI thread, in the order they were called.

  // The answer the page's promise settles with: (true, JSON text) or (false, sentence).
  struct Answer {
    bool ok = false;
    std::string text;
  };
  // A page call through window.__HUB__.core.invoke. The future is broken when the loop ends first.
  std::future<Answer> page_invoke(std::string command, std::string args_json);
  // A page call through window.__HUB__.opener.openUrl (checked against the opener scope).
  std::future<Answer> page_open_url(std::string address);
  // What window.__HUB__.app.getVersion() resolves to.
  std::string page_version() const { return options_.app_version; }
  // The window's close button.
  void request_close();
  // A platform exit request (as SIGTERM would be).
  void request_exit();
  // A later start handing over its working folder and arguments.
  void deliver_second_instance(std::string cwd, std::vector<std::string> args);
  // Whether a tray host is present for create_tray (off by default).
  void set_tray_host(bool available);
  void pick_tray_item(std::string id);
  void send_tray_icon_event(TrayIconEvent event);
  // The user minimises the window.
  void minimize_window();
  // The next answers of pick_folder, in order; none = the user cancelled. Without one, cancel.
  void queue_folder_answer(std::optional<std::string> answer);
  // The next pick_folder fails with this sentence, in the same order as the answers.
  void queue_folder_failure(std::string sentence);
  // What acquire_single_instance answers (first by default).
  void set_instance_role(InstanceRole role);

  // Observation (any thread).

  struct Event {
    std::string name;
    std::string payload_json;
  };
  std::vector<Event> events() const;
  // Called on the UI thread for every event as the page would receive it.
  void set_event_observer(std::function<void(const Event&)> observer);
  struct WindowState {
    bool created = false;
    bool visible = false;
    bool minimized = false;
    bool focused = false;
    WindowSettings settings;
  };
  WindowState window() const;
  // Every window operation in order: "create", "show", "unminimize", "focus", "hide", "minimize".
  std::vector<std::string> window_log() const;
  std::optional<TraySettings> tray() const;
  std::vector<std::string> opened_urls() const;
  std::vector<std::string> opened_folders() const;
  std::vector<std::string> revealed_items() const;
  std::vector<std::string> folder_dialog_titles() const;
  // Whether on_ready has returned (the call gate is open).
  bool ready() const;
  // Whether the loop is running.
  bool running() const;

 private:
  ShellOptions options_;
  std::thread::id ui_thread_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool running_ = false;
  bool finished_ = false;
  bool exit_requested_ = false;
  int exit_code_ = 0;
  bool ready_ = false;

  WindowState window_;
  std::vector<std::string> window_log_;
  std::vector<Event> events_;
  std::optional<TraySettings> tray_;
  bool tray_host_ = false;
  InstanceRole instance_role_ = InstanceRole::first;
  std::deque<Result<std::optional<std::string>>> folder_answers_;
  std::vector<std::string> folder_titles_;
  std::vector<std::string> opened_urls_;
  std::vector<std::string> opened_folders_;
  std::vector<std::string> revealed_items_;

  // UI thread only.
  detail::HeldTasks gate_;
  CallHandler call_handler_;
  std::function<void()> close_handler_;
  std::function<void()> exit_request_handler_;
  std::function<void(std::string, std::vector<std::string>)> second_instance_handler_;
  std::function<void(const std::string&)> tray_menu_handler_;
  std::function<void(const TrayIconEvent&)> tray_icon_handler_;
  std::function<void(const Event&)> event_observer_;

  void log_window(const char* operation);
  // Now on the UI thread, else queued onto it.
  void on_ui(std::function<void()> fn);
};

}  // namespace hub::shell
