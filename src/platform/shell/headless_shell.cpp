/*
 * Simulates the shell in memory: window, tray, dialog and opener calls change or record state,
 * while other methods play the page, the user and the desktop by queuing tasks. Control passes
 * through one queue, which run_on_ui fills from any thread and run() empties one task at a time
 * until exit() sets its flag. mutex_ guards the queue and the recorded state, and it is released
 * before a handler or the observer is called, so these may call back into the shell. The handlers
 * themselves are read without the mutex, so install them before run() or from the UI thread.
 */
#include "platform/shell/headless_shell.h"

#include <nlohmann/json.hpp>

#include "platform/os/opener.h"
#include "platform/shell/ui_guard.h"

namespace hub::shell {

namespace {

// Records instead of starting xdg-open.
os::Spawner recorder(std::vector<std::string>& into, std::mutex& mutex) {
  // Both captures are references, so the spawner must not outlive the list or the mutex. The
  // target is taken from the last argument, which requires a non-empty argv.
  return [&into, &mutex](const std::vector<std::string>& argv) -> Result<void> {
    const std::lock_guard lock(mutex);
    into.push_back(argv.back());
    return ok();
  };
}

}  // namespace

// The constructing thread counts as the UI thread from here on, so run() has to be called on that
// same thread for is_ui_thread() to be true inside tasks.
HeadlessShell::HeadlessShell(ShellOptions options)
    : options_(std::move(options)), ui_thread_(std::this_thread::get_id()) {}

HeadlessShell::~HeadlessShell() = default;

void HeadlessShell::set_call_handler(CallHandler handler) { call_handler_ = std::move(handler); }
void HeadlessShell::set_close_handler(std::function<void()> handler) { close_handler_ = std::move(handler); }
void HeadlessShell::set_exit_request_handler(std::function<void()> handler) {
  exit_request_handler_ = std::move(handler);
}
void HeadlessShell::set_second_instance_handler(
    std::function<void(std::string cwd, std::vector<std::string> args)> handler) {
  second_instance_handler_ = std::move(handler);
}
void HeadlessShell::set_tray_menu_handler(std::function<void(const std::string& id)> handler) {
  tray_menu_handler_ = std::move(handler);
}
void HeadlessShell::set_tray_icon_handler(std::function<void(const TrayIconEvent& event)> handler) {
  tray_icon_handler_ = std::move(handler);
}

// Queues even when called on the UI thread, so fn runs after the current task has returned and
// behind what is already waiting.
void HeadlessShell::run_on_ui(std::function<void()> fn) {
  {
    const std::lock_guard lock(mutex_);
    // After the loop has ended nothing will run it; dropping it breaks any promise it holds.
    if (finished_) return;
    tasks_.push_back(std::move(fn));
  }
  wake_.notify_one();
}

bool HeadlessShell::is_ui_thread() const { return std::this_thread::get_id() == ui_thread_; }

// Recording happens in the queued task, not here: events() shows the event once the loop has
// reached it, and an event emitted after the loop has ended is not recorded.
void HeadlessShell::emit(std::string_view event, std::string payload_json) {
  run_on_ui([this, name = std::string(event), payload = std::move(payload_json)]() mutable {
    Event delivered{std::move(name), std::move(payload)};
    {
      const std::lock_guard lock(mutex_);
      events_.push_back(delivered);
    }
    // Called with the mutex released, so the observer can read events() and already find this
    // event there.
    if (event_observer_) event_observer_(delivered);
  });
}

// The caller must hold mutex_, which also guards window_log_.
void HeadlessShell::log_window(const char* operation) { window_log_.emplace_back(operation); }

// On the UI thread the effect is visible when the call returns; from another thread it appears
// later, in queue order. The window operations lock mutex_ inside fn, so a caller must not hold
// it.
void HeadlessShell::on_ui(std::function<void()> fn) {
  if (is_ui_thread()) {
    fn();
  } else {
    run_on_ui(std::move(fn));
  }
}

// Takes effect at once on the calling thread, without the queue. A second call fails and leaves
// the first window's settings untouched.
Result<void> HeadlessShell::create_window(const WindowSettings& settings) {
  const std::lock_guard lock(mutex_);
  if (window_.created) return fail("The window " + settings.label + " exists already.");
  window_.created = true;
  window_.visible = true;
  window_.focused = true;
  window_.settings = settings;
  log_window("create");
  return ok();
}

void HeadlessShell::show_window() {
  on_ui([this] {
    const std::lock_guard lock(mutex_);
    if (!window_.created) return;
    window_.visible = true;
    log_window("show");
  });
}

void HeadlessShell::unminimize_window() {
  on_ui([this] {
    const std::lock_guard lock(mutex_);
    if (!window_.created) return;
    window_.minimized = false;
    log_window("unminimize");
  });
}

void HeadlessShell::focus_window() {
  on_ui([this] {
    const std::lock_guard lock(mutex_);
    if (!window_.created) return;
    window_.focused = true;
    log_window("focus");
  });
}

void HeadlessShell::hide_window() {
  on_ui([this] {
    const std::lock_guard lock(mutex_);
    if (!window_.created) return;
    window_.visible = false;
    window_.focused = false;
    log_window("hide");
  });
}

// A minimized window still counts as visible: after create and minimize, is_window_visible()
// returns true while focused is false. Unminimizing does not give the focus back; that takes
// focus_window().
void HeadlessShell::minimize_window() {
  on_ui([this] {
    const std::lock_guard lock(mutex_);
    if (!window_.created) return;
    window_.minimized = true;
    window_.focused = false;
    log_window("minimize");
  });
}

bool HeadlessShell::is_window_visible() const {
  const std::lock_guard lock(mutex_);
  return window_.visible;
}

bool HeadlessShell::create_tray(const TraySettings& settings) {
  const std::lock_guard lock(mutex_);
  if (!tray_host_ || tray_) return false;
  tray_ = settings;
  return true;
}

Result<InstanceRole> HeadlessShell::acquire_single_instance(const std::string&,
                                                            const std::vector<std::string>&) {
  const std::lock_guard lock(mutex_);
  return instance_role_;
}

// Queued answers are used up in order, one per call. With "/a" and then a failure queued, the
// first call returns "/a", the second fails, and the third returns an empty optional, which is a
// success without a folder. The title is recorded in each of these cases.
Result<std::optional<std::string>> HeadlessShell::pick_folder(const std::string& title) {
  if (is_ui_thread()) return fail("The folder dialog cannot be opened from the UI thread.");
  const std::lock_guard lock(mutex_);
  folder_titles_.push_back(title);
  if (folder_answers_.empty()) return std::optional<std::string>();
  auto answer = std::move(folder_answers_.front());
  folder_answers_.pop_front();
  return answer;
}

// Must be called without mutex_ held, because the recorder locks it and a std::mutex cannot be
// locked twice by one thread.
Result<void> HeadlessShell::open_url(const std::string& address) {
  return os::open_url(address, recorder(opened_urls_, mutex_));
}

Result<void> HeadlessShell::open_folder(const std::string& path) {
  return os::open_folder(path, recorder(opened_folders_, mutex_));
}

Result<void> HeadlessShell::reveal_item(const std::string& path) {
  const std::lock_guard lock(mutex_);
  revealed_items_.push_back(path);
  return ok();
}

// The first call decides the code: exit(3) followed by exit(0) makes run() return 3. The task
// being run still finishes.
void HeadlessShell::exit(int code) {
  {
    const std::lock_guard lock(mutex_);
    if (exit_requested_) return;
    exit_requested_ = true;
    exit_code_ = code;
  }
  wake_.notify_one();
}

// Runs the loop on the calling thread and returns the exit code. With A and B queued beforehand
// the order is on_ready, A, B. If exit(2) came before run(), the loop stops at its first check and
// returns 2 without calling on_ready.
int HeadlessShell::run(std::function<void()> on_ready) {
  {
    const std::lock_guard lock(mutex_);
    running_ = true;
    // The setup step comes before anything that was queued for the loop.
    tasks_.push_front([this, on_ready = std::move(on_ready)] {
      // If on_ready throws, the lines below are skipped: ready_ stays false and the gate is not
      // opened.
      if (on_ready) on_ready();
      {
        const std::lock_guard ready_lock(mutex_);
        ready_ = true;
      }
      gate_.open();
    });
  }
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return exit_requested_ || !tasks_.empty(); });
      // Checked before the queue is read, so tasks still waiting when exit is requested do not
      // run.
      if (exit_requested_) break;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    detail::run_guarded("headless shell", task);
    task = nullptr;  // its captures go before the next wait, also after a throw
  }
  // Declared outside the locked block so that the leftover tasks are destroyed after the mutex is
  // released. Their captures may run code on destruction, and that code could need the mutex.
  std::deque<std::function<void()>> dropped;
  int code = 0;
  {
    // Setting finished_ and emptying the queue under one lock leaves no gap in which run_on_ui
    // could add a task that nobody would run or drop.
    const std::lock_guard lock(mutex_);
    running_ = false;
    finished_ = true;
    dropped.swap(tasks_);
    code = exit_code_;
  }
  return code;
}

