// The records of the elevated helper's protocol (Begin, Scope, Operation, Plan, Message), their JSON
// forms, their strict readers and the record-level writing and reading over a connected stream. Both
// the Hub's batch client and the helper process speak through this header; the framing is framing.h's.
// Threads: pure functions, any thread; the stream functions on the one thread that owns that end.
// It must never accept a record with a key it does not define, a key given twice, a missing required
// key or a wrong type, never send a line over the limit, and never show a JSON parser's own text.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "elevated/framing.h"
#include "platform/base/result.h"
#include "platform/json/json.h"

namespace hub::elevated {

inline constexpr std::string_view invalid_message_sentence = "Invalid installer message";
inline constexpr std::string_view invalid_utf8_path_sentence = "path contains invalid UTF-8 characters";

// The `state` texts of a Message and who sends them.
namespace states {
inline constexpr std::string_view hello = "hello";        // helper, once connected
inline constexpr std::string_view ready = "ready";        // helper, Begin accepted
inline constexpr std::string_view commit = "commit";      // helper asks to record; Hub answers keep
inline constexpr std::string_view rollback = "rollback";  // Hub: restore the previous state
inline constexpr std::string_view done = "done";          // helper, end of an operation
inline constexpr std::string_view rejected = "rejected";  // helper, operation refused; it then ends
}  // namespace states

// One approved operation of a batch, described by product and flags, never by paths.
struct Scope {
  std::string slug{};
  bool install = false;         // places a new bundle (its plan has a source)
  bool vendor_folder = false;   // the bundle lies in the "Ostrevan" subfolder of the system folder
  bool migrate_legacy = false;  // also removes the product's old copy directly in the system folder
  bool require_absent = false;  // the destination must not exist when the operation starts

  bool operator==(const Scope&) const = default;
};

// The first record the Hub sends: the batch nonce and the approved operations in order.
struct Begin {
  std::string nonce{};
  std::vector<Scope> scopes{};

  bool operator==(const Begin&) const = default;
};

// Relative path with "/" separators -> SHA-256 as 64 hexadecimal digits; kept in byte order.
using Manifest = std::map<std::string, std::string>;

// What one operation does, in full.
struct Plan {
  std::string slug{};
  std::optional<std::filesystem::path> source{};  // the ready bundle to place; none for a removal
  Manifest files{};                               // manifest of `source`; empty for a removal
  bool vendor_folder = false;
  bool migrate_legacy = false;
  bool require_absent = false;

  bool operator==(const Plan&) const = default;
};

// One operation of the batch, sent by the Hub.
struct Operation {
  std::string nonce{};
  Plan plan{};

  bool operator==(const Operation&) const = default;
};

// Every other line, in both directions. `state` is any text; the receiving logic judges it.
struct Message {
  std::string nonce{};
  std::string state{};
  std::optional<std::string> error{};
  std::vector<std::string> warnings{};

  bool operator==(const Message&) const = default;
};

// The time-outs of both ends. The defaults are the protocol's; tests pass short ones.
struct ProtocolTimeouts {
  std::chrono::milliseconds write{30'000};              // every send, both sides
  std::chrono::milliseconds hub_hello{2'000};           // Hub: first line of an accepted connection
  std::chrono::milliseconds hub_reply{300'000};         // Hub: every line after "hello"
  std::chrono::milliseconds helper_nonce{2'000};        // helper: its standard input, nonce line to end
  std::chrono::milliseconds helper_begin{120'000};      // helper: from connecting until the Begin
  std::chrono::milliseconds helper_operation{300'000};  // helper: from an Operation until its "done"
  std::chrono::milliseconds helper_idle{900'000};       // helper: longest wait for the next Operation
  std::chrono::milliseconds helper_batch{7'200'000};    // helper: the whole batch's lifetime
};

// The helper's read time-out for the next Operation once `elapsed` has passed since the batch was
// accepted: the time left of the batch, at most `helper_idle`. None when the batch has expired; a
// batch whose time is exactly used up counts as expired (a zero time-out cannot be set).
std::optional<std::chrono::microseconds> next_operation_timeout(const ProtocolTimeouts& timeouts,
                                                                std::chrono::steady_clock::duration elapsed);

// configure_stream with the given read time-out and the protocol's write time-out; the sentence of the
// first failing step. Both ends call it: the Hub with 2 s then 300 s, the helper with its own phases.
Result<void> configure_helper_stream(int fd, std::chrono::microseconds read_timeout,
                                     const ProtocolTimeouts& timeouts = {});

// JSON values with every key in protocol order. A Plan writes `source` as null when absent and `files`
// as {} when empty; a Message writes `error` as null when absent. A Plan whose source is not valid
// UTF-8 fails with "path contains invalid UTF-8 characters". A Message's texts are display sentences:
// bytes that are not UTF-8 become U+FFFD, so a sentence naming an odd path can still be reported.
json::Value to_json(const Scope& scope);
json::Value to_json(const Begin& begin);
Result<json::Value> to_json(const Plan& plan);
Result<json::Value> to_json(const Operation& operation);
json::Value to_json(const Message& message);

// Strict readers: an unknown key, a missing required key or a wrong type fails with a text naming the
// key. Scope's `require_absent` and Plan's three flags read as false when absent; Plan's `source` and
// Message's `error` read as none when absent or null.
Result<Scope> read_scope(const json::Value& value);
Result<Begin> read_begin(const json::Value& value);
Result<Plan> read_plan(const json::Value& value);
Result<Operation> read_operation(const json::Value& value);
Result<Message> read_message(const json::Value& value);

// One record's line: compact JSON and a line feed. The JSON writer's text when a text is not UTF-8;
// "Installer message too large" when the JSON exceeds max_line_bytes.
Result<std::string> encode_line(const Begin& begin);
Result<std::string> encode_line(const Operation& operation);
Result<std::string> encode_line(const Message& message);

// One received line (without its line feed) as a record. Every failure, whatever the JSON layer or
// the reader said, is "Invalid installer message"; white space around the object (a carriage return
// before the line feed) is allowed, anything else after it is not.
Result<Begin> parse_begin_line(std::string_view line);
Result<Operation> parse_operation_line(std::string_view line);
Result<Message> parse_message_line(std::string_view line);

// Writes one record line on a connected, configured stream: encode_line's sentences (nothing sent),
// then send_all's.
Result<void> write_helper_message(int fd, const Message& message);
Result<void> write_helper_begin(int fd, const Begin& begin);
Result<void> write_helper_operation(int fd, const Operation& operation);

// Reads one line and reads it as the record: read_line's sentences, then "Invalid installer message".
// Neither the nonce nor the state is checked here; callers do.
Result<Message> read_helper_message(int fd);
Result<Begin> read_helper_begin(int fd);
Result<Operation> read_helper_operation(int fd);

}  // namespace hub::elevated
