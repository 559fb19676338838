/*
 * Reads the members of one parsed JSON object into C++ values, checking type and range on the way.
 * Getters look a key up through present(), which also notes it in known_, or through require(),
 * which adds a failure when the key is absent; a wrong type goes to mismatch(). Both report
 * through fail_with(), which keeps the first message, so a getter can return an empty value and
 * let the caller carry on. finish() belongs after the last getter: it compares the object's keys
 * with known_, and one not yet read would count as unknown.
 */
#include "platform/json/reader.h"

#include <algorithm>
#include <utility>

namespace hub::json {
namespace {

std::string backticked(std::string_view key) { return "`" + std::string(key) + "`"; }

}  // namespace

std::optional<std::int64_t> signed_integer_in(const Value& value, std::int64_t min, std::int64_t max) {
  // nlohmann keeps non-negative integers as unsigned and negative ones as signed; floats (including
  // 1.0 and numbers too large for 64 bits) are neither.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    // Tested before the cast: 9223372036854775808 (2^63) would turn into the lowest negative int64
    // and pass a range that reaches down that far.
    if (!std::in_range<std::int64_t>(number)) return std::nullopt;
    const auto as_signed = static_cast<std::int64_t>(number);
    if (as_signed < min || as_signed > max) return std::nullopt;
    return as_signed;
  }
  // is_number_integer() is true for unsigned values too, so this branch has to come second; what
  // reaches it is stored as signed.
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number < min || number > max) return std::nullopt;
    return number;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> unsigned_integer_in(const Value& value, std::uint64_t min, std::uint64_t max) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number < min || number > max) return std::nullopt;
    return number;
  }
  if (value.is_number_integer()) {
    // A signed value here is negative, except for "-0", which reads as zero.
    const auto number = value.get<std::int64_t>();
    // The sign is tested before the casts, which would turn -1 into 18446744073709551615 and let
    // it pass a range that ends at the uint64 maximum.
    if (number < 0 || static_cast<std::uint64_t>(number) < min || static_cast<std::uint64_t>(number) > max) {
      return std::nullopt;
    }
    return static_cast<std::uint64_t>(number);
  }
  return std::nullopt;
}

std::string integer_range_error(std::string_view key, std::int64_t min, std::int64_t max) {
  return backticked(key) + " must be an integer from " + std::to_string(min) + " to " + std::to_string(max);
}

// Its own overload, so that a limit above the int64 range, such as 18446744073709551615, is
// printed in full and not as a negative number.
std::string integer_range_error(std::string_view key, std::uint64_t min, std::uint64_t max) {
  return backticked(key) + " must be an integer from " + std::to_string(min) + " to " + std::to_string(max);
}

ObjectReader::ObjectReader(const Value& value, UnknownKeys unknown) : object_(value), unknown_(unknown) {
  if (!object_.is_object()) fail_with("expected a JSON object");
}

const Value* ObjectReader::present(std::string_view key) {
  // The constructor has already recorded the failure for a non-object, so every lookup just finds
  // nothing.
  if (!object_.is_object()) return nullptr;
  // Noted before the lookup, so an absent or wrongly typed key is still known to finish(). The _or
  // getters can list a key twice, which the search there does not mind.
  known_.emplace_back(key);
  const auto found = object_.find(std::string(key));
  return found == object_.end() ? nullptr : &*found;
}

const Value* ObjectReader::require(std::string_view key) {
  const Value* found = present(key);
  if (found == nullptr && object_.is_object()) fail_with("missing key " + backticked(key));
  return found;
}

void ObjectReader::mismatch(std::string_view key, std::string_view expected) {
  fail_with(backticked(key) + " must be " + std::string(expected));
}

void ObjectReader::fail_with(std::string message) {
  if (!error_) error_ = std::move(message);
}

std::string ObjectReader::text(std::string_view key) {
  const Value* found = require(key);
  if (found == nullptr) return {};
  if (!found->is_string()) {
    mismatch(key, "a string");
    return {};
  }
  return found->get<std::string>();
}

