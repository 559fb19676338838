/*
 * Checks the wire format of three one-line JSON records, Begin, Operation and Message, from both
 * ends. encode_line turns a record into compact JSON plus a line feed; on the way back
 * read_line_from takes a line out of a byte source and a parse function turns its text into a
 * record. The writer tests spell out the expected bytes, so a change made to writer and reader
 * alike still shows, while the round trips compare whole records. Refusals are compared by their
 * exact sentence. The tests share only constants and helper functions, so they can run in any
 * order.
 */
#include "elevated/protocol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.h"

namespace hub::elevated {
namespace {

using namespace std::chrono_literals;

const std::string nonce(64, 'a');
const std::string digest(64, 'f');

// A line as the reader takes it from a stream that delivers `chunk` bytes at a time.
Result<std::string> read_from_bytes(std::string_view bytes, std::size_t limit = max_line_bytes,
                                    std::size_t chunk = 65'536) {
  // A small chunk makes the reader assemble a line from several deliveries. The source works on
  // the caller's bytes, which have to live until this call returns.
  MemorySource source(bytes, chunk);
  return read_line_from(source, limit);
}

Plan install_plan() {
  // A full install plan, with a source, two files and two of the three flags set. The files are
  // listed against byte order, 'x' (0x78) before 'R' (0x52), which lets the writer test see the
  // sorting; the space in the second name has to come through unchanged.
  return Plan{
      .slug = "MORVANTE",
      .source = std::filesystem::path("/tmp/stage/Morvante.vst3"),
      .files = {{"Contents/x86_64-win/Morvante.vst3", digest}, {"Contents/Resources/a b.txt", digest}},
      .vendor_folder = true,
      .migrate_legacy = true,
      .require_absent = false};
}

// --- writers ------------------------------------------------------------------------------------

TEST(ProtocolWriters, WriteEveryKeyInOrderCompactWithOneLineFeed) {
  // An error that is not set becomes null and an empty list becomes [], so the four keys are there
  // even when they carry nothing.
  EXPECT_EQ(*encode_line(Message{.nonce = "n1", .state = "hello", .error = {}, .warnings = {}}),
            R"({"nonce":"n1","state":"hello","error":null,"warnings":[]})"
            "\n");
  EXPECT_EQ(*encode_line(Message{.nonce = "n1", .state = "done", .error = "E", .warnings = {"w1", "w2"}}),
            R"({"nonce":"n1","state":"done","error":"E","warnings":["w1","w2"]})"
            "\n");
  // The scope sets only two of its four flags; the other two are still written, as false.
  EXPECT_EQ(*encode_line(Begin{.nonce = "n1",
                               .scopes = {Scope{.slug = "BXLM", .install = true, .vendor_folder = true}}}),
            R"({"nonce":"n1","scopes":[{"slug":"BXLM","install":true,"vendor_folder":true,)"
            R"("migrate_legacy":false,"require_absent":false}]})"
            "\n");
  // Manifest keys in byte order, whatever order they were inserted in.
  EXPECT_EQ(*encode_line(Operation{.nonce = "n1", .plan = install_plan()}),
            R"({"nonce":"n1","plan":{"slug":"MORVANTE","source":"/tmp/stage/Morvante.vst3","files":{)"
            R"("Contents/Resources/a b.txt":")" +
                digest + R"(","Contents/x86_64-win/Morvante.vst3":")" + digest +
                R"("},"vendor_folder":true,"migrate_legacy":true,"require_absent":false}})"
                "\n");
}

