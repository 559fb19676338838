/*
 * Pins the JSON form of install jobs, snapshots, progress reports and requests, in both
 * directions. The writer tests compare exact bytes built from a few sample jobs, so key order and
 * null handling count as part of the format. The reader tests feed parse_snapshot and
 * read_requests with hand-made text from two case tables, where an empty error means acceptance
 * and other text is the expected message. The round trip joins the two halves: what write_json
 * emits must parse back to an equal value and be written again as the same bytes.
 */
#include "engine/queue_records.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/json/json.h"

namespace hub::engine {
namespace {

// The base sample: a queued install with neither beta field nor detail set. Other samples start as
// copies of it, and stable_json spells out its exact output, so a change here must be matched
// there.
Job stable_job() {
  return Job{
      .id = "4242-1700000000000000000-7",
      .request = {.slug = "BXLM",
                  .name = "BXLM",
                  .action = Action::install,
                  .formats = {"vst3"},
                  .version = "1.2.0"},
      .destination = "VST3: /vst3/Ostrevan",
      .status = Status::queued,
      .phase = "Queued",
      .pct = 0,
  };
}

Job beta_job() {
  Job job = stable_job();
  job.request.beta_release = "0f8fad5b-d9cb-469f-a165-70867728950e";
  job.request.beta_sha256 = std::string(64, 'a');
  job.status = Status::failed;
  job.phase = "Failed";
  job.pct = 42;
  job.detail = "Private download failed. Retry the plugin.";
  return job;
}

// Leaves formats and version unset, and puts both quotes and a backslash in detail so that the
// writer has something to escape.
Job uninstall_job() {
  return Job{
      .id = "1-2-3",
      .request = {.slug = "OSTREVANLAB", .name = "Ostrevan Lab", .action = Action::uninstall},
      .destination = "VST3: /vst3",
      .status = Status::succeeded,
      .phase = "Removed",
      .pct = 100,
      .detail = "Removed \"Ostrevan Lab\" \\ done",
  };
}

// Adjacent raw literals join into one line with no white space between tokens. An absent detail is
// written as null, whereas absent beta fields leave no key at all.
const char* const stable_json =
    R"({"id":"4242-1700000000000000000-7","slug":"BXLM","name":"BXLM","action":"install","formats":["vst3"],)"
    R"("version":"1.2.0","destination":"VST3: /vst3/Ostrevan","status":"queued","phase":"Queued","pct":0,)"
    R"("detail":null})";

TEST(QueueRecords, StableJobExactBytes) { EXPECT_EQ(write_json(stable_job()).value(), stable_json); }

TEST(QueueRecords, BetaJobCarriesBetaKeysBetweenVersionAndDestination) {
  // The digest is spliced in between two raw literals: the first ends just after the opening quote
  // of its value, and the next begins with the closing quote.
  EXPECT_EQ(write_json(beta_job()).value(),
            R"({"id":"4242-1700000000000000000-7","slug":"BXLM","name":"BXLM","action":"install",)"
            R"("formats":["vst3"],"version":"1.2.0","beta_release":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
            R"("beta_sha256":")" +
                std::string(64, 'a') +
                R"(","destination":"VST3: /vst3/Ostrevan","status":"failed","phase":"Failed","pct":42,)"
                R"("detail":"Private download failed. Retry the plugin."})");
}

TEST(QueueRecords, UninstallJobWritesVersionAsNullAndEscapes) {
  EXPECT_EQ(write_json(uninstall_job()).value(),
            R"({"id":"1-2-3","slug":"OSTREVANLAB","name":"Ostrevan Lab","action":"uninstall","formats":[],)"
            R"("version":null,"destination":"VST3: /vst3","status":"succeeded","phase":"Removed","pct":100,)"
            R"("detail":"Removed \"Ostrevan Lab\" \\ done"})");
}

TEST(QueueRecords, EmptySnapshotAndProgress) {
  EXPECT_EQ(write_json(Snapshot{}).value(), R"({"revision":0,"jobs":[],"notice":null})");
  EXPECT_EQ(write_json(Progress{.slug = "KRNQ", .phase = "Downloading · 3 MB", .pct = 40}).value(),
            R"({"slug":"KRNQ","phase":"Downloading · 3 MB","pct":40})");
}

// The beta job with an id of its own: ids never repeat within one history.
Job second_job() {
  Job job = beta_job();
  job.id = "4242-1700000000000000000-8";
  return job;
}

