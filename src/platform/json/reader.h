// Typed reading of JSON objects: every record reader of the Hub (queue records, catalog, helper
// protocol, beta plans, update feed) reads its members through ObjectReader. It owns the key rules
// (exact, case-sensitive match; unknown keys ignored or refused), the type and range checks and the
// texts of their failures, which always name the key. Pure; any thread; never throws for bad input.
//
// A reader collects the first failure and keeps going with default values, so a record reads as one
// straight block and is checked once at the end:
//
//   json::ObjectReader in(value);
//   Request request{.slug = in.text("slug"), .formats = in.text_list_or("formats", {}), ...};
//   if (auto done = in.finish(); !done) return done.failure();
//
// Values read after a failure are defaults and must not be used; finish() reports the failure.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/base/result.h"
#include "platform/json/json.h"

namespace hub::json {

// What a reader does with a key that its record does not define.
enum class UnknownKeys {
  ignore,  // skipped with its value, whatever it holds (the default of the Hub's records)
  refuse,  // the read fails with "unknown key `name`" (the helper protocol)
};

// One accepted text of an enumeration, e.g. {Action::install, "install"}.
template <class E>
struct Named {
  E value;
  std::string_view text;
};

// An integer type that JSON integers are read into (bool is not one).
template <class T>
concept JsonInteger = std::integral<T> && !std::same_as<T, bool>;

// The record type that a reading callable `Result<T>(const Value&)` produces.
template <class Read>
using ReadValue = std::remove_cvref_t<decltype(std::declval<Read&>()(std::declval<const Value&>()).value())>;

// The integer in `value` when it is a JSON integer within [min, max]; floats such as 1.5 or 1.0 and
// numbers outside the range give none.
std::optional<std::int64_t> signed_integer_in(const Value& value, std::int64_t min, std::int64_t max);
std::optional<std::uint64_t> unsigned_integer_in(const Value& value, std::uint64_t min, std::uint64_t max);

// The failure text of an integer outside [min, max]: "`pct` must be an integer from 0 to 255".
std::string integer_range_error(std::string_view key, std::int64_t min, std::int64_t max);
std::string integer_range_error(std::string_view key, std::uint64_t min, std::uint64_t max);

class ObjectReader {
 public:
  // A value that is not an object is the reader's first failure: "expected a JSON object". The
  // reader refers to `value`, which must outlive it (a temporary is refused at compile time).
  explicit ObjectReader(const Value& value, UnknownKeys unknown = UnknownKeys::ignore);
  ObjectReader(Value&&, UnknownKeys = UnknownKeys::ignore) = delete;

  ObjectReader(const ObjectReader&) = delete;
  ObjectReader& operator=(const ObjectReader&) = delete;

  // --- Text, booleans and lists of text. `key` must be a string; absent fails with
  // "missing key `key`"; JSON null is a wrong type for everything but the optional_ forms.
  std::string text(std::string_view key);
  std::optional<std::string> optional_text(std::string_view key);   // absent or null: none
  std::string text_or(std::string_view key, std::string fallback);  // absent: fallback

  bool boolean(std::string_view key);
  std::optional<bool> optional_boolean(std::string_view key);
  bool boolean_or(std::string_view key, bool fallback);

  std::vector<std::string> text_list(std::string_view key);
  std::optional<std::vector<std::string>> optional_text_list(std::string_view key);
  std::vector<std::string> text_list_or(std::string_view key, std::vector<std::string> fallback);

  // An object whose every value is a string ("files" of a helper plan); keys in sorted order.
  std::map<std::string, std::string> text_map(std::string_view key);

  // --- Integers, checked against [min, max] (by default the whole range of T):
  // "`pct` must be an integer from 0 to 255". Floats (1.5, 1.0, 1e2) and booleans are refused.
  template <JsonInteger T>
  T integer(std::string_view key, T min = std::numeric_limits<T>::min(),
            T max = std::numeric_limits<T>::max()) {
    const Value* found = require(key);
    return found != nullptr ? integer_value<T>(key, *found, min, max) : T{};
  }
  template <JsonInteger T>
  std::optional<T> optional_integer(std::string_view key, T min = std::numeric_limits<T>::min(),
                                    T max = std::numeric_limits<T>::max()) {
    const Value* found = present(key);
    if (found == nullptr || found->is_null()) return std::nullopt;
    return integer_value<T>(key, *found, min, max);
  }
  template <JsonInteger T>
  T integer_or(std::string_view key, T fallback, T min = std::numeric_limits<T>::min(),
               T max = std::numeric_limits<T>::max()) {
    const Value* found = present(key);
    return found != nullptr ? integer_value<T>(key, *found, min, max) : fallback;
  }

