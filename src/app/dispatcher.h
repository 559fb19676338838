// The command dispatcher: the one table that binds the page's command names to the native bodies,
// with the argument glue. Synchronous commands run on the command thread, asynchronous ones on the async
// runtime; every call is answered exactly once, with the JSON result or the body's sentence. This is the
// boundary of the page surface: stray exceptions of a body become an answer here and nowhere else.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/json/json.h"

namespace hub::app {

using Json = json::Value;

// Answers one page call; may be called from any thread, exactly once.
using Reply = std::function<void(Result<Json>)>;

// The arguments object of one call, read by key (camelCase, exact case). Errors name the key, the command
// and the expected type, and never echo the value, which may be a password.
class Args {
 public:
  Args(std::string_view command, const Json& object);

  Result<std::string> text(std::string_view key) const;
  // A missing key or null reads as none.
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::vector<std::string>> text_list(std::string_view key) const;
  // A value read by a record reader; its reason is appended to the sentence after the expected type.
  Result<Json> raw(std::string_view key, std::string_view expected) const;
  // The sentence for a value that the caller's own reader refused.
  Error invalid(std::string_view key, std::string_view expected, std::string_view reason = {}) const;

 private:
  std::string command_;
  const Json& object_;
};

enum class CommandKind {
  sync,            // on the command thread
  async_blocking,  // a task that hands its body to the blocking pool
  async_worker,    // a task on the runtime's worker threads (the Hub update)
};

using CommandBody = std::function<Result<Json>(const Args&)>;

struct Command {
  std::string name;
  CommandKind kind;
  CommandBody body;
};

// Where the dispatcher sends work; the assembly wires the command thread and the async runtime. The
// runtime's two answer the sentence of work that no thread will run, which then answers the call.
struct Executors {
  std::function<bool(std::function<void()>)> command_thread;
  std::function<Result<void>(std::function<void()>)> blocking;
  std::function<Result<void>(std::function<void()>)> worker;
};

class Dispatcher {
 public:
  explicit Dispatcher(Executors executors);

  // Adds a row; a name added twice is a programming error.
  void add(Command command);
  // Dispatches one call. Returns false for a name that is no command (exact, case-sensitive), without
  // answering: the shell then answers with unknown_command_sentence.
  bool invoke(const std::string& name, Json args, Reply reply) const;
  bool has(const std::string& name) const { return table_.contains(name); }

 private:
  Executors executors_;
  std::map<std::string, Command, std::less<>> table_;
};

// The arguments object of one call from its JSON text (empty text: no arguments). Anything that is not
// one JSON object is refused with "Invalid arguments of command `{command}`: expected a JSON object",
// which quotes none of the text: a malformed body may hold a password.
Result<Json> read_arguments(std::string_view command, std::string_view args_json);

// "Command {} not found" for a name that no row holds.
std::string unknown_command_sentence(std::string_view name);

// Runs a body and turns any stray exception into the shell's own sentence for a failed task.
Result<Json> run_guarded(const CommandBody& body, const Args& args);

}  // namespace hub::app
