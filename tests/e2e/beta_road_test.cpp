// The beta road through hub-test-bridge: the catalog of the beta stand-in, a beta install over the real
// road (signed plan, archive parts from storage, the checks, placement, installed.json), sign-out with
// beta jobs queued, retries with a new token, failures that leave everything as it was, and the
// catalog's completion rules over a temp Wine prefix. Driven by commands and events only; the access
// token never reaches a job, a trace line or a Hub file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "demo_archives/demo_archives.h"
#include "hub/build_config.h"
#include "platform/crypto/sha256.h"
#include "platform/json/json.h"
#include "support/account_service.h"
#include "support/beta_service.h"
#include "support/bridge_process.h"
#include "support/event_stream.h"
#include "support/https_server.h"
#include "support/temp_dir.h"

namespace hub {
namespace {

namespace fs = std::filesystem;
using json::Value;
using Records = std::map<std::string, std::string>;

constexpr const char* user = "tester@ostrevan.test";
constexpr const char* granvek_release = "0f1e2d3c-4b5a-6978-8a9b-acbdcedf0011";
constexpr const char* bxlm_release = "aa1e2d3c-4b5a-6978-8a9b-acbdcedf0022";
constexpr const char* beta_version = "3.0.0-beta";
// Compared in full with a job's detail, so it has to match the Hub's sentence character for
// character.
const std::string sign_in_again = "Sign in again and retry this beta installation.";

class BetaRoad : public ::testing::Test {
 protected:
  BetaRoad()
      : accounts(std::string(config::account_publishable_key)),
        beta(site, accounts, std::string(config::account_publishable_key), home / "keys") {
    {
      // The bridge takes a single CA file while the two servers each have their own, so both
      // certificates are joined into one. The inner scope closes the stream, so the file is
      // complete before the bridge starts.
      std::ofstream out(home / "trust.pem", std::ios::binary);
      for (const auto& part : {site.ca_file(), accounts.ca_file()}) out << test::read_file(part);
    }
    // Written before the bridge starts. It sends VST3 installs to the plugins folder under the
    // temp home, which is where bundle() looks for them.
    home.write("config/com.dadezazuz.hub/settings.json", Value{{"vst3_dir", plugins().string()}}.dump());
    fs::create_directories(plugins());
    bridge = std::make_unique<test::BridgeProcess>(
        HUB_TEST_BRIDGE, home.path(),
        std::map<std::string, std::string>{{"OSTREVAN_HUB_SITE", site.base_url()},
                                           {"OSTREVAN_HUB_ACCOUNT_URL", accounts.base_url()},
                                           {"OSTREVAN_HUB_CA_FILE", (home / "trust.pem").string()},
                                           {"OSTREVAN_HUB_BETA_PUBKEY", beta.public_key()},
                                           {"OSTREVAN_HUB_TRACE_COMMANDS", (home / "trace").string()}});
    token = accounts.issue_access_token(user);
    // Two parts, so that the install test can count two storage requests and the failure test can
    // damage the second part alone.
    publish_beta("GRANVEK", granvek_release, demo::demo_archive("GRANVEK", beta_version), 2);
    beta.grant(user, "GRANVEK");
  }

  fs::path plugins() const { return home / "plugins"; }
  fs::path bundle(const std::string& slug) const { return plugins() / (slug + ".vst3"); }
  fs::path installed_file() const { return home / "config" / "com.dadezazuz.hub" / "installed.json"; }

  // Publishing a slug and release again with a higher revision puts the new build in the catalog
  // in place of the earlier one. The version is beta_version whatever archive is passed, which
  // lets a test change the bytes without changing the version.
  void publish_beta(const std::string& slug, const std::string& release, std::string archive,
                    std::size_t parts, std::uint32_t revision = 1) {
    beta.publish({.slug = slug,
                  .release_id = release,
                  .version = beta_version,
                  .archive = std::move(archive),
                  .part_count = parts,
                  .revision = revision,
                  .formats = {"vst3"},
                  .platforms = {"win"},
                  .name = {}});
  }

