/*
 * Turns records into lines and lines into records through two mirrored chains. Outward, to_json
 * builds a value, encode makes it one bounded line and send_line hands that to the framing layer.
 * Inward, read_line delivers a line, parse_line turns it into JSON and a read_ function builds the
 * record. Failures travel as Results, and an encoding failure stops the chain before the stream is
 * touched. No state is kept between calls, and the nonce passes through uncompared.
 */
#include "elevated/protocol.h"

#include <algorithm>
#include <utility>

#include "platform/base/utf8.h"
#include "platform/json/reader.h"

namespace hub::elevated {
namespace {

using json::ObjectReader;
using json::UnknownKeys;

// The limit is tested before the line feed is added, so JSON of exactly max_line_bytes is accepted
// and its line is one byte longer. JSON escapes line feeds inside strings, so the one added here
// is what ends the record.
template <class Record>
Result<std::string> encode(const Record& record) {
  auto text = json::dump_compact(record);
  if (!text) return text.failure();
  if (text->size() > max_line_bytes) return fail(std::string(message_too_large_sentence));
  std::string line = std::move(text).value();
  line.push_back('\n');
  return line;
}

// The JSON layer skips a byte-order mark for files; on the wire only JSON white space may surround the
// object, and a writer of ours never sends one.
constexpr std::string_view utf8_bom = "\xEF\xBB\xBF";

// The return type is that of `read`, so one template serves Begin, Operation and Message. Errors
// from the parser and the reader are both replaced by the fixed sentence, which keeps their
// wording, and any received text quoted in it, out of what callers see.
template <class Read>
auto parse_line(std::string_view line, Read&& read) -> decltype(read(std::declval<const json::Value&>())) {
  if (line.starts_with(utf8_bom)) return fail(std::string(invalid_message_sentence));
  auto document = json::parse(line);
  if (!document) return fail(std::string(invalid_message_sentence));
  auto record = read(*document);
  if (!record) return fail(std::string(invalid_message_sentence));
  return record;
}

template <class Encoded>
Result<void> send_line(int fd, const Encoded& line) {
  if (!line) return line.failure();
  return send_all(fd, *line);
}

}  // namespace

std::optional<std::chrono::microseconds> next_operation_timeout(const ProtocolTimeouts& timeouts,
                                                                std::chrono::steady_clock::duration elapsed) {
  // The subtraction is done in the clock's own unit and only then cut to microseconds, so a
  // remainder below one microsecond becomes zero and counts as expired.
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeouts.helper_batch) - elapsed);
  if (left.count() <= 0) return std::nullopt;
  // With the defaults, 1,000 s elapsed leaves 6,200 s, so the idle limit of 900 s applies; 6,600 s
  // elapsed leaves 600 s, and that is returned.
  return std::min<std::chrono::microseconds>(left, timeouts.helper_idle);
}

Result<void> configure_helper_stream(int fd, std::chrono::microseconds read_timeout,
                                     const ProtocolTimeouts& timeouts) {
  return configure_stream(fd, read_timeout, timeouts.write);
}

json::Value to_json(const Scope& scope) {
  json::Value value = json::Value::object();
  value["slug"] = scope.slug;
  value["install"] = scope.install;
  value["vendor_folder"] = scope.vendor_folder;
  value["migrate_legacy"] = scope.migrate_legacy;
  value["require_absent"] = scope.require_absent;
  return value;
}

json::Value to_json(const Begin& begin) {
  json::Value value = json::Value::object();
  value["nonce"] = begin.nonce;
  value["scopes"] = json::Value::array();
  for (const auto& scope : begin.scopes) value["scopes"].push_back(to_json(scope));
  return value;
}

Result<json::Value> to_json(const Plan& plan) {
  json::Value value = json::Value::object();
  value["slug"] = plan.slug;
  if (plan.source) {
    // A path is refused rather than repaired, because replaced bytes would name a different file.
    if (!is_valid_utf8(plan.source->native())) return fail(std::string(invalid_utf8_path_sentence));
    value["source"] = plan.source->native();
  } else {
    value["source"] = nullptr;
  }
  // `files` refers into `value`, so it is filled before the next key is added to `value`.
  json::Value& files = value["files"] = json::Value::object();
  // The plan's keys are unique: each is appended without a search of those before it.
  for (const auto& [key, digest] : plan.files) json::append_new_member(files, key, digest);
  value["vendor_folder"] = plan.vendor_folder;
  value["migrate_legacy"] = plan.migrate_legacy;
  value["require_absent"] = plan.require_absent;
  return value;
}

Result<json::Value> to_json(const Operation& operation) {
  auto plan = to_json(operation.plan);
  if (!plan) return plan.failure();
  json::Value value = json::Value::object();
  value["nonce"] = operation.nonce;
  value["plan"] = std::move(plan).value();
  return value;
}

