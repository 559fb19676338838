#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/json/json.h"

namespace hub::json {
namespace {

struct ParseCase {
  const char* name;
  std::string text;
  bool accepted;
  std::string error;  // the whole text when refused; empty: not compared
};

const std::string repeated(repeated_key_text);
const std::string overflow(number_overflow_text);

class ParseTable : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, AcceptsOrRefuses) {
  const auto& c = GetParam();
  const auto parsed = parse(c.text);
  ASSERT_EQ(parsed.ok(), c.accepted) << (parsed.ok() ? parsed->dump() : parsed.error());
  if (!c.accepted && !c.error.empty()) {
    EXPECT_EQ(parsed.error(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Documents, ParseTable,
    testing::Values(
        ParseCase{"plain_object", R"({"a":1,"b":[true,null]})", true, ""},
        ParseCase{"duplicate_at_top", R"({"slug":"A","slug":"B"})", false, repeated},
        ParseCase{"duplicate_nested_in_array", R"({"jobs":[{"id":"1"},{"pct":1,"pct":2}]})", false, repeated},
        ParseCase{"duplicate_deep", R"({"a":{"b":{"c":{"d":1,"d":1}}}})", false, repeated},
        // The description names no key: an outside answer's key may be a secret, or hold a line break or
        // an escape byte that the sentence would carry to the user.
        ParseCase{"duplicate_with_line_break_and_escape", "{\"tok\\n\\u001b1\":1,\"tok\\n\\u001b1\":2}",
                  false, repeated},
        ParseCase{"number_overflow", R"({"size":1e999})", false, overflow},
        ParseCase{"negative_number_overflow", R"([0,-123456789e400])", false, overflow},
        ParseCase{"large_integer_is_a_float", R"({"n":123456789012345678901234567890})", true, ""},
        ParseCase{"same_key_in_sibling_objects", R"([{"a":1},{"a":2}])", true, ""},
        ParseCase{"same_key_at_two_depths", R"({"a":{"a":1}})", true, ""},
        ParseCase{"keys_differing_in_case", R"({"Slug":1,"slug":2})", true, ""},
        ParseCase{"trailing_white_space", "{\"a\":1} \t\r\n", true, ""},
        ParseCase{"leading_white_space", " \n{\"a\":1}", true, ""},
        ParseCase{"byte_order_mark", "\xEF\xBB\xBF{\"a\":1}", true, ""},
        ParseCase{"trailing_text", R"({"a":1}x)", false, ""},
        ParseCase{"second_document", R"({"a":1}{"a":1})", false, ""},
        ParseCase{"trailing_comma", R"({"a":1,})", false, ""}, ParseCase{"empty_text", "", false, ""},
        ParseCase{"only_white_space", "  \n", false, ""},
        ParseCase{"comment", "{\"a\":1} // note", false, ""},
        ParseCase{"truncated", R"({"a":[1,2)", false, ""},
        ParseCase{"invalid_utf8_in_string", "{\"a\":\"\xC3\x28\"}", false, ""}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// nlohmann's lexer takes a NUL byte for the end of the input; a file whose tail was zero-filled by a
// crash must still be refused, as must anything hidden behind such a byte.
TEST(Parse, NulByteIsNotTheEndOfTheDocument) {
  EXPECT_FALSE(parse(std::string("{}\0", 3)).ok());
  EXPECT_FALSE(parse(std::string("{\"a\":1}\0{\"b\":2}", 15)).ok());
  EXPECT_FALSE(parse(std::string("{\"a\":1}\n\0\0\0\0", 12)).ok());
}

TEST(Parse, KeepsMemberOrder) {
  const auto parsed = parse(R"({"z":1,"a":2,"m":3})");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(dump_compact(*parsed).value(), R"({"z":1,"a":2,"m":3})");
}

// A manifest-sized object: every member kept in document order, and a repeat as its last member still
// found.
TEST(Parse, ALargeObjectKeepsItsOrderAndItsDuplicateCheck) {
  std::string text = "{";
  for (int i = 0; i < 5000; ++i)
    text += (i > 0 ? ",\"" : "\"") + std::to_string(4999 - i) + "\":" + std::to_string(i);
  const auto parsed = parse(text + "}");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  ASSERT_EQ(parsed->size(), 5000u);
  EXPECT_EQ(parsed->begin().key(), "4999");
  EXPECT_EQ((*parsed)["0"], 4999);
  EXPECT_EQ(dump_compact(*parsed).value(), text + "}");
  EXPECT_EQ(parse(text + ",\"17\":1}").error(), repeated);
}

TEST(AppendNewMember, AddsAtTheEndAndAnswersTheNewValue) {
  Value object = parse(R"({"b":1})").value();
  append_new_member(object, "a", Value::object());
  append_new_member(object["a"], "x", "y");
  append_new_member(object, "c", 3) = 4;
  EXPECT_EQ(dump_compact(object).value(), R"({"b":1,"a":{"x":"y"},"c":4})");
  EXPECT_EQ(object["c"], 4);
}

TEST(Parse, LastValueWinsOnlyInsideTheNamedMember) {
  // The catalog's rule for `artifacts`: repeats kept in the objects that are its value, wherever it is.
  const ParseOptions options{.refuses_repeat = [](const std::vector<std::string>& path, const std::string&) {
    return path.empty() || path.back() != "artifacts";
  }};
  const auto parsed =
      parse(R"({"artifacts":{"win":{"sha256":"a"},"win":{"sha256":"b"}},"slug":"X"})", options);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ((*parsed)["artifacts"]["win"]["sha256"], "b");
  EXPECT_EQ((*parsed)["artifacts"].size(), 1u);

  // Outside the named member, and in objects nested deeper inside it, a repeat still fails.
  EXPECT_EQ(parse(R"({"artifacts":{},"slug":"X","slug":"Y"})", options).error(), repeated);
  EXPECT_EQ(parse(R"({"artifacts":{"win":{"sha256":"a","sha256":"b"}}})", options).error(), repeated);
  // The same member name deeper in the document is named too.
  EXPECT_TRUE(parse(R"({"plugins":[{"artifacts":{"w":1,"w":2}}]})", options).ok());
}

TEST(Parse, ARepeatDecisionByPlaceSeesTheMemberNamesAndDecidesAlone) {
  std::vector<std::pair<std::vector<std::string>, std::string>> asked;
  const ParseOptions options{
      .refuses_repeat = [&asked](const std::vector<std::string>& path, const std::string& key) {
        asked.emplace_back(path, key);
        return key == "id";
      }};
  const auto parsed =
      parse(R"({"a":1,"a":2,"list":[{"b":[{"c":1,"c":3}]}],"loose":{"id":1,"id":2}})", options);
  EXPECT_EQ(parsed.error(), repeated);
  using Asked = std::pair<std::vector<std::string>, std::string>;
  EXPECT_EQ(asked, (std::vector<Asked>{{{}, "a"}, {{"list", "b"}, "c"}, {{"loose"}, "id"}}));

  const auto kept = parse(R"({"x":{"y":1,"y":2},"x":{"y":3}})", options);
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_EQ(dump_compact(*kept).value(), R"({"x":{"y":3}})");
}

// Where every repeat is kept, the last value wins in the place of the first occurrence, in each object by
// its own keys alone.
TEST(Parse, AKeptRepeatTakesTheLastValueInThePlaceOfTheFirst) {
  const ParseOptions keep_all{
      .refuses_repeat = [](const std::vector<std::string>&, const std::string&) { return false; }};
  struct Case {
    const char* text;
    const char* kept;
  };
  const Case cases[] = {
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {R"({"a":1,"b":2,"b":3,"b":4,"a":5})", R"({"a":5,"b":4})"},
      {R"({"a":{"x":1,"x":2},"b":[{"a":1,"a":2}],"a":{"y":3,"y":4}})", R"({"a":{"y":4},"b":[{"a":2}]})"},
      {R"({"a":[1,{"z":1}],"a":"text"})", R"({"a":"text"})"},
      {R"({"a":"text","c":0,"a":[1,{"z":1,"z":2}]})", R"({"a":[1,{"z":2}],"c":0})"},
      {R"({"o":{"a":1,"b":2},"a":3,"o":{"b":4,"b":5,"a":6},"a":7})", R"({"o":{"b":5,"a":6},"a":7})"},
      {R"([{"a":1,"a":2},{"a":3,"b":4,"a":5}])", R"([{"a":2},{"a":5,"b":4}])"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse(c.text, keep_all);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error();
    EXPECT_EQ(dump_compact(*parsed).value(), c.kept) << c.text;
  }

  // Many keys, each repeated later in another order: every one keeps its first place and last value.
  std::string text = "{";
  std::string kept = "{";
  constexpr int keys = 3000;
  for (int i = 0; i < keys; ++i)
    text += (i > 0 ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  for (int i = 0; i < keys; ++i) {
    const int key = (i * 7919) % keys;
    text += ",\"k" + std::to_string(key) + "\":" + std::to_string(-key);
  }
  for (int i = 0; i < keys; ++i)
    kept += (i > 0 ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(-i);
  const auto parsed = parse(text + ",\"k0\":\"end\"}", keep_all);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(dump_compact(*parsed).value(), kept.replace(0, 7, "{\"k0\":\"end\"") + "}");
}

TEST(Parse, WithoutOptionsTheCatalogRepeatFails) {
  EXPECT_EQ(parse(R"({"artifacts":{"win":1,"win":2}})").error(), repeated);
}

// The elements of one named array go to the caller as each completes, and the array stays empty; the
// arrays of other places, and arrays nested in a handed element, are kept as they are.
TEST(Parse, HandsOverTheElementsOfTheNamedArrayOneByOne) {
  std::vector<std::string> handed;
  ParseOptions options{.elements_at = {"list"}, .element = [&handed](Value element) -> Result<void> {
                         handed.push_back(element.dump());
                         return ok();
                       }};
  const auto value = parse(R"({"other":[1],"list":[{"a":[2]},3,[4,[5]],null],"deep":{"list":[6]}})", options);
  ASSERT_TRUE(value.ok()) << value.error();
  EXPECT_EQ(handed, (std::vector<std::string>{R"({"a":[2]})", "3", "[4,[5]]", "null"}));
  EXPECT_EQ(value->dump(), R"({"other":[1],"list":[],"deep":{"list":[6]}})");

  // Not an array there: nothing is handed; the root itself, with no names.
  handed.clear();
  EXPECT_EQ(parse(R"({"list":{"x":[1]}})", options)->dump(), R"({"list":{"x":[1]}})");
  EXPECT_TRUE(handed.empty());
  options.elements_at = {};
  EXPECT_EQ(parse("[1,{}]", options)->dump(), "[]");
  EXPECT_EQ(handed, (std::vector<std::string>{"1", "{}"}));

  // A refusal of the caller stops the parse with its text; so does a document that fails later.
  std::size_t seen = 0;
  const ParseOptions refusing{.elements_at = {"list"}, .element = [&seen](Value) -> Result<void> {
                                return ++seen == 2 ? fail("second refused") : ok();
                              }};
  EXPECT_EQ(parse(R"({"list":[1,2,3]})", refusing).error(), "second refused");
  EXPECT_EQ(seen, 2u);
  seen = 0;
  EXPECT_FALSE(parse(R"({"list":[1],"list":[]})", refusing).ok());
  EXPECT_FALSE(parse(R"({"list":[1]} x)", refusing).ok());
}

TEST(Dump, WrittenTextIsGivenBackAsItIs) {
  const std::string text = R"([{"slug":"A","ver":"é"},1])";
  EXPECT_EQ(dump_compact(written_text(text)).value(), text);
  EXPECT_EQ(dump_compact(written_text("")).value(), "");
  // Other binary values are not written text.
  EXPECT_NE(dump_compact(Value::binary({'[', ']'})).value(), "[]");
}

TEST(Dump, CompactAndPretty) {
  const auto value = parse(R"({"a":[1,"é\n"],"b":{}})").value();
  EXPECT_EQ(dump_compact(value).value(), "{\"a\":[1,\"é\\n\"],\"b\":{}}");
  EXPECT_EQ(dump_pretty(value).value(), "{\n  \"a\": [\n    1,\n    \"é\\n\"\n  ],\n  \"b\": {}\n}");
}

TEST(Dump, InvalidUtf8FailsAsAValue) {
  const Value value = std::string("\xFF");
  EXPECT_FALSE(dump_compact(value).ok());
}

}  // namespace
}  // namespace hub::json
