// The one strict JSON layer: every reader of the Hub's own files and of outside documents parses
// through it. It owns duplicate-key detection, the "only white space after the document" rule, the
// UTF-8 byte-order mark, and typed member reading with range checks. Pure functions; any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace hub::json {

// Objects keep their members in document order, so writers control key order.
using Value = nlohmann::ordered_json;

struct ParseOptions {
  // When set, it decides every repeated key (without it, every repeat fails the parse): called with the
  // member names that lead from the root to the object holding it (array levels leave no name) and the key;
  // true fails the parse, false keeps the last value. For documents whose records refuse only the keys they
  // define.
  std::function<bool(const std::vector<std::string>& path, const std::string& key)> refuses_repeat;
  // When set, the elements of the array that `elements_at` names (the member names from the root, each
  // level an object) are handed to `element` one by one as each is complete, in document order, and not
  // kept: in the result that array is empty. A large list is then never held whole. A failure of
  // `element` stops the parse with its text; elements handed before a later failure of the parse are
  // the caller's to drop.
  std::vector<std::string> elements_at;
  std::function<Result<void>(Value element)> element;
};

// Failures of parse that name no part of the input.
inline constexpr std::string_view repeated_key_text = "a key is given twice in one object";
inline constexpr std::string_view number_overflow_text = "a number is out of range";

// Parses one whole document. A leading UTF-8 byte-order mark is skipped; only spaces, tabs, carriage
// returns and line feeds may follow the value; a key given twice in one object fails with
// repeated_key_text (except where the options keep the last value, in the place of the first). The error
// is a short English text; it never quotes the bytes the reader had read, which in an outside answer may
// be a token or another secret. Each object indexes its keys while it is read, so a repeat is found
// without a search of the members and the time grows with the document's length, repeats or not.
Result<Value> parse(std::string_view text, const ParseOptions& options = {});

// Appends a member to an object whose keys the caller knows not to hold `key` yet, in constant time:
// Value's [] and emplace search the members one by one, which makes an object of n members cost n².
// Returns the member's value.
Value& append_new_member(Value& object, std::string key, Value value);

// A value that stands for JSON text already written (compact form, by dump_compact): dump_compact
// gives that text back as it is. For a large answer whose document tree would cost many times its
// text; nothing but dump_compact reads it.
Value written_text(std::string_view json_text);

// Compact form: no spaces, no line breaks; UTF-8 written as is. Fails only on text that is not
// valid UTF-8, with the writer's own description. A written_text value gives its text unchanged.
Result<std::string> dump_compact(const Value& value);

// Two-space indented form with no trailing line break; `{}` for an empty object.
Result<std::string> dump_pretty(const Value& value);

}  // namespace hub::json
