// Shared fixtures of the engine's queue, runner, worker and location tests: a temp machine (Wine
// prefix, application-data folder, plugin folders) with the environment pointed at it for the test's
// lifetime, a recorder of emitted events, and the locks the commands take. Test code only.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/events.h"
#include "core/interlocks.h"
#include "core/store.h"
#include "engine/job_runner.h"
#include "platform/json/json.h"
#include "support/https_server.h"
#include "support/temp_dir.h"

namespace hub::test {

// Sets (or unsets, with none) environment variables and puts the old values back at the end.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = ::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// One recorded event.
struct Event {
  std::string name;
  json::Value payload;
};

// Records every event from any thread.
class EventLog {
 public:
  EventSink sink() {
    return [this](std::string_view name, const json::Value& payload) {
      {
        std::lock_guard lock(mutex_);
        events_.push_back(Event{std::string(name), payload});
      }
      changed_.notify_all();
    };
  }
  // Waits until `done` holds for the events so far; false when it still does not after a minute (a
  // hung worker fails the test instead of hanging it).
  bool wait_until(const std::function<bool(const std::vector<Event>&)>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return done(events_); });
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Event> named(std::string_view name) const {
    std::vector<Event> out;
    for (auto& event : events()) {
      if (event.name == name) out.push_back(event);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

// Marks a poisonable lock poisoned, as a holder that failed would.
template <class Lock>
void poison(Lock& lock) {
  try {
    auto guard = lock.take();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

// A temp machine: WINEPREFIX (so the machine-wide VST3 folder is <root>/wine/drive_c/Program
// Files/Common Files/VST3), a per-user folder through LOCALAPPDATA, the application-data folder and a
// custom plugin folder that tests may select.
class Machine {
 public:
  Machine() {
    env_.set("WINEPREFIX", (root_ / "wine").string());
    env_.set("LOCALAPPDATA", (root_ / "local").string());
    env_.set("CommonProgramW6432", std::nullopt);
    env_.set("CommonProgramFiles", std::nullopt);
    std::filesystem::create_directories(root_ / "app");
    std::filesystem::create_directories(temp_folder());
  }

  const std::filesystem::path& root() const { return root_.path(); }
  AppData app() const { return AppData(root_ / "app"); }
  std::filesystem::path queue_file() const { return root_ / "app" / "install-queue.json"; }
  std::filesystem::path custom_folder() const { return root_ / "plugins"; }
  std::filesystem::path user_folder() const { return root_ / "local" / "Programs" / "Common" / "VST3"; }
  std::filesystem::path system_folder() const {
    return root_ / "wine" / "drive_c" / "Program Files" / "Common Files" / "VST3";
  }
  std::filesystem::path temp_folder() const { return root_ / "tmp"; }
  ScopedEnv& env() { return env_; }

  // Makes `folder` the custom install folder (the vst3_dir setting).
  void select_folder(const std::filesystem::path& folder) const {
    auto settings = load_settings(app());
    settings["vst3_dir"] = folder.string();
    if (auto saved = save_settings(app(), settings); !saved)
      throw std::runtime_error("cannot save settings: " + saved.error());
  }
  void select_custom_folder() const { select_folder(custom_folder()); }

 private:
  TempDir root_;
  ScopedEnv env_;
};

// The job runner's settings against `site` as the maker's site, with download folders in the machine's
// temp folder and each request (catalog, connection, download) given at most `timeout`.
inline engine::RunnerConfig site_runner_config(const HttpsServer& site, const Machine& machine,
                                               std::chrono::milliseconds timeout) {
  engine::RunnerConfig config;
  config.origin = site.base_url();
  config.extra_ca_file = site.ca_file();
  config.temp_folder = machine.temp_folder();
  config.request_timeout = timeout;
  config.connect_timeout = timeout;
  config.catalog_timeout = timeout;
  return config;
}

}  // namespace hub::test