// The revision is the largest unsigned 64-bit value, which a detour through a double would round.
// The three jobs need different ids, since parse_snapshot refuses a snapshot that repeats one.
TEST(QueueRecords, SnapshotRoundTrip) {
  const Snapshot snapshot{
      .revision = 18446744073709551615ULL,
      .jobs = {stable_job(), second_job(), uninstall_job()},
      .notice = "Install history unavailable: Permission denied (os error 13)",
  };
  const auto text = write_json(snapshot);
  ASSERT_TRUE(text.ok()) << text.error();
  const auto back = parse_snapshot(*text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, snapshot);
  // Writing the parsed value again also catches a difference in the text that comparing the
  // structures would not show.
  EXPECT_EQ(write_json(*back).value(), *text);
}

TEST(QueueRecords, ControlCharactersAreEscaped) {
  Job job = stable_job();
  job.detail = std::string("a\nb\x01", 4);
  const auto text = write_json(job).value();
  EXPECT_NE(text.find(R"("detail":"a\nb\u0001")"), std::string::npos) << text;
}

// Queued and running count as active; the other three statuses, cancelled included, count as
// finished.
TEST(QueueRecords, EnumerationTexts) {
  EXPECT_EQ(action_text(Action::repair), "repair");
  EXPECT_EQ(status_text(Status::cancelled), "cancelled");
  EXPECT_TRUE(is_active(Status::queued));
  EXPECT_TRUE(is_active(Status::running));
  EXPECT_TRUE(is_finished(Status::succeeded));
  EXPECT_TRUE(is_finished(Status::failed));
  EXPECT_TRUE(is_finished(Status::cancelled));
}

// One job in a history file, with one member replaced or removed: `job` is the members after the
// id, `tail` what follows the snapshot's closing brace.
std::string history(const std::string& job_members, const std::string& tail = "") {
  return R"({"revision":3,"jobs":[{"id":"1-2-3",)" + job_members + R"(}],"notice":null})" + tail;
}

// A valid job without its id, which the callers supply. Edits rely on its spelling: the status is
// "queued" but the phase "Queued", so a case-sensitive search for either finds only that one.
const std::string good_members =
    R"("slug":"BXLM","name":"BXLM","action":"install","formats":["vst3"],"version":null,)"
    R"("destination":"VST3: /v","status":"queued","phase":"Queued","pct":0,"detail":null)";

// Replaces the first occurrence only, and from must occur in members: a miss records a failure,
// and replace then throws std::out_of_range for the npos position. An empty to removes the member,
// so the caller includes one neighbouring comma in from to keep the JSON well formed.
std::string with(std::string members, const std::string& from, const std::string& to) {
  const auto at = members.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return members.replace(at, from.size(), to);
}

// The parser's own description of a syntax error is not ours to fix; such cases only must fail.
const std::string any_syntax_error = "(any syntax error)";

// The name becomes part of the test's name through the lambda at the end of the table, so it must
// be unique and use only letters, digits and underscores.
struct HistoryCase {
  const char* name;
  std::string text;
  std::string error;  // empty: the read succeeds
};

class HistoryTable : public testing::TestWithParam<HistoryCase> {};