  // The stable catalog of one release, its archive answered by `archive_handler` when given.
  void publish_stable(const std::string& slug, const std::string& version,
                      test::Handler archive_handler = {}) {
    // Built even when a handler is given, because the catalog's digest and size come from it. A
    // handler therefore has to answer with these same bytes for the install to succeed.
    const std::string archive = demo::demo_archive(slug, version);
    const std::string path = "/downloads/hub/" + slug + "-win.zip";
    if (archive_handler) {
      site.serve(path, std::move(archive_handler));
    } else {
      site.serve(path, test::Reply::with_body(archive));
    }
    const Value plugin = {
        {"slug", slug},
        {"name", slug},
        {"blurb", "A demo plugin."},
        {"version", version},
        {"downloads", {{"win", site.url(path)}}},
        {"artifacts", {{"win", {{"sha256", crypto::sha256_hex(archive)}, {"size_bytes", archive.size()}}}}},
        {"paid", false}};
    site.serve("/hub/catalog.json", test::Reply::with_body(Value{{"plugins", {plugin}}}.dump()));
  }

  static Value beta_request(const std::string& slug, const std::string& release,
                            const std::optional<std::string>& sha256 = std::nullopt) {
    Value out = {{"slug", slug},
                 {"name", slug},
                 {"action", "install"},
                 {"formats", {"vst3"}},
                 {"version", beta_version},
                 {"beta_release", release}};
    // Without a digest the member is left out altogether instead of being sent as null. With one,
    // the request is tied to that exact build, which the case of a plan for another build relies
    // on.
    if (sha256) out["beta_sha256"] = *sha256;
    return out;
  }

  Value enqueue(const Value& requests, const std::string& with_token) {
    // Answers once the jobs are queued, not when they are done; call settle() before looking at
    // results.
    return bridge->invoke("enqueue_install_jobs", {{"requests", requests}, {"token", with_token}});
  }

  Value settle() { return bridge->wait_for_queue(test::queue_settled); }

  Value catalog(const std::string& with_token) {
    // On an error answer the expectation is recorded and a null value is returned, since
    // EXPECT_TRUE doesn't end the test.
    const Value answer = bridge->invoke("get_beta_catalog", {{"token", with_token}});
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
    return answer.contains("ok") ? answer["ok"] : Value();
  }

  Records installed() const {
    Records records;
    // A missing file counts as no records. The map holds every key of the file, so comparing two
    // of these maps covers the "@beta-sha256:" digests as well as the versions.
    if (!fs::exists(installed_file())) return records;
    auto parsed = json::parse(test::read_file(installed_file()));
    EXPECT_TRUE(parsed.ok());
    if (parsed) {
      for (const auto& [key, value] : parsed->items()) records[key] = value.get<std::string>();
    }
    return records;
  }

  bool download_folders_left() const {
    if (!fs::exists(home / "tmp")) return false;
    // Searches at every depth and by name prefix, so a leftover folder is found wherever under tmp
    // it was made. A tmp folder that doesn't exist means nothing was left.
    for (const auto& entry : fs::recursive_directory_iterator(home / "tmp")) {
      if (entry.path().filename().string().starts_with("ostvhub_dl_")) return true;
    }
    return false;
  }

  // No file of the Hub (settings, records, history, trace) holds `secret`.
  void expect_nowhere_on_disk(const std::string& secret) const {
    for (const fs::path& root : {home / "config", home / "data", home / "tmp"}) {
      if (!fs::exists(root)) continue;
      for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        EXPECT_EQ(test::read_file(entry.path()).find(secret), std::string::npos) << entry.path();
      }
    }
    // The trace lies directly in home, outside the three folders walked above, so it is read
    // separately.
    EXPECT_EQ(test::read_file(home / "trace").find(secret), std::string::npos);
  }

