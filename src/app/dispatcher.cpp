/*
 * Looks up a page command by name, sends its body to the executor its kind asks for and hands the
 * result to the caller's reply. Bodies read their arguments through a checking reader that turns a
 * missing or mistyped value into an error sentence. Rows are added first; queued calls then point
 * into the table, so the dispatcher must outlive them.
 */
#include "app/dispatcher.h"

#include <exception>
#include <memory>
#include <stdexcept>

namespace hub::app {
namespace {

constexpr std::string_view type_text = "a text";
constexpr std::string_view type_optional_text = "a text or null";
constexpr std::string_view type_boolean = "a boolean";
constexpr std::string_view type_text_list = "a list of texts";

// Static because Args keeps a reference: a temporary empty object would be gone before the first
// lookup.
const Json& empty_object() {
  static const Json empty = Json::object();
  return empty;
}

}  // namespace

// Anything but an object reads as an empty one, so lookups stay valid and required keys are
// reported as missing. `object` is not copied and must outlive this reader.
Args::Args(std::string_view command, const Json& object)
    : command_(command), object_(object.is_object() ? object : empty_object()) {}

// With key `id`, command `reveal_cleanup_copy` and type "a text" this gives: Invalid argument `id`
// of command `reveal_cleanup_copy`: expected a text. A reason follows in brackets.
Error Args::invalid(std::string_view key, std::string_view expected, std::string_view reason) const {
  std::string sentence = "Invalid argument `" + std::string(key) + "` of command `" + command_ +
                         "`: expected " + std::string(expected);
  if (!reason.empty()) sentence += " (" + std::string(reason) + ")";
  return fail(std::move(sentence));
}

Result<std::string> Args::text(std::string_view key) const {
  const auto found = object_.find(key);
  if (found == object_.end() || !found->is_string()) return invalid(key, type_text);
  return found->get<std::string>();
}

Result<std::optional<std::string>> Args::optional_text(std::string_view key) const {
  const auto found = object_.find(key);
  if (found == object_.end() || found->is_null()) return std::optional<std::string>();
  if (!found->is_string()) return invalid(key, type_optional_text);
  return std::optional<std::string>(found->get<std::string>());
}

Result<bool> Args::boolean(std::string_view key) const {
  const auto found = object_.find(key);
  if (found == object_.end() || !found->is_boolean()) return invalid(key, type_boolean);
  return found->get<bool>();
}

Result<std::vector<std::string>> Args::text_list(std::string_view key) const {
  const auto found = object_.find(key);
  if (found == object_.end() || !found->is_array()) return invalid(key, type_text_list);
  std::vector<std::string> items;
  items.reserve(found->size());
  for (const auto& item : *found) {
    // One item of another type refuses the whole list; an empty array is accepted.
    if (!item.is_string()) return invalid(key, type_text_list);
    items.push_back(item.get<std::string>());
  }
  return items;
}

Result<Json> Args::raw(std::string_view key, std::string_view expected) const {
  const auto found = object_.find(key);
  if (found == object_.end()) return invalid(key, expected);
  return *found;
}

Result<Json> read_arguments(std::string_view command, std::string_view args_json) {
  if (args_json.empty()) return Json::object();
  auto args = json::parse(args_json);
  if (!args || !args->is_object()) {
    return fail("Invalid arguments of command `" + std::string(command) + "`: expected a JSON object");
  }
  return std::move(*args);
}

std::string unknown_command_sentence(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

// A failure that the body returns passes through untouched; only what it throws is reworded here.
// Without this, an exception would skip the reply.
Result<Json> run_guarded(const CommandBody& body, const Args& args) {
  try {
    return body(args);
  } catch (const std::exception& failure) {
    return fail(std::string("The command failed unexpectedly: ") + failure.what());
  } catch (...) {
    return fail("The command failed unexpectedly.");
  }
}

Dispatcher::Dispatcher(Executors executors) : executors_(std::move(executors)) {}

void Dispatcher::add(Command command) {
  // Copied first, because `command` is moved into the table and the name is still needed as key
  // and for the error text.
  const std::string name = command.name;
  if (!table_.emplace(name, std::move(command)).second) {
    throw std::logic_error("command added twice: " + name);
  }
}

bool Dispatcher::invoke(const std::string& name, Json args, Reply reply) const {
  const auto found = table_.find(name);
  if (found == table_.end()) return false;
  const Command& command = found->second;
  // The call owns its arguments until its body has run, wherever that is.
  auto call = [&command, args = std::move(args), reply]() {
    // The reader refers to the arguments captured in this closure, so it is built when the call
    // runs, not when it is queued.
    const Args reader(command.name, args);
    reply(run_guarded(command.body, reader));
  };
  switch (command.kind) {
    case CommandKind::sync:
      // The closure captured a copy of `reply`, so the original can still answer here. A refused
      // call is never run, so it is not answered twice.
      if (!executors_.command_thread(call)) reply(fail("The Hub is closing."));
      break;
    case CommandKind::async_blocking:
      if (auto sent = executors_.blocking(std::move(call)); !sent) reply(sent.failure());
      break;
    case CommandKind::async_worker:
      if (auto sent = executors_.worker(std::move(call)); !sent) reply(sent.failure());
      break;
  }
  return true;
}

}  // namespace hub::app