TEST_P(HistoryTable, ReadsOrRefusesTheWholeFile) {
  const auto& c = GetParam();
  const auto read = parse_snapshot(c.text);
  if (c.error.empty()) {
    EXPECT_TRUE(read.ok()) << read.error();
  } else {
    // Fatal, because the error text below exists only when the read failed.
    ASSERT_FALSE(read.ok());
    // The marker is compared by value; a case that carries it has passed once the read is refused,
    // whatever the message.
    if (c.error != any_syntax_error) {
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

// Messages lead from the outside in: the array, the item counted from 0, then the key, so a fault
// in the second job reads "`jobs` item 1". The pct bounds are those of an unsigned byte rather
// than a percentage: 255 passes and 256 fails. The truncated case stops after 40 characters,
// inside the key "slug". In repeated_id the two equal ids have another job between them, so
// comparing neighbours would not be enough.
INSTANTIATE_TEST_SUITE_P(
    Refusals, HistoryTable,
    testing::Values(
        HistoryCase{"good", history(good_members), ""},
        HistoryCase{"duplicate_key_in_job", history(good_members + R"(,"pct":1)"),
                    std::string(json::repeated_key_text)},
        HistoryCase{"duplicate_key_in_snapshot", R"({"revision":1,"revision":2,"jobs":[]})",
                    std::string(json::repeated_key_text)},
        HistoryCase{"trailing_content", history(good_members, "x"), any_syntax_error},
        HistoryCase{"second_document", history(good_members, "{}"), any_syntax_error},
        HistoryCase{"truncated", history(good_members).substr(0, 40), any_syntax_error},
        HistoryCase{"trailing_white_space", history(good_members, " \r\n\t"), ""},
        HistoryCase{"pct_255", history(with(good_members, R"("pct":0)", R"("pct":255)")), ""},
        HistoryCase{"pct_256", history(with(good_members, R"("pct":0)", R"("pct":256)")),
                    "`jobs` item 0: `pct` must be an integer from 0 to 255"},
        HistoryCase{"pct_300", history(with(good_members, R"("pct":0)", R"("pct":300)")),
                    "`jobs` item 0: `pct` must be an integer from 0 to 255"},
        HistoryCase{"pct_negative", history(with(good_members, R"("pct":0)", R"("pct":-1)")),
                    "`jobs` item 0: `pct` must be an integer from 0 to 255"},
        HistoryCase{"pct_fraction", history(with(good_members, R"("pct":0)", R"("pct":1.5)")),
                    "`jobs` item 0: `pct` must be an integer from 0 to 255"},
        HistoryCase{"pct_missing", history(with(good_members, R"(,"pct":0)", "")),
                    "`jobs` item 0: missing key `pct`"},
        HistoryCase{
            "status_paused", history(with(good_members, R"("queued")", R"("paused")")),
            R"(`jobs` item 0: `status` must be one of "queued", "running", "succeeded", "failed", "cancelled")"},
        HistoryCase{
            "status_capitalised", history(with(good_members, R"("queued")", R"("Queued")")),
            R"(`jobs` item 0: `status` must be one of "queued", "running", "succeeded", "failed", "cancelled")"},
        HistoryCase{"action_capitalised", history(with(good_members, R"("install")", R"("Install")")),
                    R"(`jobs` item 0: `action` must be one of "install", "update", "repair", "uninstall")"},
        HistoryCase{"id_missing", R"({"jobs":[{)" + good_members + "}]}", "`jobs` item 0: missing key `id`"},
        HistoryCase{"destination_missing", history(with(good_members, R"("destination":"VST3: /v",)", "")),
                    "`jobs` item 0: missing key `destination`"},
        HistoryCase{"slug_not_text", history(with(good_members, R"("slug":"BXLM")", R"("slug":7)")),
                    "`jobs` item 0: `slug` must be a string"},
        HistoryCase{"formats_not_strings", history(with(good_members, R"(["vst3"])", R"(["vst3",3])")),
                    "`jobs` item 0: `formats` must be an array of strings"},
        HistoryCase{"jobs_missing", R"({"revision":1,"notice":null})", "missing key `jobs`"},
        HistoryCase{"jobs_null", R"({"revision":1,"jobs":null})", "`jobs` must be an array"},
        HistoryCase{"revision_negative", R"({"revision":-1,"jobs":[]})",
                    "`revision` must be an integer from 0 to 18446744073709551615"},
        HistoryCase{"revision_past_64_bits", R"({"revision":18446744073709551616,"jobs":[]})",
                    "`revision` must be an integer from 0 to 18446744073709551615"},
        HistoryCase{"notice_not_text", R"({"jobs":[],"notice":1})", "`notice` must be a string or null"},
        HistoryCase{"not_an_object", "[]", "expected a JSON object"},
        HistoryCase{"second_bad_job", R"({"jobs":[{"id":"a",)" + good_members + R"(},{"id":"b"}]})",
                    "`jobs` item 1: missing key `slug`"},
        HistoryCase{"two_ids",
                    R"({"jobs":[{"id":"a",)" + good_members + R"(},{"id":"b",)" + good_members + "}]}", ""},
        HistoryCase{"repeated_id",
                    R"({"jobs":[{"id":"a",)" + good_members + R"(},{"id":"b",)" + good_members +
                        R"(},{"id":"a",)" + good_members + "}]}",
                    "two jobs have the id `a`"}),
    [](const testing::TestParamInfo<HistoryCase>& info) { return std::string(info.param.name); });

TEST(QueueRecords, EveryTruncatedPrefixIsRefusedCleanly) {
  const std::string whole = write_json(Snapshot{.revision = 9, .jobs = {stable_job(), second_job()}}).value();
  // Runs from the empty text up to all but the last byte. Only that last byte closes the outer
  // object, so no shorter prefix is a complete document.
  for (std::size_t length = 0; length < whole.size(); ++length) {
    EXPECT_FALSE(parse_snapshot(whole.substr(0, length)).ok()) << length;
  }
  // The whole text is accepted, even behind a UTF-8 byte order mark.
  EXPECT_TRUE(parse_snapshot("\xEF\xBB\xBF" + whole).ok());
}

TEST(QueueRecords, DefaultsAndIgnoredKeys) {
  // No revision reads as 0; extra keys at every level are skipped with whatever they hold; null
  // optional fields read as absent; a job without formats reads as an empty list.
  const auto read = parse_snapshot(
      R"({"jobs":[{"id":"1","slug":"KRNQ","name":"KRNQ","action":"uninstall","destination":"VST3: /v",)"
      R"("status":"running","phase":"Removing","pct":50,"future":{"nested":[1,{"x":null}]},)"
      R"("beta_release":null,"beta_sha256":null,"detail":null}],"later":true})");
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->revision, 0u);
  EXPECT_FALSE(read->notice.has_value());
  // Fatal on a wrong count, since the first job is accessed next.
  ASSERT_EQ(read->jobs.size(), 1u);
  const Job& job = read->jobs[0];
  EXPECT_TRUE(job.request.formats.empty());
  EXPECT_FALSE(job.request.version.has_value());
  EXPECT_FALSE(job.request.beta_release.has_value());
  EXPECT_FALSE(job.request.beta_sha256.has_value());
  EXPECT_FALSE(job.detail.has_value());
  EXPECT_EQ(job.status, Status::running);
  EXPECT_EQ(job.pct, 50);
}

struct RequestCase {
  const char* name;
  std::string text;
  std::string error;  // empty: accepted
};

class RequestTable : public testing::TestWithParam<RequestCase> {};

// Parsing and reading are separate steps here. The text must be valid JSON in every case, so that
// an expected error can only come from read_requests.
TEST_P(RequestTable, ReadsTheRequestsArgument) {
  const auto& c = GetParam();
  const auto document = json::parse(c.text);
  ASSERT_TRUE(document.ok()) << document.error();
  const auto read = read_requests(*document);
  if (c.error.empty()) {
    EXPECT_TRUE(read.ok()) << read.error();
  } else {
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), c.error);
  }
}

