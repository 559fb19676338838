#include "engine/queue_records.h"

#include <unordered_set>
#include <utility>

namespace hub::engine {
namespace {

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

// The request's members in their order, into `out` (a request object or the job that flattens it).
void put_request(json::Value& out, const Request& request) {
  out["slug"] = request.slug;
  out["name"] = request.name;
  out["action"] = action_text(request.action);
  out["formats"] = request.formats;
  out["version"] = optional_text(request.version);
  // A stable request carries no beta keys at all, not even as null.
  if (request.beta_release) out["beta_release"] = *request.beta_release;
  if (request.beta_sha256) out["beta_sha256"] = *request.beta_sha256;
}

// The request's seven keys, read through the reader of the object that holds them. For a job that
// is the job's own reader: the job's keys are then simply other keys to this part.
Request take_request(json::ObjectReader& in) {
  return Request{
      .slug = in.text("slug"),
      .name = in.text("name"),
      .action = in.choice("action", action_names),
      .formats = in.text_list_or("formats", {}),
      .version = in.optional_text("version"),
      .beta_release = in.optional_text("beta_release"),
      .beta_sha256 = in.optional_text("beta_sha256"),
  };
}

template <class T>
Result<T> finished(const json::ObjectReader& in, T record) {
  if (auto done = in.finish(); !done) return done.failure();
  return record;
}

}  // namespace

std::string_view action_text(Action action) { return action_names.at(static_cast<std::size_t>(action)).text; }

std::string_view status_text(Status status) { return status_names.at(static_cast<std::size_t>(status)).text; }

json::Value to_json(const Request& request) {
  json::Value out = json::Value::object();
  put_request(out, request);
  return out;
}

json::Value to_json(const Job& job) {
  json::Value out = json::Value::object();
  out["id"] = job.id;
  put_request(out, job.request);
  out["destination"] = job.destination;
  out["status"] = status_text(job.status);
  out["phase"] = job.phase;
  out["pct"] = job.pct;
  out["detail"] = optional_text(job.detail);
  return out;
}

json::Value to_json(const Snapshot& snapshot) {
  json::Value jobs = json::Value::array();
  for (const auto& job : snapshot.jobs) jobs.push_back(to_json(job));
  json::Value out = json::Value::object();
  out["revision"] = snapshot.revision;
  out["jobs"] = std::move(jobs);
  out["notice"] = optional_text(snapshot.notice);
  return out;
}

json::Value to_json(const Progress& progress) {
  json::Value out = json::Value::object();
  out["slug"] = progress.slug;
  out["phase"] = progress.phase;
  out["pct"] = progress.pct;
  return out;
}

Result<std::string> write_json(const Snapshot& snapshot) { return json::dump_compact(to_json(snapshot)); }
Result<std::string> write_json(const Job& job) { return json::dump_compact(to_json(job)); }
Result<std::string> write_json(const Progress& progress) { return json::dump_compact(to_json(progress)); }

Result<Request> read_request(const json::Value& value) {
  json::ObjectReader in(value);
  Request request = take_request(in);
  return finished(in, std::move(request));
}

Result<Job> read_job(const json::Value& value) {
  json::ObjectReader in(value);
  Job job{
      .id = in.text("id"),
      .request = take_request(in),
      .destination = in.text("destination"),
      .status = in.choice("status", status_names),
      .phase = in.text("phase"),
      .pct = in.integer<std::uint8_t>("pct"),
      .detail = in.optional_text("detail"),
  };
  return finished(in, std::move(job));
}

Result<Snapshot> read_snapshot(const json::Value& value) {
  json::ObjectReader in(value);
  Snapshot snapshot{
      .revision = in.integer_or<std::uint64_t>("revision", 0),
      .jobs = in.list("jobs", read_job),
      .notice = in.optional_text("notice"),
  };
  auto read = finished(in, std::move(snapshot));
  if (!read) return read;
  // NOTE: the queue finds a job by its id (retry, finishing the running job); the Hub never writes an
  // id twice, and with two jobs of one id the second could never be finished.
  std::unordered_set<std::string_view> ids;
  for (const Job& job : read->jobs) {
    if (!ids.insert(job.id).second) return fail("two jobs have the id `" + job.id + "`");
  }
  return read;
}

Result<std::vector<Request>> read_requests(const json::Value& value) {
  return json::read_array(value, read_request);
}

Result<Snapshot> parse_snapshot(std::string_view bytes) {
  auto document = json::parse(bytes);
  if (!document) return document.failure();
  return read_snapshot(*document);
}

}  // namespace hub::engine