// The answer needs the loop to turn again after the handler has replied, so waiting on the future
// from the UI thread blocks forever. If the handler replies and then calls exit(), the queued
// answer is dropped and the future reports a broken promise.
std::future<HeadlessShell::Answer> HeadlessShell::page_invoke(std::string command, std::string args_json) {
  // Shared because std::function requires copyable captures and a promise can only be moved.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  Reply reply([this, promise](bool ok, std::string text) {
    // Answers reach the page on the UI thread, behind the events emitted before them.
    // As the web view does: an answer that is not JSON rejects the call.
    if (ok && !nlohmann::json::accept(text)) {
      ok = false;
      text = std::string(invalid_answer_sentence);
    }
    run_on_ui([promise, ok, text = std::move(text)]() mutable {
      promise->set_value(Answer{ok, std::move(text)});
    });
  });
  run_on_ui([this, command = std::move(command), args_json = std::move(args_json), reply]() mutable {
    gate_.run_or_hold(
        [this, command = std::move(command), args_json = std::move(args_json), reply]() mutable {
          if (call_handler_) call_handler_(std::move(command), std::move(args_json), reply);
        });
  });
  return future;
}

std::future<HeadlessShell::Answer> HeadlessShell::page_open_url(std::string address) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  run_on_ui([this, promise, address = std::move(address)] {
    // The scope is checked before open_url, so a refused address does not appear in opened_urls().
    if (!opener_scope_allows(options_.opener_scope, address)) {
      promise->set_value(Answer{false, std::string(address_refused_sentence)});
      return;
    }
    const auto opened = open_url(address);
    // A successful call has no value to return, so the page receives the JSON text null.
    promise->set_value(opened ? Answer{true, "null"} : Answer{false, opened.error()});
  });
  return future;
}