// Only slug, name and action are needed. Keys that belong to a job are ignored in a request, which
// is why a pct of 900 passes here although a history would refuse it. Messages begin at the item,
// with no array name before it.
INSTANTIATE_TEST_SUITE_P(
    Requests, RequestTable,
    testing::Values(
        RequestCase{"minimal", R"([{"slug":"BXLM","name":"BXLM","action":"uninstall"}])", ""},
        RequestCase{"empty_list", "[]", ""},
        RequestCase{"extra_keys", R"([{"slug":"A","name":"A","action":"repair","id":"x","pct":900}])", ""},
        RequestCase{"name_missing", R"([{"slug":"A","action":"install"}])", "item 0: missing key `name`"},
        RequestCase{"action_capitalised", R"([{"slug":"A","name":"A","action":"Install"}])",
                    R"(item 0: `action` must be one of "install", "update", "repair", "uninstall")"},
        RequestCase{"second_bad", R"([{"slug":"A","name":"A","action":"install"},{"slug":"B"}])",
                    "item 1: missing key `name`"},
        RequestCase{"version_number", R"([{"slug":"A","name":"A","action":"install","version":1}])",
                    "item 0: `version` must be a string or null"},
        RequestCase{"not_a_list", R"({"slug":"A"})", "expected a JSON array"}),
    [](const testing::TestParamInfo<RequestCase>& info) { return std::string(info.param.name); });

TEST(QueueRecords, RequestFieldsAndNulls) {
  const auto document = json::parse(
      R"([{"slug":"A","name":"A","action":"update","formats":["vst3","au"],"version":null,"beta_release":null},)"
      R"({"slug":"B","name":"B","action":"install","version":"2.0","beta_release":"r","beta_sha256":"d"}])");
  const auto read = read_requests(document.value());
  ASSERT_TRUE(read.ok()) << read.error();
  ASSERT_EQ(read->size(), 2u);
  // The expected request leaves version and the beta fields unset, so equality shows that a null
  // reads the same as a missing key. The extra parentheses stop the preprocessor from splitting
  // the braced list at its commas.
  EXPECT_EQ((*read)[0],
            (Request{.slug = "A", .name = "A", .action = Action::update, .formats = {"vst3", "au"}}));
  EXPECT_EQ((*read)[1], (Request{.slug = "B",
                                 .name = "B",
                                 .action = Action::install,
                                 .version = "2.0",
                                 .beta_release = "r",
                                 .beta_sha256 = "d"}));
}

}  // namespace
}  // namespace hub::engine