TEST(ProtocolWriters, RemovalPlanWritesNullSourceAndEmptyFilesAndReadsBack) {
  // A removal has nothing to copy: no source and no files. The two flags not named here keep their
  // defaults and are compared as well by the equality at the end.
  const Plan removal{.slug = "KRNQ", .source = {}, .files = {}, .vendor_folder = false};
  const auto line = encode_line(Operation{.nonce = nonce, .plan = removal});
  ASSERT_TRUE(line.ok());
  EXPECT_NE(line->find(R"("source":null,"files":{})"), std::string::npos);
  // The last byte is the line feed that encode_line appended; it is cut off because the parse
  // functions are given the JSON text alone.
  const auto back = parse_operation_line(std::string_view(*line).substr(0, line->size() - 1));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_FALSE(back->plan.source.has_value());
  EXPECT_TRUE(back->plan.files.empty());
  EXPECT_EQ(back->plan, removal);
}

TEST(ProtocolWriters, SourceThatIsNotUtf8IsRefusedAndNothingIsEncoded) {
  // Starting from a plan that encodes without error leaves the changed path as the only possible
  // cause of the refusal.
  Plan plan = install_plan();
  // The byte 0xFF occurs nowhere in valid UTF-8. A path is refused, not repaired, since a replaced
  // byte would name a different file.
  plan.source = std::filesystem::path("/tmp/\xff/Morvante.vst3");
  const auto line = encode_line(Operation{.nonce = nonce, .plan = plan});
  ASSERT_FALSE(line.ok());
  EXPECT_EQ(line.error(), "path contains invalid UTF-8 characters");
}

TEST(ProtocolWriters, MessageSentencesThatAreNotUtf8AreStillSent) {
  // Two kinds of bad input: 0xFF, which is never valid, and 0xC3, which begins a two-byte
  // character whose second byte is absent. Unlike a path, a sentence stays useful with a character
  // replaced, so the report still gets through.
  const auto line = encode_line(Message{
      .nonce = nonce, .state = "done", .error = "Could not restore /x/\xff", .warnings = {"at \xc3"}});
  ASSERT_TRUE(line.ok()) << line.error();
  const auto back = parse_message_line(std::string_view(*line).substr(0, line->size() - 1));
  ASSERT_TRUE(back.ok());
  // EF BF BD is U+FFFD, the replacement character, in UTF-8. One bad byte becomes three, so a
  // repaired text is longer than the one passed in.
  EXPECT_EQ(*back->error, "Could not restore /x/\xEF\xBF\xBD");
  EXPECT_EQ(back->warnings, std::vector<std::string>{"at \xEF\xBF\xBD"});
}

// {"nonce":"…","state":"done","error":null,"warnings":["xxx…"]} with the warning sized so that the
// JSON is exactly `size` bytes.
Message message_of_json_size(std::size_t size) {
  // Measures the JSON around an empty warning, which comes to 120 bytes with the 64-character
  // nonce. Each 'x' then adds exactly one byte because it needs no escape: a size of 1,000 gives
  // 880 of them. The size must be at least the frame, or the unsigned subtraction wraps round.
  const std::size_t frame =
      json::dump_compact(to_json(Message{.nonce = nonce, .state = "done", .warnings = {""}}))->size();
  return Message{.nonce = nonce, .state = "done", .error = {}, .warnings = {std::string(size - frame, 'x')}};
}

TEST(ProtocolLimit, JsonOfExactlyTheLimitIsWrittenAndReadOneMoreIsRefused) {
  const Message largest = message_of_json_size(max_line_bytes);
  const auto at_limit = encode_line(largest);
  ASSERT_TRUE(at_limit.ok()) << at_limit.error();
  // The limit counts the JSON only; the line feed comes on top of it.
  EXPECT_EQ(at_limit->size(), max_line_bytes + 1);
  const auto line = read_from_bytes(*at_limit);
  ASSERT_TRUE(line.ok()) << line.error();
  EXPECT_EQ(*parse_message_line(*line), largest);

  // A single further 'x' in the warning takes the JSON over the limit, and the writer refuses it
  // before anything could be sent.
  const auto over = encode_line(message_of_json_size(max_line_bytes + 1));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "Installer message too large");

  // A reader refuses as soon as the byte after the limit arrives, line feed or not.
  const std::string long_line(max_line_bytes + 1, 'x');
  // This stream also ends without a line feed, which for a shorter line gives "Installer
  // connection closed"; here the size refusal comes first.
  EXPECT_EQ(read_from_bytes(long_line).error(), "Installer message too large");
  EXPECT_EQ(read_from_bytes(long_line + "\n").error(), "Installer message too large");
}

