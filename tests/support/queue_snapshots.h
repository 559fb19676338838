// The `install-queue` snapshots as the tests read them. The command that changed the queue and the
// worker each send their snapshot on their own thread once the queue's lock is released, so one may
// arrive after a newer one; like the page, a test takes the current state from the highest revision and
// reads a job's steps in the order of the revisions. Test code only; header-only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/json/json.h"

namespace hub::test {

inline std::int64_t revision_of(const json::Value& snapshot) {
  return snapshot.value("revision", std::int64_t{-1});
}

// The snapshots in the order of their revisions (equal revisions keep the order they came in).
inline std::vector<json::Value> by_revision(std::vector<json::Value> snapshots) {
  std::stable_sort(snapshots.begin(), snapshots.end(), [](const json::Value& a, const json::Value& b) {
    return revision_of(a) < revision_of(b);
  });
  return snapshots;
}

// The snapshot of the highest revision; null when there is none.
inline json::Value newest_snapshot(const std::vector<json::Value>& snapshots) {
  const auto newest = std::max_element(
      snapshots.begin(), snapshots.end(),
      [](const json::Value& a, const json::Value& b) { return revision_of(a) < revision_of(b); });
  return newest == snapshots.end() ? json::Value() : *newest;
}

// The job `id` as `snapshot` shows it; null when the snapshot does not hold it.
inline json::Value job_in(const json::Value& snapshot, std::string_view id) {
  if (!snapshot.is_object() || !snapshot.contains("jobs")) return json::Value();
  for (const auto& job : snapshot["jobs"]) {
    if (job.value("id", std::string()) == id) return job;
  }
  return json::Value();
}

// The job `id` as each snapshot that holds it shows it, in the order of the revisions.
inline std::vector<json::Value> job_history(const std::vector<json::Value>& snapshots, std::string_view id) {
  std::vector<json::Value> states;
  for (const auto& snapshot : by_revision(snapshots)) {
    json::Value job = job_in(snapshot, id);
    if (!job.is_null()) states.push_back(std::move(job));
  }
  return states;
}

// Whether the newest snapshot shows job `id` with `status`.
inline bool newest_shows(const std::vector<json::Value>& snapshots, std::string_view id,
                         std::string_view status) {
  const json::Value job = job_in(newest_snapshot(snapshots), id);
  return !job.is_null() && job.value("status", std::string()) == status;
}

}  // namespace hub::test