// Only the error and the warnings are repaired. The nonce and state go in unchanged, so invalid
// UTF-8 in either still makes encode fail.
json::Value to_json(const Message& message) {
  json::Value value = json::Value::object();
  value["nonce"] = message.nonce;
  value["state"] = message.state;
  if (message.error) {
    value["error"] = replace_invalid_utf8(*message.error);
  } else {
    value["error"] = nullptr;
  }
  value["warnings"] = json::Value::array();
  for (const auto& warning : message.warnings) value["warnings"].push_back(replace_invalid_utf8(warning));
  return value;
}

// The accessors return plain values even when a key is bad; finish() gives the verdict. Every
// reader here follows this order, and a record must not be used before finish() has succeeded.
Result<Scope> read_scope(const json::Value& value) {
  ObjectReader in(value, UnknownKeys::refuse);
  Scope scope{
      .slug = in.text("slug"),
      .install = in.boolean("install"),
      .vendor_folder = in.boolean("vendor_folder"),
      .migrate_legacy = in.boolean("migrate_legacy"),
      .require_absent = in.boolean_or("require_absent", false),
  };
  if (auto done = in.finish(); !done) return done.failure();
  return scope;
}

Result<Begin> read_begin(const json::Value& value) {
  ObjectReader in(value, UnknownKeys::refuse);
  // Elements go through read_scope, so unknown keys are refused inside each scope as well.
  Begin begin{.nonce = in.text("nonce"), .scopes = in.list("scopes", read_scope)};
  if (auto done = in.finish(); !done) return done.failure();
  return begin;
}

Result<Plan> read_plan(const json::Value& value) {
  ObjectReader in(value, UnknownKeys::refuse);
  Plan plan;
  plan.slug = in.text("slug");
  if (auto source = in.optional_text("source")) plan.source = std::filesystem::path(std::move(*source));
  plan.files = in.text_map("files");
  // Unlike here, read_scope requires vendor_folder and migrate_legacy to be present.
  plan.vendor_folder = in.boolean_or("vendor_folder", false);
  plan.migrate_legacy = in.boolean_or("migrate_legacy", false);
  plan.require_absent = in.boolean_or("require_absent", false);
  if (auto done = in.finish(); !done) return done.failure();
  return plan;
}

Result<Operation> read_operation(const json::Value& value) {
  ObjectReader in(value, UnknownKeys::refuse);
  Operation operation{.nonce = in.text("nonce"), .plan = in.record("plan", read_plan)};
  if (auto done = in.finish(); !done) return done.failure();
  return operation;
}

Result<Message> read_message(const json::Value& value) {
  ObjectReader in(value, UnknownKeys::refuse);
  Message message{
      .nonce = in.text("nonce"),
      .state = in.text("state"),
      .error = in.optional_text("error"),
      .warnings = in.text_list("warnings"),
  };
  if (auto done = in.finish(); !done) return done.failure();
  return message;
}

Result<std::string> encode_line(const Begin& begin) { return encode(to_json(begin)); }

// Unlike the other two records, an Operation can fail before encoding, through its plan's source
// path.
Result<std::string> encode_line(const Operation& operation) {
  auto value = to_json(operation);
  if (!value) return value.failure();
  return encode(*value);
}

Result<std::string> encode_line(const Message& message) { return encode(to_json(message)); }

Result<Begin> parse_begin_line(std::string_view line) { return parse_line(line, read_begin); }
Result<Operation> parse_operation_line(std::string_view line) { return parse_line(line, read_operation); }
Result<Message> parse_message_line(std::string_view line) { return parse_line(line, read_message); }

Result<void> write_helper_message(int fd, const Message& message) {
  return send_line(fd, encode_line(message));
}
Result<void> write_helper_begin(int fd, const Begin& begin) { return send_line(fd, encode_line(begin)); }
Result<void> write_helper_operation(int fd, const Operation& operation) {
  return send_line(fd, encode_line(operation));
}

// A failure of read_line is passed on in its own words, so a caller can tell a stream problem from
// a line that arrived but was malformed. The two readers below do the same.
Result<Message> read_helper_message(int fd) {
  auto line = read_line(fd);
  if (!line) return line.failure();
  return parse_message_line(*line);
}

Result<Begin> read_helper_begin(int fd) {
  auto line = read_line(fd);
  if (!line) return line.failure();
  return parse_begin_line(*line);
}

Result<Operation> read_helper_operation(int fd) {
  auto line = read_line(fd);
  if (!line) return line.failure();
  return parse_operation_line(*line);
}

}  // namespace hub::elevated