// --- strict reading ------------------------------------------------------------------------------

enum class Kind { begin, operation, message };

// Brings the three parsers, whose result types differ, down to one comparable string: the error
// text, or "accepted" when the line parses. A new Kind needs its own case here, otherwise its
// lines would all count as accepted.
std::string reason_of(Kind kind, std::string_view line) {
  switch (kind) {
    case Kind::begin:
      if (auto r = parse_begin_line(line); !r) return r.error();
      break;
    case Kind::operation:
      if (auto r = parse_operation_line(line); !r) return r.error();
      break;
    case Kind::message:
      if (auto r = parse_message_line(line); !r) return r.error();
      break;
  }
  return "accepted";
}

// One row of the refusal table; `why` is only printed when the row fails.
struct Refused {
  const char* why;
  Kind kind;
  std::string line;
};

// Leaves out require_absent, which a scope may omit. The other four keys are required.
const std::string scope_ok = R"({"slug":"BXLM","install":true,"vendor_folder":true,"migrate_legacy":false})";
// Complete as it stands, so in the rows that embed it the fault lies in the line around it.
const std::string plan_ok = R"({"slug":"BXLM","source":null,"files":{}})";

TEST(ProtocolReading, RefusesEveryMalformedLineWithOneSentence) {
  // Many rows leave out "error", or a plan's "source" and flags; those keys are optional, so they
  // are not the reason for the refusal. The NUL is appended to a std::string because one inside
  // the literal would end the text there. The last two rows give a well-formed record to the wrong
  // parser.
  const std::vector<Refused> table = {
      {"empty line", Kind::message, ""},
      {"white space only", Kind::message, " \r"},
      {"not JSON", Kind::message, "hello"},
      {"not an object", Kind::message, R"(["n","hello",null,[]])"},
      {"a string", Kind::message, R"("hello")"},
      {"null", Kind::message, "null"},
      {"missing warnings", Kind::message, R"({"nonce":"n","state":"hello","error":null})"},
      {"missing state", Kind::message, R"({"nonce":"n","error":null,"warnings":[]})"},
      {"missing nonce", Kind::message, R"({"state":"hello","warnings":[]})"},
      {"unknown key", Kind::message,
       R"({"nonce":"n","state":"hello","error":null,"warnings":[],"detail":"x"})"},
      {"duplicate key", Kind::message, R"({"nonce":"n","nonce":"m","state":"hello","warnings":[]})"},
      {"state a number", Kind::message, R"({"nonce":"n","state":1,"warnings":[]})"},
      {"nonce null", Kind::message, R"({"nonce":null,"state":"hello","warnings":[]})"},
      {"error an object", Kind::message, R"({"nonce":"n","state":"done","error":{},"warnings":[]})"},
      {"warnings a text", Kind::message, R"({"nonce":"n","state":"done","warnings":"w"})"},
      {"warnings null", Kind::message, R"({"nonce":"n","state":"done","warnings":null})"},
      {"warning a number", Kind::message, R"({"nonce":"n","state":"done","warnings":[1]})"},
      {"trailing bytes", Kind::message, R"({"nonce":"n","state":"hello","warnings":[]}x)"},
      {"two objects", Kind::message, R"({"nonce":"n","state":"hello","warnings":[]}{})"},
      {"byte-order mark", Kind::message,
       "\xEF\xBB\xBF"
       R"({"nonce":"n","state":"hello","warnings":[]})"},
      {"NUL after the object", Kind::message,
       std::string(R"({"nonce":"n","state":"hello","warnings":[]})") + '\0'},
      {"invalid UTF-8 in a text", Kind::message, "{\"nonce\":\"\xff\",\"state\":\"hello\",\"warnings\":[]}"},
      {"begin without scopes", Kind::begin, R"({"nonce":"n"})"},
      {"begin scopes not a list", Kind::begin, R"({"nonce":"n","scopes":{}})"},
      {"begin unknown key", Kind::begin, R"({"nonce":"n","scopes":[],"count":0})"},
      {"scope unknown key", Kind::begin,
       R"({"nonce":"n","scopes":[{"slug":"BXLM","install":true,"vendor_folder":true,"migrate_legacy":false,"path":"/x"}]})"},
      {"scope without migrate_legacy", Kind::begin,
       R"({"nonce":"n","scopes":[{"slug":"BXLM","install":true,"vendor_folder":true}]})"},
      {"scope without install", Kind::begin,
       R"({"nonce":"n","scopes":[{"slug":"BXLM","vendor_folder":true,"migrate_legacy":false}]})"},
      {"scope flag a text", Kind::begin,
       R"({"nonce":"n","scopes":[{"slug":"BXLM","install":"true","vendor_folder":true,"migrate_legacy":false}]})"},
      {"scope require_absent null", Kind::begin,
       R"({"nonce":"n","scopes":[{"slug":"BXLM","install":true,"vendor_folder":true,"migrate_legacy":false,"require_absent":null}]})"},
      {"scope duplicate key", Kind::begin,
       R"({"nonce":"n","scopes":[{"slug":"BXLM","slug":"KRNQ","install":true,"vendor_folder":true,"migrate_legacy":false}]})"},
      {"operation without plan", Kind::operation, R"({"nonce":"n"})"},
      {"operation unknown key", Kind::operation, R"({"nonce":"n","plan":)" + plan_ok + R"(,"x":1})"},
      {"plan without files", Kind::operation, R"({"nonce":"n","plan":{"slug":"BXLM","source":null}})"},
      {"plan without slug", Kind::operation, R"({"nonce":"n","plan":{"source":null,"files":{}}})"},
      {"plan unknown key", Kind::operation,
       R"({"nonce":"n","plan":{"slug":"BXLM","files":{},"target":"/x"}})"},
      {"plan source a number", Kind::operation,
       R"({"nonce":"n","plan":{"slug":"BXLM","source":1,"files":{}}})"},
      {"plan files a list", Kind::operation, R"({"nonce":"n","plan":{"slug":"BXLM","files":[]}})"},
      {"plan digest a number", Kind::operation, R"({"nonce":"n","plan":{"slug":"BXLM","files":{"a":1}}})"},
      {"plan files key twice", Kind::operation,
       R"({"nonce":"n","plan":{"slug":"BXLM","files":{"a":"x","a":"y"}}})"},
      {"plan flag null", Kind::operation,
       R"({"nonce":"n","plan":{"slug":"BXLM","files":{},"vendor_folder":null}})"},
      {"a message where an operation is due", Kind::operation,
       R"({"nonce":"n","state":"hello","warnings":[]})"},
      {"an operation where a message is due", Kind::message, R"({"nonce":"n","plan":)" + plan_ok + "}"},
  };
  for (const auto& row : table) {
    // The sentence is the same for every fault, so the row's `why` is what tells a failing case
    // from the others.
    EXPECT_EQ(reason_of(row.kind, row.line), "Invalid installer message") << row.why;
  }
}