std::optional<std::string> ObjectReader::optional_text(std::string_view key) {
  const Value* found = present(key);
  if (found == nullptr || found->is_null()) return std::nullopt;
  if (!found->is_string()) {
    // A wrong type gives none as well; only the recorded failure tells it from an absent key.
    mismatch(key, "a string or null");
    return std::nullopt;
  }
  return found->get<std::string>();
}

std::string ObjectReader::text_or(std::string_view key, std::string fallback) {
  // Tests presence alone: a null member is found, goes on to text() and fails there instead of
  // taking the fallback.
  if (const Value* found = present(key); found == nullptr) return fallback;
  return text(key);
}

bool ObjectReader::boolean(std::string_view key) {
  const Value* found = require(key);
  if (found == nullptr) return false;
  if (!found->is_boolean()) {
    mismatch(key, "true or false");
    return false;
  }
  return found->get<bool>();
}

std::optional<bool> ObjectReader::optional_boolean(std::string_view key) {
  const Value* found = present(key);
  if (found == nullptr || found->is_null()) return std::nullopt;
  if (!found->is_boolean()) {
    mismatch(key, "true, false or null");
    return std::nullopt;
  }
  return found->get<bool>();
}

bool ObjectReader::boolean_or(std::string_view key, bool fallback) {
  if (const Value* found = present(key); found == nullptr) return fallback;
  return boolean(key);
}

namespace {

// All or nothing: ["a", 1] gives none, while [] gives an empty list, which is a success.
std::optional<std::vector<std::string>> strings_of(const Value& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> items;
  items.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_string()) return std::nullopt;
    items.push_back(item.get<std::string>());
  }
  return items;
}

}  // namespace

std::vector<std::string> ObjectReader::text_list(std::string_view key) {
  const Value* found = require(key);
  if (found == nullptr) return {};
  auto items = strings_of(*found);
  if (!items) {
    mismatch(key, "an array of strings");
    return {};
  }
  // Returning *items alone would copy the list out of the optional.
  return std::move(*items);
}

std::optional<std::vector<std::string>> ObjectReader::optional_text_list(std::string_view key) {
  const Value* found = present(key);
  if (found == nullptr || found->is_null()) return std::nullopt;
  auto items = strings_of(*found);
  if (!items) mismatch(key, "an array of strings or null");
  return items;
}

std::vector<std::string> ObjectReader::text_list_or(std::string_view key, std::vector<std::string> fallback) {
  if (const Value* found = present(key); found == nullptr) return fallback;
  return text_list(key);
}

std::map<std::string, std::string> ObjectReader::text_map(std::string_view key) {
  std::map<std::string, std::string> entries;
  const Value* found = require(key);
  if (found == nullptr) return entries;
  // Returns a fresh map, so entries gathered before the bad one are dropped: {"a": "x", "b": 1}
  // gives an empty map.
  const auto refuse = [&] {
    mismatch(key, "an object of strings");
    return std::map<std::string, std::string>{};
  };
  if (!found->is_object()) return refuse();
  for (const auto& [name, item] : found->items()) {
    if (!item.is_string()) return refuse();
    entries.emplace(name, item.get<std::string>());
  }
  return entries;
}

const Value* ObjectReader::value(std::string_view key) { return require(key); }

const Value* ObjectReader::optional_value(std::string_view key) { return present(key); }

void ObjectReader::allow(std::string_view key) { known_.emplace_back(key); }

Result<void> ObjectReader::finish() const {
  // Comes first also because a non-object leaves here, so the loop below walks the members of a
  // real object.
  if (error_) return fail(*error_);
  if (unknown_ == UnknownKeys::refuse) {
    for (const auto& [name, item] : object_.items()) {
      if (std::find(known_.begin(), known_.end(), name) == known_.end()) {
        return fail("unknown key " + backticked(name));
      }
    }
  }
  return ok();
}

}  // namespace hub::json
