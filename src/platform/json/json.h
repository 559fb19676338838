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

// Compact form: no spaces, no line breaks; UTF-8 written as is. Fails only on text that is not
// valid UTF-8, with the writer's own description.
Result<std::string> dump_compact(const Value& value);

// Two-space indented form with no trailing line break; `{}` for an empty object.
Result<std::string> dump_pretty(const Value& value);

}  // namespace hub::json