TEST(ProtocolReading, StrictReadersNameTheKeyForDiagnosis) {
  // The same text as the "unknown key" row above. The read functions work on JSON that is already
  // parsed and say what is wrong with it, where the parse functions give only the general
  // sentence.
  const auto value = json::parse(R"({"nonce":"n","state":"hello","error":null,"warnings":[],"detail":"x"})");
  EXPECT_EQ(read_message(*value).error(), "unknown key `detail`");
  const auto plan = json::parse(R"({"nonce":"n","plan":{"slug":"BXLM"}})");
  // A fault inside a nested object is reported with the key that leads to it. The plan has no
  // "source" either, but that key may be absent, so only `files` is named.
  EXPECT_EQ(read_operation(*plan).error(), "`plan`: missing key `files`");
}

TEST(ProtocolReading, ReadsValidLinesWithTheirDefaults) {
  const auto hello = parse_message_line(R"({"nonce":"n","state":"hello","warnings":[]})");
  ASSERT_TRUE(hello.ok());
  // A missing "error" reads the same as null. The outer parentheses keep the macro from splitting
  // its arguments at the commas inside the braces.
  EXPECT_EQ(*hello, (Message{.nonce = "n", .state = "hello", .error = {}, .warnings = {}}));

  const auto null_error = parse_message_line(R"({"nonce":"n","state":"done","error":null,"warnings":["w"]})");
  ASSERT_TRUE(null_error.ok());
  EXPECT_FALSE(null_error->error.has_value());
  EXPECT_EQ(null_error->warnings, std::vector<std::string>{"w"});

  // Any text is a state here; the receiving logic judges it.
  EXPECT_EQ(parse_message_line(R"({"nonce":"n","state":"Whatever","warnings":[]})")->state, "Whatever");

  // White space around the object, a carriage return before the line feed included.
  EXPECT_TRUE(parse_message_line(" \t{\"nonce\":\"n\",\"state\":\"ready\",\"warnings\":[]}\r").ok());

  // Keys in any order.
  EXPECT_TRUE(parse_message_line(R"({"warnings":[],"state":"ready","nonce":"n"})").ok());

  const auto begin = parse_begin_line(R"({"nonce":"n","scopes":[)" + scope_ok + "]}");
  ASSERT_TRUE(begin.ok());
  ASSERT_EQ(begin->scopes.size(), 1u);
  // The scope text says nothing of require_absent, so this equality also checks that the reader's
  // default matches the one in the struct.
  EXPECT_EQ(begin->scopes[0], (Scope{.slug = "BXLM", .install = true, .vendor_folder = true}));
  EXPECT_FALSE(begin->scopes[0].require_absent);
  EXPECT_TRUE(parse_begin_line(R"({"nonce":"n","scopes":[]})").ok());  // the count is validation's

  const auto operation = parse_operation_line(R"({"nonce":"n","plan":{"slug":"BXLM","files":{"a":"b"}}})");
  ASSERT_TRUE(operation.ok());
  // Neither the source nor any flag was in the line: the source stays unset and the flags take the
  // defaults of Plan. "b" passes as a digest, so reading checks its type and not its form.
  EXPECT_EQ(operation->plan, (Plan{.slug = "BXLM", .source = {}, .files = {{"a", "b"}}}));
}

