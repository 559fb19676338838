// The bridge's server-sent events, read on a thread of their own until the reader is destroyed: the
// whole-program tests see every `install-queue` snapshot (each progress step of a job) as it came.
// Test code only; header-only (links cpp-httplib).
#pragma once

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/json.h"
#include "support/queue_snapshots.h"

namespace hub::test {

class EventStream {
 public:
  explicit EventStream(int port) : client_("127.0.0.1", port) {
    reader_ = std::thread([this] {
      client_.set_read_timeout(60, 0);
      client_.Get("/events", [this](const char* data, std::size_t size) {
        std::lock_guard lock(mutex_);
        open_ = true;
        buffer_.append(data, size);
        std::size_t end;
        while ((end = buffer_.find("\n\n")) != std::string::npos) {
          const std::string frame = buffer_.substr(0, end);
          buffer_.erase(0, end + 2);
          if (frame.rfind("data: ", 0) == 0) {
            auto event = json::parse(frame.substr(6));
            if (event) events_.push_back(*event);
          }
        }
        changed_.notify_all();
        return !stopping_;
      });
    });
  }
  ~EventStream() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    client_.stop();
    reader_.join();
  }
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // Waits until the first bytes came (an event or the bridge's keep-alive comment, which it sends within
  // a second): from then on no event is missed. False when none came within a minute.
  bool wait_until_open() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return open_; });
  }

  // Every event seen so far.
  std::vector<json::Value> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // The `install-queue` snapshots seen so far, in the order they came.
  std::vector<json::Value> queue_snapshots() {
    std::lock_guard lock(mutex_);
    return snapshots_in(events_);
  }

  // Waits (at most a minute) until the newest snapshot shows job `id` with `status` and the snapshot of
  // revision `answered` has come: the one that the command which queued the job answered with, and
  // sent on its own thread. From then on every phase of the job is in: the worker sends its snapshots
  // in order. False when that did not happen within the minute.
  bool wait_for_job(const std::string& id, const std::string& status, std::int64_t answered) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] {
      const auto snapshots = snapshots_in(events_);
      return newest_shows(snapshots, id, status) &&
             std::any_of(snapshots.begin(), snapshots.end(),
                         [&](const json::Value& snapshot) { return revision_of(snapshot) == answered; });
    });
  }

  // The phases that the snapshots showed for the job `id`, each once, in the order of the revisions.
  std::vector<std::string> phases_of(const std::string& id) {
    std::vector<std::string> phases;
    for (const auto& job : job_history(queue_snapshots(), id)) {
      const std::string phase = job["phase"];
      if (phases.empty() || phases.back() != phase) phases.push_back(phase);
    }
    return phases;
  }

 private:
  static std::vector<json::Value> snapshots_in(const std::vector<json::Value>& events) {
    std::vector<json::Value> snapshots;
    for (const auto& event : events) {
      if (event["event"] == "install-queue") snapshots.push_back(event["payload"]);
    }
    return snapshots;
  }

  httplib::Client client_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string buffer_;
  std::vector<json::Value> events_;
  bool stopping_ = false;
  bool open_ = false;
};

}  // namespace hub::test