void HeadlessShell::request_close() {
  run_on_ui([this] {
    if (close_handler_) {
      close_handler_();
    } else {
      exit(0);
    }
  });
}

void HeadlessShell::request_exit() {
  run_on_ui([this] {
    if (exit_request_handler_) {
      exit_request_handler_();
    } else {
      exit(0);
    }
  });
}

void HeadlessShell::deliver_second_instance(std::string cwd, std::vector<std::string> args) {
  run_on_ui([this, cwd = std::move(cwd), args = std::move(args)]() mutable {
    gate_.run_or_hold([this, cwd = std::move(cwd), args = std::move(args)]() mutable {
      if (second_instance_handler_) second_instance_handler_(std::move(cwd), std::move(args));
    });
  });
}

// Affects later create_tray calls; a tray that exists already stays.
void HeadlessShell::set_tray_host(bool available) {
  const std::lock_guard lock(mutex_);
  tray_host_ = available;
}

void HeadlessShell::pick_tray_item(std::string id) {
  run_on_ui([this, id = std::move(id)] {
    bool present = false;
    {
      // Looked up when the task runs, not when the pick was queued, so a tray created in between
      // still receives it. The lock ends before the handler is called.
      const std::lock_guard lock(mutex_);
      present = tray_.has_value();
    }
    if (present && tray_menu_handler_) tray_menu_handler_(id);
  });
}

void HeadlessShell::send_tray_icon_event(TrayIconEvent event) {
  run_on_ui([this, event] {
    bool present = false;
    {
      const std::lock_guard lock(mutex_);
      present = tray_.has_value();
    }
    if (present && tray_icon_handler_) tray_icon_handler_(event);
  });
}

void HeadlessShell::queue_folder_answer(std::optional<std::string> answer) {
  const std::lock_guard lock(mutex_);
  folder_answers_.emplace_back(std::move(answer));
}

void HeadlessShell::queue_folder_failure(std::string sentence) {
  const std::lock_guard lock(mutex_);
  folder_answers_.emplace_back(fail(std::move(sentence)));
}

void HeadlessShell::set_instance_role(InstanceRole role) {
  const std::lock_guard lock(mutex_);
  instance_role_ = role;
}

std::vector<HeadlessShell::Event> HeadlessShell::events() const {
  const std::lock_guard lock(mutex_);
  return events_;
}

void HeadlessShell::set_event_observer(std::function<void(const Event&)> observer) {
  event_observer_ = std::move(observer);
}

HeadlessShell::WindowState HeadlessShell::window() const {
  const std::lock_guard lock(mutex_);
  return window_;
}

std::vector<std::string> HeadlessShell::window_log() const {
  const std::lock_guard lock(mutex_);
  return window_log_;
}

std::optional<TraySettings> HeadlessShell::tray() const {
  const std::lock_guard lock(mutex_);
  return tray_;
}

std::vector<std::string> HeadlessShell::opened_urls() const {
  const std::lock_guard lock(mutex_);
  return opened_urls_;
}

std::vector<std::string> HeadlessShell::revealed_items() const {
  const std::lock_guard lock(mutex_);
  return revealed_items_;
}

std::vector<std::string> HeadlessShell::opened_folders() const {
  const std::lock_guard lock(mutex_);
  return opened_folders_;
}

std::vector<std::string> HeadlessShell::folder_dialog_titles() const {
  const std::lock_guard lock(mutex_);
  return folder_titles_;
}

// Becomes true after on_ready has returned, whereas running() is true from the start of run()
// until its loop ends.
bool HeadlessShell::ready() const {
  const std::lock_guard lock(mutex_);
  return ready_;
}

bool HeadlessShell::running() const {
  const std::lock_guard lock(mutex_);
  return running_;
}

}  // namespace hub::shell