TEST(ProtocolReading, EveryRecordReadsBackAsWritten) {
  // Over the three scopes each flag occurs both set and clear, so a reader that dropped one or
  // fixed it at a constant would not give back an equal record.
  const Begin begin{
      .nonce = nonce,
      .scopes = {Scope{.slug = "BXLM", .install = true, .vendor_folder = true, .migrate_legacy = true},
                 Scope{.slug = "KRNQ", .install = true, .require_absent = true}, Scope{.slug = "PLVQ"}}};
  const Operation operation{.nonce = nonce, .plan = install_plan()};
  const Message message{.nonce = nonce, .state = "done", .error = "E", .warnings = {"w"}};
  // Returns a view into its argument. Below, that is a temporary which lasts until the end of the
  // whole expression, long enough for the parse; a view kept in a variable would dangle.
  const auto strip = [](const std::string& line) {
    return std::string_view(line).substr(0, line.size() - 1);
  };
  EXPECT_EQ(*parse_begin_line(strip(*encode_line(begin))), begin);
  EXPECT_EQ(*parse_operation_line(strip(*encode_line(operation))), operation);
  EXPECT_EQ(*parse_message_line(strip(*encode_line(message))), message);
}

// Every prefix of a valid line is refused with the one sentence, both as a line and as a stream that
// ends before its line feed; only the whole line reads.
TEST(ProtocolReading, TruncationSweep) {
  // One line of each kind. The accented error text adds cuts that fall inside the encoding of a
  // single character.
  const std::vector<std::pair<Kind, std::string>> fixtures = {
      {Kind::begin,
       *encode_line(Begin{.nonce = nonce,
                          .scopes = {Scope{.slug = "BXLM", .install = true, .vendor_folder = true},
                                     Scope{.slug = "KRNQ"}}})},
      {Kind::operation, *encode_line(Operation{.nonce = nonce, .plan = install_plan()})},
      {Kind::message,
       *encode_line(Message{.nonce = nonce, .state = "done", .error = "Ünïcödé", .warnings = {"w"}})},
  };
  for (const auto& [kind, line] : fixtures) {
    const std::string_view whole = std::string_view(line).substr(0, line.size() - 1);
    EXPECT_EQ(reason_of(kind, whole), "accepted");
    // Runs from the empty prefix to one byte short of the whole, which was accepted just above.
    for (std::size_t length = 0; length < whole.size(); ++length) {
      const std::string_view prefix = whole.substr(0, length);
      ASSERT_EQ(reason_of(kind, prefix), "Invalid installer message") << "prefix of " << length << " bytes";
      // With 7 bytes at a time most prefixes arrive in several pieces, a 20-byte one as 7, 7 and
      // 6. No prefix holds a line feed, so the reader meets the end of the stream while still
      // waiting for one.
      ASSERT_EQ(read_from_bytes(prefix, max_line_bytes, 7).error(), "Installer connection closed");
    }
  }
}