  // --- One text of a fixed set, matched exactly: "`action` must be one of "install", "update"".
  template <class E, std::size_t N>
  E choice(std::string_view key, const std::array<Named<E>, N>& names) {
    const Value* found = require(key);
    return found != nullptr ? choice_value(key, *found, names) : E{};
  }
  template <class E, std::size_t N>
  std::optional<E> optional_choice(std::string_view key, const std::array<Named<E>, N>& names) {
    const Value* found = present(key);
    if (found == nullptr || found->is_null()) return std::nullopt;
    return choice_value(key, *found, names);
  }

  // --- Nested records. `read` is any callable `Result<T>(const Value&)`; its failure is passed on
  // behind the key: "`plan`: missing key `slug`", "`jobs` item 2: `pct` must be ...".
  template <class Read>
  ReadValue<Read> record(std::string_view key, Read&& read) {
    const Value* found = require(key);
    if (found == nullptr) return ReadValue<Read>{};
    return nested<ReadValue<Read>>(key, "", read(*found));
  }
  template <class Read>
  std::optional<ReadValue<Read>> optional_record(std::string_view key, Read&& read) {
    const Value* found = present(key);
    if (found == nullptr || found->is_null()) return std::nullopt;
    return nested<ReadValue<Read>>(key, "", read(*found));
  }
  template <class Read>
  std::vector<ReadValue<Read>> list(std::string_view key, Read&& read) {
    const Value* found = require(key);
    if (found == nullptr) return {};
    return list_value(key, *found, read);
  }
  template <class Read>
  std::vector<ReadValue<Read>> list_or_empty(std::string_view key, Read&& read) {
    const Value* found = present(key);
    if (found == nullptr) return {};
    return list_value(key, *found, read);
  }

  // --- Raw access for values the Hub passes on uninterpreted. The key counts as known.
  const Value* value(std::string_view key);           // required; null is a value here
  const Value* optional_value(std::string_view key);  // absent: nullptr (null is returned as is)

  // Marks keys as known without reading them (keys that another reader of the same object takes).
  void allow(std::string_view key);

  // Records a failure of the caller's own check (the first failure wins).
  void fail_with(std::string message);

  bool failed() const { return error_.has_value(); }
  const Value& object() const { return object_; }

  // The first failure, or with UnknownKeys::refuse the first key that nothing read or allowed.
  Result<void> finish() const;

 private:
  // The member, or nullptr when absent; records "missing key" for require().
  const Value* present(std::string_view key);
  const Value* require(std::string_view key);
  void mismatch(std::string_view key, std::string_view expected);

  template <JsonInteger T>
  T integer_value(std::string_view key, const Value& found, T min, T max) {
    if constexpr (std::is_signed_v<T>) {
      if (const auto number = signed_integer_in(found, min, max)) return static_cast<T>(*number);
      fail_with(integer_range_error(key, static_cast<std::int64_t>(min), static_cast<std::int64_t>(max)));
    } else {
      if (const auto number = unsigned_integer_in(found, min, max)) return static_cast<T>(*number);
      fail_with(integer_range_error(key, static_cast<std::uint64_t>(min), static_cast<std::uint64_t>(max)));
    }
    return T{};
  }

  template <class E, std::size_t N>
  E choice_value(std::string_view key, const Value& found, const std::array<Named<E>, N>& names) {
    if (found.is_string()) {
      const auto& text = found.get_ref<const std::string&>();
      for (const auto& name : names) {
        if (name.text == text) return name.value;
      }
    }
    std::string expected = "one of";
    for (std::size_t i = 0; i < N; ++i) {
      expected += (i == 0 ? " \"" : ", \"");
      expected += names[i].text;
      expected += '"';
    }
    mismatch(key, expected);
    return E{};
  }

  template <class T, class R>
  T nested(std::string_view key, std::string_view where, R&& result) {
    if (result.ok()) return std::forward<R>(result).value();
    fail_with("`" + std::string(key) + "`" + std::string(where) + ": " + result.error());
    return T{};
  }

  template <class Read>
  std::vector<ReadValue<Read>> list_value(std::string_view key, const Value& found, Read& read) {
    std::vector<ReadValue<Read>> items;
    if (!found.is_array()) {
      mismatch(key, "an array");
      return items;
    }
    items.reserve(found.size());
    for (std::size_t i = 0; i < found.size() && !failed(); ++i) {
      items.push_back(nested<ReadValue<Read>>(key, " item " + std::to_string(i), read(found[i])));
    }
    return items;
  }

  const Value& object_;
  UnknownKeys unknown_;
  std::vector<std::string> known_;
  std::optional<std::string> error_;
};

// Reads a whole array of records: "item 2: missing key `slug`". `read` as for ObjectReader::list.
template <class Read>
Result<std::vector<ReadValue<Read>>> read_array(const Value& value, Read&& read) {
  if (!value.is_array()) return fail("expected a JSON array");
  std::vector<ReadValue<Read>> items;
  items.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto item = read(value[i]);
    if (!item.ok()) return fail("item " + std::to_string(i) + ": " + item.error());
    items.push_back(std::move(item).value());
  }
  return items;
}

}  // namespace hub::json