  test::TempDir home;
  test::HttpsServer site;
  test::AccountService accounts;
  test::BetaService beta;
  std::unique_ptr<test::BridgeProcess> bridge;
  std::string token;
};

TEST_F(BetaRoad, InstallsOverTheRealRoadAndTheCatalogFollows) {
  const std::string archive = demo::demo_archive("GRANVEK", beta_version);
  // The fixture published an archive made from the same slug and version, so this digest is the
  // one the catalog, the plan and the installed record should all show.
  const std::string digest = crypto::sha256_hex(archive);
  Value before = catalog(token);
  ASSERT_EQ(before["plugins"].size(), 1u) << before.dump();
  const Value row = before["plugins"][0];
  EXPECT_EQ(row["installed"], false);
  EXPECT_EQ(row["ver"], beta_version);
  EXPECT_EQ(row["beta_sha256"], digest);
  EXPECT_EQ(row["beta_revision"], 1);
  EXPECT_EQ(row["build_update"], false);
  EXPECT_FALSE(row.contains("update"));
  EXPECT_EQ(row["install_locations"], Value::array());
  EXPECT_EQ(row["phase"], "beta");
  EXPECT_EQ(row["available"], true);
  EXPECT_EQ(row["beta_formats"], Value::array({"vst3"}));

  // Opened before the job is queued; a stream opened later could miss the first phases, which are
  // compared from "Queued" on.
  test::EventStream events(bridge->port());
  ASSERT_TRUE(events.wait_until_open());
  const Value queued = enqueue(Value::array({beta_request("GRANVEK", granvek_release, digest)}), token);
  ASSERT_TRUE(queued.contains("ok")) << queued.dump();
  const Value snapshot = settle();
  const Value job = snapshot["jobs"].back();
  ASSERT_EQ(job["status"], "succeeded") << job.dump();
  // A beta install leaves two records, the version and the digest of the archive. The digest is
  // what later tells two builds of one version apart. Comparing the whole map also shows that
  // nothing else was recorded.
  EXPECT_EQ(installed(), (Records{{"GRANVEK", beta_version}, {"@beta-sha256:GRANVEK", digest}}));
  EXPECT_EQ(
      crypto::sha256_hex(test::read_file(bundle("GRANVEK") / "Contents" / "x86_64-win" / "GRANVEK.vst3")),
      crypto::sha256_hex(demo::demo_executable("GRANVEK", beta_version)));

  // The queue settled by the command's answer; the event stream may still be delivering the worker's
  // snapshots and the enqueue's own, so the phases are read once both have arrived.
  ASSERT_TRUE(events.wait_for_job(job["id"], "succeeded", queued["ok"]["revision"]));
  // Only the first four phases are compared, and std::min keeps the range inside the vector when
  // fewer arrived. A short list then fails the comparison instead of reading past its end.
  const auto phases = events.phases_of(job["id"]);
  EXPECT_EQ(
      std::vector<std::string>(phases.begin(), phases.begin() + std::min<std::size_t>(phases.size(), 4)),
      (std::vector<std::string>{"Queued", "Starting", "Connecting", "Extracting"}));
  for (const auto& phase : phases) EXPECT_FALSE(phase.starts_with("Downloading")) << phase;
  // One request for each of the two published parts. Together with the single plan request below,
  // this shows that nothing was fetched twice.
  EXPECT_EQ(beta.storage_requests().size(), 2u);
  ASSERT_EQ(beta.plan_requests().size(), 1u);
  EXPECT_EQ(beta.plan_requests()[0].header("Authorization"), "Bearer " + token);

  const Value after = catalog(token)["plugins"][0];
  EXPECT_EQ(after["installed"], true);
  EXPECT_EQ(after["ver"], beta_version);
  EXPECT_FALSE(after.contains("update"));
  EXPECT_EQ(after["install_locations"], Value::array({bundle("GRANVEK").string()}));

  // A revision-2 build of the same version is a build update.
  publish_beta("GRANVEK", granvek_release, demo::demo_archive("GRANVEK", "3.0.1-beta"), 0, 2);
  // The archive was made from "3.0.1-beta" only to get other bytes; the published version is still
  // 3.0.0-beta. The revision is now 2 and the digest differs from the recorded one, so
  // build_update is true and update names the version that is already installed.
  const Value rebuilt = catalog(token)["plugins"][0];
  EXPECT_EQ(rebuilt["beta_revision"], 2);
  EXPECT_EQ(rebuilt["build_update"], true);
  EXPECT_EQ(rebuilt["update"], beta_version);

  for (const auto& event : events.events()) EXPECT_EQ(event.dump().find(token), std::string::npos);
  expect_nowhere_on_disk(token);
}

TEST_F(BetaRoad, SignOutFailsQueuedBetaJobsAndARetryCarriesTheNewToken) {
  publish_beta("BXLM", bxlm_release, demo::demo_archive("BXLM", beta_version), 0);
  beta.grant(user, "BXLM");
  // The stable job's archive waits until the test lets it go, so the beta jobs are still queued.
  std::promise<void> release_stable;
  // The handler is stored as a copyable callable and a plain std::future can't be copied, so it
  // captures a shared one. The same future can also be waited on by more than one request.
  std::shared_future<void> released = release_stable.get_future().share();
  const std::string stable_archive = demo::demo_archive("QMX7ZA", "1.0.0");
  publish_stable("QMX7ZA", "1.0.0", [released, stable_archive](const test::ReceivedRequest&) {
    released.wait();
    return test::Reply::with_body(stable_archive);
  });
  // Lets the stable download go when a failed ASSERT returns early. On the normal path the promise
  // is already set, so set_value throws future_error here; it is caught because an exception
  // leaving a destructor would end the process.
  struct Release {
    std::promise<void>& promise;
    ~Release() {
      try {
        promise.set_value();
      } catch (const std::future_error&) {
      }
    }
  } guard{release_stable};

  const Value stable = {{"slug", "QMX7ZA"},
                        {"name", "QMX7ZA"},
                        {"action", "install"},
                        {"formats", {"vst3"}},
                        {"version", "1.0.0"}};
  // The stable job goes first so that its blocked download holds up the two beta jobs behind it.
  // That order also fixes the indexes read below: 0 is stable, 1 and 2 are beta.
  const Value queued = enqueue(
      Value::array({stable, beta_request("GRANVEK", granvek_release), beta_request("BXLM", bxlm_release)}),
      token);
  ASSERT_TRUE(queued.contains("ok")) << queued.dump();
  // Has to come before the stable job is released; otherwise the beta jobs could start while their
  // token was still there.
  ASSERT_TRUE(bridge->invoke("clear_beta_credentials").contains("ok"));
  release_stable.set_value();

  const Value snapshot = settle();
  ASSERT_EQ(snapshot["jobs"].size(), 3u);
  EXPECT_EQ(snapshot["jobs"][0]["status"], "succeeded") << snapshot.dump();
  for (int i : {1, 2}) {
    EXPECT_EQ(snapshot["jobs"][i]["status"], "failed");
    EXPECT_EQ(snapshot["jobs"][i]["detail"], sign_in_again);
  }
  // The jobs failed without asking the service for a plan, so the old token was not used after
  // sign-out.
  EXPECT_TRUE(beta.plan_requests().empty());

  const std::string renewed = accounts.issue_access_token(user);
  // The failed jobs are run again in place, so indexes 1 and 2 still name them. They take the
  // token given with this command, as the plan requests below confirm.
  const Value retried = bridge->invoke("retry_failed_installs", {{"token", renewed}});
  ASSERT_TRUE(retried.contains("ok")) << retried.dump();
  const Value again = settle();
  for (int i : {1, 2}) EXPECT_EQ(again["jobs"][i]["status"], "succeeded") << again.dump();
  const auto plans = beta.plan_requests();
  ASSERT_EQ(plans.size(), 2u);
  for (const auto& plan : plans) EXPECT_EQ(plan.header("Authorization"), "Bearer " + renewed);
  EXPECT_TRUE(fs::exists(bundle("BXLM")));
  expect_nowhere_on_disk(token);
  expect_nowhere_on_disk(renewed);
}

TEST_F(BetaRoad, FailuresLeaveTheInstalledCopyAsItWas) {
  const std::string digest = crypto::sha256_hex(demo::demo_archive("GRANVEK", beta_version));
  ASSERT_TRUE(enqueue(Value::array({beta_request("GRANVEK", granvek_release)}), token).contains("ok"));
  ASSERT_EQ(settle()["jobs"].back()["status"], "succeeded");
  // Clears the finished job from the list, so that each case below starts without the baseline
  // install in it.
  ASSERT_TRUE(bridge->invoke("clear_install_history").contains("ok"));
  const Records records = installed();
  const fs::path executable = bundle("GRANVEK") / "Contents" / "x86_64-win" / "GRANVEK.vst3";
  // Read before any failure is arranged; the records and these bytes are the state that every case
  // has to leave untouched.
  const std::string old_executable = test::read_file(executable);

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string sentence;
  };
  const std::vector<Case> cases{
      {"a part with other bytes",
       [&] {
         beta.script_storage([](std::size_t index, test::Reply& reply) {
           // Index 1 is the second of the two parts. Flipping the lowest bit of one byte, say 0x50
           // to 0x51, keeps the length the same, so only a check of the content can notice it.
           if (index == 1) reply.body[10] ^= 1;
         });
       },
       "Beta archive part failed integrity verification. Your installed copy was not changed."},
      {"a part cut after the head",
       [&] {
         beta.script_storage([](std::size_t index, test::Reply& reply) {
           if (index == 1) reply.cut_after = 50;
         });
       },
       "Private download interrupted. Retry the plugin."},
      {"a plan for another build",
       [&] {
         // The request carries the digest of the published build, while the record now names 64
         // times 'c'. The mismatch has to stop the job as a changed build.
         beta.script_record([](test::BetaService::Json& record) { record["sha256"] = std::string(64, 'c'); });
       },
       "Beta build changed. Refresh the library and start a new install."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both scripts are reset before each case arranges its own. Otherwise the cut part of the
    // second case would still be in force when the third one runs.
    beta.script_storage({});
    beta.script_record({});
    c.arrange();
    ASSERT_TRUE(
        enqueue(Value::array({beta_request("GRANVEK", granvek_release, digest)}), token).contains("ok"));
    const Value job = settle()["jobs"].back();
    EXPECT_EQ(job["status"], "failed");
    EXPECT_EQ(job["detail"], c.sentence);
    EXPECT_EQ(installed(), records);
    EXPECT_EQ(test::read_file(executable), old_executable);
    // A failed job has to clean up its downloads too, not just leave the installed copy and its
    // records alone.
    EXPECT_FALSE(download_folders_left());
    ASSERT_TRUE(bridge->invoke("clear_install_history").contains("ok"));
  }
}

TEST_F(BetaRoad, EveryBetaJobQueuedIntoAnIdleQueueFindsItsToken) {
  // Makes every job fail on the plan it receives, so a round ends without an install. The plan
  // request has been sent by then, and its Authorization header shows which token the job found.
  beta.script_record([](test::BetaService::Json& record) { record["kind"] = "refused"; });
  // The queue is idle at the start of each round, so a job may be picked up as soon as it is
  // queued. Repeating this 100 times gives a job that runs ahead of its token many chances to show
  // up.
  for (int round = 0; round < 100; ++round) {
    const std::string fresh = accounts.issue_access_token(user);
    ASSERT_TRUE(enqueue(Value::array({beta_request("GRANVEK", granvek_release)}), fresh).contains("ok"));
    const Value job = settle()["jobs"].back();
    // A job without a token would end with the sign_in_again sentence, as after sign-out, so this
    // text alone tells the two failures apart.
    ASSERT_EQ(job["detail"], "Beta download information expired or is invalid. Refresh and retry.") << round;
    const auto plans = beta.plan_requests();
    // Plan requests add up over the rounds: 1 after round 0, 100 after round 99. A missing or
    // repeated request fails in the round where it happens.
    ASSERT_EQ(plans.size(), static_cast<std::size_t>(round + 1));
    ASSERT_EQ(plans.back().header("Authorization"), "Bearer " + fresh) << round;
    ASSERT_TRUE(bridge->invoke("clear_install_history").contains("ok"));
  }
}

// The catalog's completion rules over the Wine prefix of the bridge: service documents in, the rows
// as the page receives them out.
TEST_F(BetaRoad, TheCatalogCompletesEachRelease) {
  // Bare folders are enough here, as the catalog takes a bundle's presence as installed. GRANVEK
  // gets a folder but no record, BXLM gets both, and QMX7ZA gets two folders in different places.
  fs::create_directories(bundle("GRANVEK"));
  fs::create_directories(bundle("BXLM"));
  fs::create_directories(bundle("QMX7ZA"));
  fs::create_directories(plugins() / "Ostrevan" / "QMX7ZA.vst3");
  home.write("config/com.dadezazuz.hub/installed.json",
             Value{{"BXLM", "2.0.0"}, {"@beta-sha256:BXLM", std::string(64, 'a')}}.dump());
  const Value element = {{"slug", "GRANVEK"}, {"version", "2.0.0"}, {"release_id", granvek_release}};
  // Members the service might send itself although the Hub also works them out. The cases using
  // this show which ones are replaced and which pass through.
  const auto with_own_members = [](Value& e) {
    e["update"] = "9.9.9";
    e["install_warning"] = "blocked";
    e["beta_sha256"] = std::string(64, 'f');
  };
  struct Case {
    const char* name;
    std::function<void(Value&)> change;     // of the element above
    std::map<std::string, Value> expected;  // members of the completed row; null: absent
  };
  const std::vector<Case> cases{
      {"installed, nothing recorded",
       [](Value&) {},
       {{"installed", true},
        {"ver", "?"},
        {"update", "2.0.0"},
        {"beta_sha256", nullptr},
        {"beta_revision", 1},
        {"build_update", false},
        {"install_warning", nullptr},
        {"available", false},
        {"beta_formats", Value::array()},
        {"phase", "beta"},
        {"blurb", "Early access release"}}},
      {"not installed",
       [](Value& e) { e["slug"] = "NOVAWERK"; },
       {{"installed", false}, {"ver", "2.0.0"}, {"update", nullptr}, {"install_locations", Value::array()}}},
      {"the service's own update, warning and digest, where the Hub sets none",
       [&with_own_members](Value& e) {
         // NOVAWERK has no folder, so there is no installed copy to compare with, and without
         // artifact_sha256 there is no digest to take. All three of the service's members
         // therefore stay.
         e["slug"] = "NOVAWERK";
         with_own_members(e);
       },
       {{"installed", false},
        {"update", "9.9.9"},
        {"install_warning", "blocked"},
        {"beta_sha256", std::string(64, 'f')}}},
      {"the Hub's update and digest in place of the service's",
       [&with_own_members](Value& e) {
         // GRANVEK is installed with no recorded version, so the Hub sets update to 2.0.0 over
         // 9.9.9, and the win digest replaces the row's own. The Hub has no warning for a single
         // copy, so "blocked" stays.
         with_own_members(e);
         e["artifact_sha256"] = {{"win", std::string(64, 'c')}};
       },
       {{"installed", true},
        {"update", "2.0.0"},
        {"install_warning", "blocked"},
        {"beta_sha256", std::string(64, 'c')}}},
      {"same version, revision 1, another digest recorded",
       [](Value& e) {
         e["slug"] = "BXLM";
         // Differs from the recorded digest of 64 times 'a', but without artifact_revisions the
         // revision is 1, and at that revision another digest alone is not reported as an update.
         e["artifact_sha256"] = {{"win", std::string(64, 'b')}};
       },
       {{"ver", "2.0.0"},
        {"update", nullptr},
        {"build_update", false},
        {"beta_sha256", std::string(64, 'b')}}},
      {"same version, revision 2, the digest recorded",
       [](Value& e) {
         e["slug"] = "BXLM";
         e["artifact_sha256"] = {{"win", std::string(64, 'a')}};
         // A higher revision is not enough either: the digest equals the recorded one, so this
         // very build is already installed.
         e["artifact_revisions"] = {{"win", 2}};
       },
       {{"update", nullptr}, {"build_update", false}, {"beta_revision", 2}}},
      {"same version, revision 2, another digest",
       [](Value& e) {
         e["slug"] = "BXLM";
         e["artifact_sha256"] = {{"win", std::string(64, 'b')}};
         // Now both conditions hold: revision 2, and a digest of 'b' against the recorded 'a'. The
         // versions are equal at 2.0.0, so update repeats the installed version and build_update
         // marks it as a new build.
         e["artifact_revisions"] = {{"win", 2}};
       },
       {{"update", "2.0.0"}, {"build_update", true}}},
      {"revision 2.0",
       [](Value& e) {
         // Only whole numbers count as revisions. 2.0 is a floating-point value in JSON, so it
         // falls back to 1 instead of being rounded to 2.
         e["artifact_revisions"] = {{"win", 2.0}};
       },
       {{"beta_revision", 1}}},
      {"revision -1",
       [](Value& e) {
         e["artifact_revisions"] = {{"win", -1}};
       },
       {{"beta_revision", 1}}},
      {"platforms with win, formats of win",
       [](Value& e) {
         e["platforms"] = {"mac", "win"};
         // The row takes the win list alone; "au" of mac must not show up in it. The first case
         // has neither platforms nor formats, which gives available false and an empty list.
         e["formats"] = {{"win", {"vst3", "clap"}}, {"mac", {"au"}}};
       },
       {{"available", true}, {"beta_formats", Value::array({"vst3", "clap"})}}},
      {"formats without win",
       [](Value& e) {
         e["formats"] = {{"mac", {"au"}}};
       },
       {{"beta_formats", Value::array()}}},
      {"two copies",
       [](Value& e) { e["slug"] = "QMX7ZA"; },
       {{"install_locations", Value::array({(plugins() / "QMX7ZA.vst3").string(),
                                            (plugins() / "Ostrevan" / "QMX7ZA.vst3").string()})}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that a change made by one case doesn't reach the next.
    Value changed = element;
    c.change(changed);
    // The graduated list is sent with every case and has to come back unchanged, whatever happens
    // to the plugin rows.
    beta.script_catalog_reply(
        test::Reply::with_body(Value{{"plugins", {changed}}, {"graduated", {{{"slug", "OLD"}}}}}.dump()));
    const Value document = catalog(token);
    ASSERT_EQ(document["graduated"], Value::array({{{"slug", "OLD"}}}));
    const Value row = document["plugins"][0];
    EXPECT_EQ(row["release_id"], granvek_release);
    for (const auto& [member, value] : c.expected) {
      if (value.is_null()) {
        EXPECT_FALSE(row.contains(member)) << member << " in " << row.dump();
      } else {
        EXPECT_EQ(row[member], value) << member;
      }
    }
  }
  // Two copies: the destination lookup refuses, and the row carries its sentence, not the service's.
  Value two = element;
  two["slug"] = "QMX7ZA";
  two["install_warning"] = "blocked";
  beta.script_catalog_reply(test::Reply::with_body(Value{{"plugins", {two}}}.dump()));
  EXPECT_TRUE(catalog(token)["plugins"][0]["install_warning"].get<std::string>().starts_with(
      "Multiple copies of QMX7ZA were found: "));

  // A catalog body the Hub has to turn down, with the exact sentence of the error.
  struct Refusal {
    const char* name;
    std::string body;
    std::string sentence;
  };
  const std::vector<Refusal> refusals{
      {"no plugins", R"({"graduated":[]})", "Invalid beta catalog"},
      {"plugins not a list", R"({"plugins":{}})", "Invalid beta catalog"},
      {"an element that is not an object", R"({"plugins":[1]})", "Invalid beta plugin"},
      {"a slug that is not text", R"({"plugins":[{"slug":5,"version":"1"}]})", "Invalid beta plugin"},
      {"a lower-case slug", R"({"plugins":[{"slug":"granvek","version":"1"}]})", "Invalid beta identifier"},
      {"an empty slug", R"({"plugins":[{"slug":"","version":"1"}]})", "Invalid beta identifier"},
      {"a slug of 65", R"({"plugins":[{"slug":")" + std::string(65, 'A') + R"(","version":"1"}]})",
       "Invalid beta identifier"},
      {"no version", R"({"plugins":[{"slug":"GRANVEK","version":"1"},{"slug":"BXLM"}]})",
       "Missing beta version"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    beta.script_catalog_reply(test::Reply::with_body(r.body));
    // The whole answer is compared, so no rows may come along with the error. In the last case
    // GRANVEK is valid and only BXLM lacks its version, yet the entire catalog is refused.
    EXPECT_EQ(bridge->invoke("get_beta_catalog", {{"token", token}}), (Value{{"error", r.sentence}}));
  }
  // A scripted reply serves one request, which is why the loops above set one each time and this
  // call gets the normal catalog again.
  EXPECT_EQ(catalog(token)["plugins"].size(), 1u);  // the stand-in's own answer: its one granted release

  // A mistyped token: the dispatcher's sentence, and nothing is sent.
  const std::size_t sent = beta.catalog_requests().size();
  const Value mistyped = bridge->invoke("get_beta_catalog", {{"token", 5}});
  ASSERT_TRUE(mistyped.contains("error"));
  EXPECT_NE(mistyped["error"].get<std::string>().find("token"), std::string::npos) << mistyped.dump();
  // The error also has to name the command it refused, so that a mistyped argument can be traced
  // to its call.
  EXPECT_EQ(bridge->invoke("get_beta_access", {{"token", 5}})["error"].get<std::string>().find(
                "get_beta_access") != std::string::npos,
            true);
  // The catalog was requested many times above, so the count is compared with the one taken just
  // before. No grants were requested up to here, so that list has to be empty.
  EXPECT_EQ(beta.catalog_requests().size(), sent);
  EXPECT_TRUE(beta.grants_requests().empty());

  // The grants through the row.
  const Value access = bridge->invoke("get_beta_access", {{"token", token}});
  ASSERT_TRUE(access.contains("ok")) << access.dump();
  EXPECT_EQ(access["ok"]["configured"], true);
  EXPECT_EQ(access["ok"]["grants"][0]["product_slug"], "GRANVEK");
}

}  // namespace
}  // namespace hub