// --- time-outs -----------------------------------------------------------------------------------

TEST(ProtocolTimeouts, DefaultsAreTheProtocolsOwn) {
  // The durations compare by value whatever unit a field is stored in. The test below relies on
  // two of these defaults, 900s for helper_idle and 7200s for helper_batch.
  const ProtocolTimeouts timeouts;
  EXPECT_EQ(timeouts.write, 30s);
  EXPECT_EQ(timeouts.hub_hello, 2s);
  EXPECT_EQ(timeouts.hub_reply, 300s);
  EXPECT_EQ(timeouts.helper_begin, 120s);
  EXPECT_EQ(timeouts.helper_operation, 300s);
  EXPECT_EQ(timeouts.helper_idle, 900s);
  EXPECT_EQ(timeouts.helper_batch, 7200s);
}

// The second argument is the time the batch has already used. The result is the smaller of
// helper_idle and helper_batch minus that time, or nothing once no time is left.
TEST(ProtocolTimeouts, NextOperationWaitsForTheTimeLeftAtMostTheIdleLimit) {
  const ProtocolTimeouts timeouts;
  // All 7200s are left, so the idle limit of 900s decides.
  EXPECT_EQ(next_operation_timeout(timeouts, 0s), std::chrono::microseconds(900s));
  // The turning point: 7200s - 6300s is exactly 900s, and from here on the time left decides.
  EXPECT_EQ(next_operation_timeout(timeouts, 6300s), std::chrono::microseconds(900s));
  // 7200s - 7000s leaves 200s, which is below the idle limit.
  EXPECT_EQ(next_operation_timeout(timeouts, 7000s), std::chrono::microseconds(200s));
  // Guards against rounding to whole seconds, which would turn the last millisecond into zero.
  EXPECT_EQ(next_operation_timeout(timeouts, 7200s - 1ms), std::chrono::microseconds(1ms));
  // A batch whose time is used up has expired: a zero time-out would mean no time-out at all.
  EXPECT_FALSE(next_operation_timeout(timeouts, 7200s).has_value());
  // Past the end the difference is -100s; it must give no value too, not a negative time-out.
  EXPECT_FALSE(next_operation_timeout(timeouts, 7300s).has_value());
}

}  // namespace
}  // namespace hub::elevated
