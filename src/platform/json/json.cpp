#include "platform/json/json.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace hub::json {
namespace {

constexpr std::string_view utf8_bom = "\xEF\xBB\xBF";
// Deeper documents are refused before they can exhaust the stack of a later recursive walk.
constexpr std::size_t max_depth = 512;
// nlohmann's id of a number too large for a double ("number overflow parsing '…'").
constexpr int number_overflow_id = 406;
// The binary subtype that marks a written_text value; the parser never makes binary values.
constexpr std::uint64_t written_text_subtype = 0x4A534F4E;  // "JSON"

// The members of an object in document order, for access by place.
Value::object_t::Container& members_of(Value& object) {
  return static_cast<Value::object_t::Container&>(object.get_ref<Value::object_t&>());
}

// Builds the document through nlohmann's SAX interface, so that a key given twice is seen: the DOM
// parser would silently keep the last value.
class StrictBuilder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  explicit StrictBuilder(const ParseOptions& options) : options_(options) {}

  bool null() { return put(Value(nullptr)) != nullptr; }
  bool boolean(bool value) { return put(Value(value)) != nullptr; }
  bool number_integer(number_integer_t value) { return put(Value(value)) != nullptr; }
  bool number_unsigned(number_unsigned_t value) { return put(Value(value)) != nullptr; }
  bool number_float(number_float_t value, const string_t& /*text*/) { return put(Value(value)) != nullptr; }
  bool string(string_t& value) { return put(Value(std::move(value))) != nullptr; }
  bool binary(binary_t& /*value*/) { return refuse("binary values are not JSON"); }

  bool start_object(std::size_t /*size*/) { return open(Value::object()); }
  bool key(string_t& name) {
    Frame& frame = frames_.back();
    // Every new key is appended, so its place is the count of the keys before it.
    const auto [found, added] = frame.places.try_emplace(name, frame.places.size());
    frame.repeat_at = added ? std::nullopt : std::optional(found->second);
    if (frame.repeat_at && refuses_repeat(name)) return refuse(std::string(repeated_key_text));
    frame.pending_key = std::move(name);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t /*size*/) { return open(Value::array()); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& failure) {
    // nlohmann's overflow text quotes the number it read.
    if (error_.empty())
      error_ =
          failure.id == number_overflow_id ? std::string(number_overflow_text) : readable(failure.what());
    return false;
  }

  const std::string& error() const { return error_; }
  Value take() { return std::move(root_); }

 private:
  struct Frame {
    Value* container;
    // An object's keys and their places among its members: a repeat finds its member at once, where a
    // search of the members would make n repeats in an object of n keys cost n².
    std::map<std::string, std::size_t, std::less<>> places;
    std::string pending_key;
    std::optional<std::size_t> repeat_at;  // the place of pending_key when it was seen before
    bool named = false;                    // the container is a member's value: its name is on path_
    bool streams = false;                  // the array whose elements go to options_.element
  };

  bool refuses_repeat(const std::string& name) const {
    return !options_.refuses_repeat || options_.refuses_repeat(path_, name);
  }

  // Places a value in the current container (or as the root) and returns where it now lives.
  Value* put(Value value) {
    if (frames_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& frame = frames_.back();
    if (frame.container->is_array()) {
      // A plain element of a handed-over array goes at once; a container goes once it is closed.
      if (frame.streams && !value.is_structured()) return hand(std::move(value)) ? &handed_ : nullptr;
      frame.container->push_back(std::move(value));
      return &frame.container->back();
    }
    // A repeated key only gets here where the last value wins, in the place of the first; every other
    // key is new to its object.
    if (frame.repeat_at) {
      Value& slot = members_of(*frame.container)[*frame.repeat_at].second;
      slot = std::move(value);
      return &slot;
    }
    return &append_new_member(*frame.container, frame.pending_key, std::move(value));
  }

  bool open(Value container) {
    if (frames_.size() >= max_depth) return refuse("the document is nested too deeply");
    // Only a caller that decides repeats by place, or takes the elements of a named array, needs the
    // names; others skip the copies.
    const bool named = (options_.refuses_repeat || options_.element) && !frames_.empty() &&
                       frames_.back().container->is_object();
    if (named) path_.push_back(frames_.back().pending_key);
    // Every level above it an object: then each level put one name on the path.
    const bool streams = options_.element && container.is_array() &&
                         frames_.size() == options_.elements_at.size() && path_ == options_.elements_at;
    Value* placed = put(std::move(container));
    if (placed == nullptr) return false;
    frames_.push_back(Frame{placed, {}, {}, std::nullopt, named, streams});
    return true;
  }

  bool close() {
    if (frames_.back().named) path_.pop_back();
    frames_.pop_back();
    if (frames_.empty() || !frames_.back().streams) return true;
    auto& elements = frames_.back().container->get_ref<Value::array_t&>();
    Value element = std::move(elements.back());
    elements.pop_back();
    return hand(std::move(element));
  }

  bool hand(Value element) {
    auto handed = options_.element(std::move(element));
    return handed.ok() || refuse(handed.error());
  }

  bool refuse(std::string reason) {
    error_ = std::move(reason);
    return false;
  }

  // nlohmann's texts start with "[json.exception.parse_error.101] "; the rest reads well alone. A lexer
  // failure ends with "; last read: '…'", the bytes it had read, which in an outside answer may be a
  // token or another secret: the description stops before it.
  static std::string readable(std::string_view what) {
    if (const auto end = what.find("] ");
        what.starts_with("[json.exception.") && end != std::string_view::npos) {
      what.remove_prefix(end + 2);
    }
    return std::string(what.substr(0, what.find("; last read")));
  }

  const ParseOptions& options_;
  Value root_;
  Value handed_;  // where put() points for a plain element handed over at once
  std::vector<Frame> frames_;
  std::vector<std::string> path_;  // the member names from the root to the innermost open container
  std::string error_;
};

}  // namespace

Result<Value> parse(std::string_view text, const ParseOptions& options) {
  if (text.starts_with(utf8_bom)) text.remove_prefix(utf8_bom.size());
  // nlohmann's lexer takes a raw NUL for the end of input, which would accept a file whose tail a
  // crash filled with zeros; a NUL is never valid JSON outside a string either.
  if (text.find('\0') != std::string_view::npos) return fail("invalid JSON: a NUL byte");
  StrictBuilder builder(options);
  bool accepted = false;
  try {
    // strict = true: nothing but white space may follow the value.
    accepted = Value::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, true, false);
  } catch (const nlohmann::json::exception& failure) {
    return fail(failure.what());
  }
  if (!accepted) return fail(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  return builder.take();
}

Value& append_new_member(Value& object, std::string key, Value value) {
  return members_of(object).emplace_back(std::move(key), std::move(value)).second;
}

Value written_text(std::string_view json_text) {
  return Value::binary(Value::binary_t::container_type(json_text.begin(), json_text.end()),
                       written_text_subtype);
}

Result<std::string> dump_compact(const Value& value) {
  if (value.is_binary() && value.get_binary().has_subtype() &&
      value.get_binary().subtype() == written_text_subtype) {
    const auto& bytes = value.get_binary();
    return std::string(bytes.begin(), bytes.end());
  }
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& failure) {
    return fail(failure.what());
  }
}

Result<std::string> dump_pretty(const Value& value) {
  try {
    return value.dump(2);
  } catch (const nlohmann::json::exception& failure) {
    return fail(failure.what());
  }
}

}  // namespace hub::json
