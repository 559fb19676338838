// The beta archive download, the beta API request and the grants read against the beta stand-in: each
// served answer of the tables gets its sentence, nothing is fetched after the first failure, and the
// storage requests carry no header of the Hub's own.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "account/beta_api.h"
#include "account/beta_download.h"
#include "account/beta_plan.h"
#include "beta_env.h"
#include "support/loopback_ports.h"

namespace hub::account {
namespace {

using Json = test::BetaService::Json;
using test::Reply;

// Four parts of 24,000 bytes, each a different byte.
std::string four_part_archive() {
  std::string archive;
  // Equal lengths and distinct bytes mean that a swapped or repeated part keeps the 96,000 byte
  // total but changes the content, so only a look at the bytes or digests can catch it.
  for (char c : {'a', 'b', 'c', 'd'}) archive += std::string(24'000, c);
  return archive;
}

std::string upper(std::string text) {
  // The cast to unsigned char comes first because std::toupper is undefined for negative values,
  // which a plain char can hold.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class BetaRequests : public ::testing::Test {
 protected:
  BetaRequests() {
    world.beta.publish({.slug = test::beta_slug,
                        .release_id = test::beta_release_id,
                        .version = "3.0.0-beta",
                        .archive = four_part_archive(),
                        .part_count = 4,
                        .revision = 1,
                        .formats = {"vst3"},
                        .platforms = {"win"},
                        .name = {}});
    options = world.options();
  }

  // Makes the download plan that the tests then alter. A function returning a value cannot use
  // ASSERT, so a failed plan is recorded with EXPECT and an empty Download comes back; a caller
  // that needs the parts has to check for them.
  engine::Download plan() {
    auto plan = prepare_beta_download(test::BetaWorld::job(), world.token, options);
    EXPECT_TRUE(plan.ok()) << plan.error();
    return plan.ok() ? *plan : engine::Download{};
  }

  test::BetaWorld world;
  BetaOptions options;
};

TEST_F(BetaRequests, FourPartsWithUpperCaseDigestsMakeTheArchiveInOrder) {
  engine::Download download = plan();
  ASSERT_EQ(download.parts.size(), 4u);
  // The planned digests are rewritten in upper case, so the download succeeds only if its
  // comparison ignores the case of hex digits, for the whole archive as well as for the parts.
  download.sha256 = upper(download.sha256);
  for (auto& part : download.parts) part.sha256 = upper(part.sha256);
  auto archive = download_beta_archive(download, options);
  ASSERT_TRUE(archive.ok()) << archive.error();
  EXPECT_EQ(*archive, four_part_archive());
  const auto storage = world.beta.storage_requests();
  ASSERT_EQ(storage.size(), 4u);
  // The log is in order of arrival, so matching entry i to part i shows that the parts were asked
  // for from 0 to 3, once each.
  for (std::size_t i = 0; i < storage.size(); ++i) {
    EXPECT_TRUE(storage[i].path.ends_with("/win.zip.part" + std::to_string(i)));
    EXPECT_EQ(storage[i].header("Authorization"), "");
    EXPECT_EQ(storage[i].header("apikey"), "");
  }
}

// Part 0 is served intact in each row and part 1 is spoiled. The expected count of 2 is therefore
// part 0 plus the failing part 1; a third request would mean that the download went on after a
// failure.
TEST_F(BetaRequests, TheDownloadTable) {
  struct Case {
    const char* name;
    std::function<void(Reply&)> part1;  // changes the answer of part 1
    std::string sentence;
    std::size_t requests;  // storage requests made in all
  };
  const std::string part_sentence(beta_part_integrity_sentence);
  const std::string failed(private_download_failed_sentence);
  // Named once because the loop recognises this row by its text in order to give it the short
  // time-out; a second spelling could drift apart from the first.
  static constexpr const char* stall_row = "a stall past the time-out";
  const std::vector<Case> cases{
      {"one byte longer", [](Reply& r) { r.body += "b"; }, part_sentence, 2},
      {"one byte longer, without Content-Length",
       [](Reply& r) {
         // The body is now 24,001 bytes and no length is announced, so the excess can be noticed
         // only while the bytes arrive.
         r.body += "b";
         r.chunked = true;
       },
       part_sentence, 2},
      {"8 MiB longer, without Content-Length",
       [](Reply& r) {
         r.body += std::string(8u << 20, 'b');
         r.chunked = true;
       },
       part_sentence, 2},
      {"one byte shorter", [](Reply& r) { r.body.pop_back(); }, part_sentence, 2},
      {"part 2's bytes at part 1's address", [](Reply& r) { r.body = std::string(24'000, 'c'); },
       part_sentence, 2},
      {"404", [](Reply& r) { r = Reply::with_body("gone", 404); }, failed, 2},
      {"500 with a long body", [](Reply& r) { r = Reply::with_body(std::string(1 << 20, 'x'), 500); }, failed,
       2},
      {"a 302 to https", [](Reply& r) { r = Reply::redirect("/elsewhere/part"); }, failed, 2},
      {"a 302 to http", [](Reply& r) { r = Reply::redirect("http://127.0.0.1:9/part"); }, failed, 2},
      {"a 303 without Location",
       [](Reply& r) {
         r = Reply::with_body("moved", 303);
         r.headers.clear();
       },
       failed, 2},
      {stall_row, [](Reply& r) { r.stall_after = 10; }, failed, 2},
      {"cut after the head", [](Reply& r) { r.cut_after = 100; },
       std::string(private_download_interrupted_sentence), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the stall row waits for the time-out; the others get one long enough for a loaded machine,
    // so a slow 8 MiB body is never mistaken for a stall.
    const bool stalls = std::string_view(c.name) == stall_row;
    options.archive_timeout = stalls ? std::chrono::milliseconds(1500) : std::chrono::milliseconds(60'000);
    // Drops the previous row's script, so the plan is made against unaltered storage.
    world.beta.script_storage({});
    const engine::Download download = plan();
    // The log keeps growing across the rows, so each row counts from its own starting point.
    const std::size_t before = world.beta.storage_requests().size();
    // The script holds the row by reference; that works because the table outlives the loop.
    world.beta.script_storage([&c](std::size_t index, Reply& reply) {
      if (index == 1) c.part1(reply);
    });
    auto archive = download_beta_archive(download, options);
    ASSERT_FALSE(archive.ok());
    EXPECT_EQ(archive.error(), c.sentence);
    EXPECT_EQ(world.beta.storage_requests().size() - before, c.requests);
    // The relative Location of the first 302 row leads back to this server, so a redirect that was
    // followed would show up here.
    EXPECT_EQ(world.accounts.server().requests("/elsewhere/part"), 0);
  }
}

TEST_F(BetaRequests, TheWholeDigestIsCheckedAfterTheParts) {
  engine::Download download = plan();
  // A well-formed digest of 64 hex digits that does not fit the archive. The parts keep their
  // right digests, so all four are fetched and pass before the whole is refused, hence the 4
  // requests.
  download.sha256 = std::string(64, 'e');
  auto archive = download_beta_archive(download, options);
  ASSERT_FALSE(archive.ok());
  EXPECT_EQ(archive.error(), beta_archive_integrity_sentence);
  EXPECT_EQ(world.beta.storage_requests().size(), 4u);
}

TEST_F(BetaRequests, TheBetaApiAnswers) {
  struct Case {
    const char* name;
    Reply reply;
    std::string sentence;  // empty: `[1]` comes back
  };
  // The redirect carries a body that would parse. Code that ignored the status and read the body
  // would return an answer, and the row would fail.
  Reply moved = Reply::redirect("http://127.0.0.1:9/api/hub-beta");
  moved.body = R"({"plugins":[]})";
  moved.content_type = "application/json";
  Reply unlocated = Reply::with_body(R"({"plugins":[]})", 300);
  // The body is 2,097,153 bytes: a "1" and 2,097,152 spaces. Cut at 2 MiB it would still be the
  // valid JSON value 1, so a reader that truncates at the limit would wrongly succeed.
  Reply padded = Reply::with_body("1" + std::string(2u << 20, ' '));
  // Many JSON parsers accept a repeated key and keep one of its values, so that row passes only if
  // duplicates are refused on purpose.
  const std::vector<Case> cases{
      {"401", Reply::with_body("{}", 401), std::string(beta_sign_in_again_sentence)},
      {"403", Reply::with_body("{}", 403), std::string(beta_no_access_sentence)},
      {"404", Reply::with_body("{}", 404), std::string(beta_unavailable_sentence)},
      {"503", Reply::with_body("{}", 503), std::string(beta_unavailable_sentence)},
      {"409", Reply::with_body("{}", 409), std::string(beta_changed_sentence)},
      {"418", Reply::with_body("{}", 418), std::string(beta_load_failed_sentence)},
      {"500", Reply::with_body("{}", 500), std::string(beta_load_failed_sentence)},
      {"[1]", Reply::with_body("[1]"), ""},
      {"2 MiB + 1 byte whose first 2 MiB parse", padded, std::string(beta_unreadable_sentence)},
      {"not JSON", Reply::with_body("<html>"), std::string(beta_unreadable_sentence)},
      {"a key given twice", Reply::with_body(R"({"payload":"a","payload":"b"})"),
       std::string(beta_unreadable_sentence)},
      {"a 302 to http:// with a JSON body", moved, std::string(beta_unreadable_sentence)},
      {"a 300 without Location with a JSON body", unlocated, std::string(beta_unreadable_sentence)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world.beta.script_catalog_reply(c.reply);
    auto answer = beta_api_get(world.token, "", options);
    if (c.sentence.empty()) {
      ASSERT_TRUE(answer.ok()) << answer.error();
      EXPECT_EQ(*answer, Json::array({1}));
    } else {
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(answer.error(), c.sentence);
    }
  }
  const test::RefusingPort closed_port;
  options.site_origin = closed_port.https_origin();
  EXPECT_EQ(beta_api_get(world.token, "", options).error(), beta_unreachable_sentence);
}

TEST_F(BetaRequests, TheGrantsRead) {
  auto access = beta_access(world.token, options);
  ASSERT_TRUE(access.ok()) << access.error();
  EXPECT_EQ((*access)["configured"], true);
  ASSERT_EQ((*access)["grants"].size(), 1u);
  EXPECT_EQ((*access)["grants"][0]["product_slug"], test::beta_slug);
  const auto sent = world.beta.grants_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/rest/v1/hub_beta_grants");
  EXPECT_EQ(sent[0].query, "select=id,product_slug,group_key,source,expires_at&order=created_at.desc");
  // Collecting the names in the order sent checks three things at once: both headers are present,
  // neither is repeated, and apikey comes before Authorization.
  std::vector<std::string> names;
  for (const auto& [name, value] : sent[0].headers) {
    if (name == "apikey" || name == "Authorization") names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"apikey", "Authorization"}));
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + world.token);

  struct Case {
    const char* name;
    Reply reply;
    std::string answer_or_sentence;  // the answer's compact JSON, or the sentence
  };
  const std::string unloaded(beta_access_unloaded_sentence);
  const std::string invalid(beta_access_invalid_sentence);
  // A 404 is not an error here: it gives an answer with configured set to false and no grants,
  // while a 403 gives a sentence. The oversized row is 10,485,761 spaces, one byte past 10 MiB.
  const std::vector<Case> cases{
      {"[]", Reply::with_body("[]"), R"({"configured":true,"grants":[]})"},
      {"unknown keys", Reply::with_body(R"([{"id":"g","extra":{"x":[1]}}])"),
       R"({"configured":true,"grants":[{"id":"g","extra":{"x":[1]}}]})"},
      {"{}", Reply::with_body("{}"), invalid},
      {"HTML", Reply::with_body("<html></html>"), invalid},
      {"10 MiB + 1", Reply::with_body(std::string((10u << 20) + 1, ' ')),
       std::string(beta_access_unreadable_sentence)},
      {"401", Reply::with_body("{}", 401), std::string(beta_access_expired_sentence)},
      {"404", Reply::with_body("{}", 404), R"({"configured":false,"grants":[]})"},
      {"403", Reply::with_body("{}", 403), unloaded},
      {"a 302", Reply::redirect("/rest/v1/elsewhere"), unloaded},
      {"a 300 without Location", Reply::with_body("[]", 300), unloaded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world.beta.script_grants_reply(c.reply);
    auto answer = beta_access(world.token, options);
    // Success and failure are folded into one string, so an answer where a sentence was expected,
    // or the reverse, fails with both texts shown.
    EXPECT_EQ(answer.ok() ? answer->dump() : answer.error(), c.answer_or_sentence);
  }
  // The 302 row points at this path, so zero requests shows that the grants read does not follow
  // redirects.
  EXPECT_EQ(world.accounts.server().requests("/rest/v1/elsewhere"), 0);
  const test::RefusingPort closed_port;
  options.account_url = closed_port.https_origin();
  EXPECT_EQ(beta_access(world.token, options).error(), unloaded);
}

}  // namespace
}  // namespace hub::account
