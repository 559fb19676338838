// The records of the install queue and their JSON forms: `Request` (what the page asks for), `Job`
// (a queued, running or finished operation), `Snapshot` (the whole queue: the content of
// install-queue.json, the result of the queue commands and the payload of `install-queue`) and
// `Progress` (the payload of `progress`). Writers fix the key order and what an absent value becomes;
// readers go through the strict JSON layer (duplicate keys and trailing content refused, unknown keys
// ignored). Pure values and functions; any thread. The queue's behaviour lives with the queue.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/json/json.h"
#include "platform/json/reader.h"

namespace hub::engine {

// What a request does; JSON carries the lower-case text alone.
enum class Action : std::uint8_t { install, update, repair, uninstall };

// Where a job stands. Active: queued or running; finished: the other three.
enum class Status : std::uint8_t { queued, running, succeeded, failed, cancelled };

inline constexpr std::array<json::Named<Action>, 4> action_names{{
    {Action::install, "install"},
    {Action::update, "update"},
    {Action::repair, "repair"},
    {Action::uninstall, "uninstall"},
}};

inline constexpr std::array<json::Named<Status>, 5> status_names{{
    {Status::queued, "queued"},
    {Status::running, "running"},
    {Status::succeeded, "succeeded"},
    {Status::failed, "failed"},
    {Status::cancelled, "cancelled"},
}};

std::string_view action_text(Action action);
std::string_view status_text(Status status);

inline bool is_active(Status status) { return status == Status::queued || status == Status::running; }
inline bool is_finished(Status status) { return !is_active(status); }

// Members carry `{}` so that designated initializers may leave any of them out without a warning.
struct Request {
  std::string slug{};
  std::string name{};
  Action action = Action::install;
  std::vector<std::string> formats{};
  std::optional<std::string> version{};       // the version the page showed; none for an uninstall
  std::optional<std::string> beta_release{};  // present exactly for a beta build
  std::optional<std::string> beta_sha256{};   // the beta archive that the page chose

  bool operator==(const Request&) const = default;
};

struct Job {
  std::string id{};
  Request request{};  // flattened into the job's JSON object, without a `request` key
  std::string destination{};
  Status status = Status::queued;
  std::string phase{};
  std::uint8_t pct = 0;
  std::optional<std::string> detail{};

  bool operator==(const Job&) const = default;
};

struct Snapshot {
  std::uint64_t revision = 0;
  std::vector<Job> jobs{};  // enqueue order, oldest first
  std::optional<std::string> notice{};

  bool operator==(const Snapshot&) const = default;
};

struct Progress {
  std::string slug{};
  std::string phase{};
  std::uint8_t pct = 0;

  bool operator==(const Progress&) const = default;
};

// JSON values with the keys in writing order. A request and a job write `version` as null when
// absent and leave `beta_release` and `beta_sha256` out; a job writes `detail` and a snapshot
// `notice` as null.
json::Value to_json(const Request& request);
json::Value to_json(const Job& job);
json::Value to_json(const Snapshot& snapshot);
json::Value to_json(const Progress& progress);

// The compact JSON text (no spaces, no line breaks, no trailing newline). Fails only when a text is
// not valid UTF-8, with the writer's description.
Result<std::string> write_json(const Snapshot& snapshot);
Result<std::string> write_json(const Job& job);
Result<std::string> write_json(const Progress& progress);

// Readers. Keys match exactly; unknown keys are ignored; a required key that is missing, a value of
// the wrong type, a `pct` outside 0..255, an unknown action or status text (case counts) fail the
// read with a text that names the key. One bad job fails the whole snapshot, and so do two jobs with
// one id.
Result<Request> read_request(const json::Value& value);
Result<Job> read_job(const json::Value& value);
Result<Snapshot> read_snapshot(const json::Value& value);

// The `requests` argument of enqueue_install_jobs: an array of Request objects; one bad request
// fails the whole list.
Result<std::vector<Request>> read_requests(const json::Value& value);

// The bytes of install-queue.json: exactly one Snapshot document (a UTF-8 byte-order mark before and
// white space after it allowed; a key given twice anywhere refused).
Result<Snapshot> parse_snapshot(std::string_view bytes);

}  // namespace hub::engine
