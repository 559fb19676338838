/*
 * Checks how ObjectReader turns the members of a JSON object into typed values and how it words
 * its refusals. Reads return plain values and the reader remembers a failure, so a caller reads
 * what it needs first and asks finish() once at the end. A table runs many small documents through
 * one reading each and compares the outcome as text; the single tests after it cover failure
 * order, unknown keys, nested records, arrays and raw values.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "platform/json/json.h"
#include "platform/json/reader.h"

namespace hub::json {
namespace {

// The table sees a colour as its number, so red reads as 0 and green as 1.
enum class Colour : std::uint8_t { red, green };
// The order here is also the order in which the refusal lists the names: "red", "green".
constexpr std::array<Named<Colour>, 2> colour_names{{{Colour::red, "red"}, {Colour::green, "green"}}};

// Reads one member `k` of the document with one reading and describes the outcome as text:
// the value read (as JSON, "none" for an empty optional) or "error: " and the reader's text.
using Reading = std::function<Value(ObjectReader&)>;

template <class T>
Value optional_json(const std::optional<T>& value) {
  // The marker is itself a JSON string, so it dumps with its quotes and the table expects "none"
  // in quotes. A member holding that very text would look the same; no case uses one.
  return value ? Value(*value) : Value("none");
}

// The name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores. The expected text is compared whole, be it a dumped value or an
// error.
struct ReadCase {
  const char* name;
  const char* document;
  Reading reading;
  std::string expected;
};

std::string outcome(const ReadCase& c) {
  const auto document = parse(c.document);
  // Worded apart from a reader's error, so a mistyped document in the table cannot pass for an
  // expected refusal.
  if (!document) return "parse error: " + document.error();
  ObjectReader in(*document);
  const Value value = c.reading(in);
  // A failed reading still returns some value; finish() is asked before that value is used, so the
  // error wins over it.
  if (auto done = in.finish(); !done) return "error: " + done.error();
  return value.dump();
}

const Reading text = [](ObjectReader& in) { return Value(in.text("k")); };
const Reading optional_text = [](ObjectReader& in) { return optional_json(in.optional_text("k")); };
// The fallback stands in for an absent member only: a null is refused, unlike with optional_text,
// which takes null as empty.
const Reading text_or = [](ObjectReader& in) { return Value(in.text_or("k", "fallback")); };
const Reading boolean = [](ObjectReader& in) { return Value(in.boolean("k")); };
// The fallback is true, so the absent case cannot be confused with a plain false.
const Reading boolean_or = [](ObjectReader& in) { return Value(in.boolean_or("k", true)); };
const Reading optional_boolean = [](ObjectReader& in) { return optional_json(in.optional_boolean("k")); };
const Reading text_list = [](ObjectReader& in) { return Value(in.text_list("k")); };
const Reading text_list_or = [](ObjectReader& in) { return Value(in.text_list_or("k", {})); };
// The result is ordered by key, not by document: {"b":"2","a":"1"} comes back with "a" first.
const Reading text_map = [](ObjectReader& in) { return Value(in.text_map("k")); };
const Reading u8 = [](ObjectReader& in) { return Value(in.integer<std::uint8_t>("k")); };
// Bounds narrower than the type: 101 fits in a uint8_t but is refused, and the error names 100 as
// the top.
const Reading percent = [](ObjectReader& in) { return Value(in.integer<std::uint8_t>("k", 0, 100)); };
const Reading u64 = [](ObjectReader& in) { return Value(in.integer<std::uint64_t>("k")); };
const Reading u64_or = [](ObjectReader& in) { return Value(in.integer_or<std::uint64_t>("k", 7)); };
const Reading i32 = [](ObjectReader& in) { return Value(in.integer<std::int32_t>("k")); };
const Reading optional_u16 = [](ObjectReader& in) {
  return optional_json(in.optional_integer<std::uint16_t>("k"));
};
const Reading colour = [](ObjectReader& in) { return Value(static_cast<int>(in.choice("k", colour_names))); };
const Reading optional_colour = [](ObjectReader& in) {
  const auto value = in.optional_choice("k", colour_names);
  return value ? Value(static_cast<int>(*value)) : Value("none");
};

// One text serves numbers out of range, fractions, strings, booleans and null alike; only an
// absent member is reported differently, as a missing key.
const std::string u8_range = "error: `k` must be an integer from 0 to 255";
// The top is 2^64 - 1; it must come through exactly, which a double could not do.
const std::string u64_range = "error: `k` must be an integer from 0 to 18446744073709551615";

class ReaderTable : public testing::TestWithParam<ReadCase> {};

TEST_P(ReaderTable, ReadsOrNamesTheKey) { EXPECT_EQ(outcome(GetParam()), GetParam().expected); }

// Integer cases sit on both sides of a limit, such as 255 and 256 for a uint8_t. The way a number
// is written counts too: 1.0 and 1e2 are whole and in range but refused as floats, while -0 reads
// as 0. Keys and choices are compared with their case, so "K" is a missing `k` and "Green" is no
// choice.
INSTANTIATE_TEST_SUITE_P(
    Members, ReaderTable,
    testing::Values(
        // Text.
        ReadCase{"text", R"({"k":"v"})", text, R"("v")"},
        ReadCase{"text_missing", R"({})", text, "error: missing key `k`"},
        ReadCase{"text_other_case_key", R"({"K":"v"})", text, "error: missing key `k`"},
        ReadCase{"text_null", R"({"k":null})", text, "error: `k` must be a string"},
        ReadCase{"text_number", R"({"k":1})", text, "error: `k` must be a string"},
        ReadCase{"optional_text_absent", R"({})", optional_text, R"("none")"},
        ReadCase{"optional_text_null", R"({"k":null})", optional_text, R"("none")"},
        ReadCase{"optional_text_empty", R"({"k":""})", optional_text, R"("")"},
        ReadCase{"optional_text_array", R"({"k":[]})", optional_text, "error: `k` must be a string or null"},
        ReadCase{"text_or_absent", R"({})", text_or, R"("fallback")"},
        ReadCase{"text_or_null", R"({"k":null})", text_or, "error: `k` must be a string"},
        // Booleans.
        ReadCase{"boolean", R"({"k":false})", boolean, "false"},
        ReadCase{"boolean_number", R"({"k":0})", boolean, "error: `k` must be true or false"},
        ReadCase{"boolean_text", R"({"k":"true"})", boolean, "error: `k` must be true or false"},
        ReadCase{"boolean_or_absent", R"({})", boolean_or, "true"},
        ReadCase{"optional_boolean_null", R"({"k":null})", optional_boolean, R"("none")"},
        // Lists and maps of text.
        ReadCase{"text_list", R"({"k":["a","b"]})", text_list, R"(["a","b"])"},
        ReadCase{"text_list_mixed", R"({"k":["a",1]})", text_list, "error: `k` must be an array of strings"},
        ReadCase{"text_list_string", R"({"k":"a"})", text_list, "error: `k` must be an array of strings"},
        ReadCase{"text_list_or_absent", R"({})", text_list_or, "[]"},
        ReadCase{"text_list_or_null", R"({"k":null})", text_list_or,
                 "error: `k` must be an array of strings"},
        ReadCase{"text_map", R"({"k":{"b":"2","a":"1"}})", text_map, R"({"a":"1","b":"2"})"},
        ReadCase{"text_map_number", R"({"k":{"a":1}})", text_map, "error: `k` must be an object of strings"},
        // Integers and their ranges.
        ReadCase{"u8_zero", R"({"k":0})", u8, "0"}, ReadCase{"u8_top", R"({"k":255})", u8, "255"},
        ReadCase{"u8_256", R"({"k":256})", u8, u8_range}, ReadCase{"u8_300", R"({"k":300})", u8, u8_range},
        ReadCase{"u8_negative", R"({"k":-1})", u8, u8_range},
        ReadCase{"u8_minus_zero", R"({"k":-0})", u8, "0"},
        ReadCase{"u8_fraction", R"({"k":1.5})", u8, u8_range},
        ReadCase{"u8_whole_float", R"({"k":1.0})", u8, u8_range},
        ReadCase{"u8_exponent", R"({"k":1e2})", u8, u8_range},
        ReadCase{"u8_text", R"({"k":"5"})", u8, u8_range}, ReadCase{"u8_bool", R"({"k":true})", u8, u8_range},
        ReadCase{"u8_null", R"({"k":null})", u8, u8_range},
        ReadCase{"u8_missing", R"({})", u8, "error: missing key `k`"},
        ReadCase{"percent_101", R"({"k":101})", percent, "error: `k` must be an integer from 0 to 100"},
        ReadCase{"u64_top", R"({"k":18446744073709551615})", u64, "18446744073709551615"},
        ReadCase{"u64_past_top", R"({"k":18446744073709551616})", u64, u64_range},
        ReadCase{"u64_negative", R"({"k":-5})", u64, u64_range},
        ReadCase{"u64_or_absent", R"({})", u64_or, "7"},
        ReadCase{"u64_or_null", R"({"k":null})", u64_or, u64_range},
        ReadCase{"i32_negative", R"({"k":-2147483648})", i32, "-2147483648"},
        ReadCase{"i32_past_bottom", R"({"k":-2147483649})", i32,
                 "error: `k` must be an integer from -2147483648 to 2147483647"},
        ReadCase{"i32_past_top", R"({"k":2147483648})", i32,
                 "error: `k` must be an integer from -2147483648 to 2147483647"},
        ReadCase{"optional_u16_null", R"({"k":null})", optional_u16, R"("none")"},
        ReadCase{"optional_u16_past_top", R"({"k":65536})", optional_u16,
                 "error: `k` must be an integer from 0 to 65535"},
        // Choices.
        ReadCase{"choice", R"({"k":"green"})", colour, "1"},
        ReadCase{"choice_other_case", R"({"k":"Green"})", colour,
                 R"(error: `k` must be one of "red", "green")"},
        ReadCase{"choice_number", R"({"k":1})", colour, R"(error: `k` must be one of "red", "green")"},
        ReadCase{"optional_choice_null", R"({"k":null})", optional_colour, R"("none")"}),
    [](const testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

struct Inner {
  std::string name;
  std::uint8_t level = 0;
};

// The item reader handed to record, list, optional_record, list_or_empty and read_array below. Its
// errors name only its own member; the caller puts the place in front, as in "`one`: missing key
// `name`".
Result<Inner> read_inner(const Value& value) {
  ObjectReader in(value);
  // Braced initializers run in order, so `name` is read before `level` and is the one reported
  // when both are bad.
  Inner inner{.name = in.text("name"), .level = in.integer<std::uint8_t>("level")};
  // Without this check a bad document would come back as a successful Inner holding whatever the
  // failed reads returned.
  if (auto done = in.finish(); !done) return done.failure();
  return inner;
}

TEST(ObjectReader, NotAnObject) {
  for (const char* text : {"[]", "\"x\"", "null", "1"}) {
    const auto value = parse(text).value();
    // Building the reader on a non-object is allowed; the failure waits for finish(). The read in
    // between must not replace it with a missing key `k`.
    ObjectReader in(value);
    (void)in.text("k");
    EXPECT_EQ(in.finish().error(), "expected a JSON object") << text;
  }
}

TEST(ObjectReader, FirstFailureWins) {
  const auto value = parse(R"({"b":"x"})").value();
  // Both reads below fail, `a` for being absent and `b` for being a string; only the first is
  // kept.
  ObjectReader in(value);
  (void)in.text("a");
  (void)in.integer<int>("b");
  // The state can be asked part way, before finish().
  EXPECT_TRUE(in.failed());
  EXPECT_EQ(in.finish().error(), "missing key `a`");
}

TEST(ObjectReader, UnknownKeysIgnoredByDefault) {
  const auto value = parse(R"({"a":"x","extra":{"deep":[1,{"z":null}]}})").value();
  ObjectReader in(value);
  EXPECT_EQ(in.text("a"), "x");
  EXPECT_TRUE(in.finish().ok());
}

TEST(ObjectReader, UnknownKeysRefusedWhenAsked) {
  const auto value = parse(R"({"a":"x","b":1,"extra":null})").value();
  // In this mode finish() looks for members that were neither read nor allowed.
  ObjectReader in(value, UnknownKeys::refuse);
  EXPECT_EQ(in.text("a"), "x");
  // Accepts the key without reading it, so its value is not checked; that leaves `extra` as the
  // only unknown one.
  in.allow("b");
  EXPECT_EQ(in.finish().error(), "unknown key `extra`");

  // Optional reads make a key known as well, even where the value is null, so nothing is left over
  // here.
  ObjectReader all(value, UnknownKeys::refuse);
  (void)all.text("a");
  (void)all.optional_value("b");
  (void)all.optional_text("extra");
  EXPECT_TRUE(all.finish().ok());
}

TEST(ObjectReader, NestedRecordsNameTheirPlace) {
  const auto good = parse(R"({"one":{"name":"a","level":1},"many":[{"name":"b","level":2}]})").value();
  ObjectReader in(good);
  const Inner one = in.record("one", read_inner);
  const auto many = in.list("many", read_inner);
  // An absent optional record is an empty result, not a failure, so finish() still succeeds.
  const auto none = in.optional_record("absent", read_inner);
  ASSERT_TRUE(in.finish().ok()) << in.finish().error();
  EXPECT_EQ(one.name, "a");
  ASSERT_EQ(many.size(), 1u);
  EXPECT_EQ(many[0].level, 2);
  EXPECT_FALSE(none.has_value());

  // Items are counted from 0, so the second one is reported as item 1; its level of 256 is one
  // past what a uint8_t holds.
  const auto bad_item = parse(R"({"many":[{"name":"b","level":2},{"name":"c","level":256}]})").value();
  ObjectReader second(bad_item);
  (void)second.list("many", read_inner);
  EXPECT_EQ(second.finish().error(), "`many` item 1: `level` must be an integer from 0 to 255");

  const auto bad_record = parse(R"({"one":{"level":1}})").value();
  ObjectReader third(bad_record);
  (void)third.record("one", read_inner);
  EXPECT_EQ(third.finish().error(), "`one`: missing key `name`");

  const auto not_list = parse(R"({"many":{}})").value();
  ObjectReader fourth(not_list);
  (void)fourth.list("many", read_inner);
  EXPECT_EQ(fourth.finish().error(), "`many` must be an array");

  // With list_or_empty an absent member gives an empty list and no failure.
  const auto empty = parse(R"({})").value();
  ObjectReader fifth(empty);
  EXPECT_TRUE(fifth.list_or_empty("many", read_inner).empty());
  EXPECT_TRUE(fifth.finish().ok());
}

TEST(ReadArray, WholeArrayOrTheFirstBadItem) {
  // An array at the root has no member name, so its errors start at the item: "item 1: ..."
  // without a key before it.
  const auto good =
      read_array(parse(R"([{"name":"a","level":1},{"name":"b","level":0}])").value(), read_inner);
  ASSERT_TRUE(good.ok()) << good.error();
  EXPECT_EQ(good->size(), 2u);
  EXPECT_EQ(read_array(parse(R"([{"name":"a","level":1},{"name":"b"}])").value(), read_inner).error(),
            "item 1: missing key `level`");
  EXPECT_EQ(read_array(parse(R"({"name":"a"})").value(), read_inner).error(), "expected a JSON array");
  // An empty array is a success with no items, not an error.
  EXPECT_TRUE(read_array(parse("[]").value(), read_inner)->empty());
}

TEST(ObjectReader, RawValuesPassUninterpreted) {
  const auto value = parse(R"({"grants":[{"id":1}],"n":null})").value();
  // Asking for a raw value counts as reading the key, so finish() finds no unknown member although
  // neither value was interpreted.
  ObjectReader in(value, UnknownKeys::refuse);
  const Value* grants = in.value("grants");
  const Value* n = in.value("n");
  const Value* absent = in.optional_value("absent");
  ASSERT_TRUE(in.finish().ok());
  ASSERT_NE(grants, nullptr);
  EXPECT_EQ(grants->dump(), R"([{"id":1}])");
  // A null member still gives a pointer, to a null value; nullptr means that the member is absent.
  ASSERT_NE(n, nullptr);
  EXPECT_TRUE(n->is_null());
  EXPECT_EQ(absent, nullptr);

  // The required form also answers nullptr for an absent member, but records a failure, so the
  // pointer must not be followed before finish() has succeeded.
  ObjectReader missing(value);
  EXPECT_EQ(missing.value("absent"), nullptr);
  EXPECT_EQ(missing.finish().error(), "missing key `absent`");
}

TEST(ObjectReader, OwnChecksJoinTheFirstFailure) {
  const auto value = parse(R"({"a":"x"})").value();
  ObjectReader in(value);
  // A caller's own check enters the same first-failure slot as the reader's errors: `a` is "x", so
  // this text is kept and the "second" after it is dropped.
  if (in.text("a") != "y") in.fail_with("`a` must be y");
  in.fail_with("second");
  EXPECT_EQ(in.finish().error(), "`a` must be y");
}

}  // namespace
}  // namespace hub::json
