/*
 * Runs the update flow end to end against a local HTTPS server: a signed release and a feed are
 * published, the app checks, downloads, verifies and installs, and the tests read its state, its
 * events and what the launcher received. A recording launcher stands in for the step that would
 * replace the process, except in the last test, which forks. Environment variables point the app
 * at the server, its certificate and the test key, so they must be set before the app starts. A
 * successful check leaves a pending update, which the install needs and which failures must not
 * lose.
 */
#include "app/hub_update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/window_events.h"
#include "app_harness.h"
#include "platform/json/json.h"
#include "support/https_server.h"
#include "support/inline_executors.h"
#include "support/minisign_tool.h"
#include "support/temp_dir.h"

namespace {

using hub::app::App;
using hub::test::AppHarness;
using hub::test::HttpsServer;
using hub::test::Reply;

// The address the app asks for its feed; the tests serve it and count the requests made to it.
constexpr const char* feed_path = "/downloads/hub/latest.json";
constexpr const char* check_failed = "Could not check for Hub updates. Check your connection and try again.";
constexpr const char* wait_for_plugins =
    "Wait for plugin activity to finish before quitting or updating the Hub.";

// Records the start-and-exit step instead of ending the test process, with what it found on disk.
class RecordingLauncher final : public hub::shell::InstallerLauncher {
 public:
  // Content and modes are read at the moment of the start, since the temporary file may be gone by
  // the time a test looks.
  struct Start {
    std::vector<std::string> argv;
    std::string content;
    unsigned file_mode = 0;
    unsigned folder_mode = 0;
  };
  hub::Result<void> start_and_exit(const std::vector<std::string>& argv) override {
    if (throws) throw std::runtime_error("the launcher broke");
    Start start{argv, hub::test::slurp(argv.at(0)), 0, 0};
    struct stat file {};
    struct stat folder {};
    // lstat describes the path itself and not a link's target, and the mask drops the file type
    // bits. If the call fails the mode stays 0, which fails the comparison with 0700.
    if (::lstat(argv[0].c_str(), &file) == 0) start.file_mode = file.st_mode & 07777;
    if (::lstat(std::filesystem::path(argv[0]).parent_path().c_str(), &folder) == 0) {
      start.folder_mode = folder.st_mode & 07777;
    }
    const std::lock_guard lock(mutex_);
    starts_.push_back(std::move(start));
    return hub::ok();
  }
  // Returns a copy made under the lock, so the caller can go through it without holding the mutex.
  std::vector<Start> starts() const {
    const std::lock_guard lock(mutex_);
    return starts_;
  }
  // When set, the start throws before anything is recorded.
  bool throws = false;

 private:
  mutable std::mutex mutex_;
  std::vector<Start> starts_;
};

// The members form a chain. The server must exist before the variables that carry its address and
// certificate, and launcher_ before the object that puts it in place. The signing keys belong to
// the suite, so key_ is already set when pubkey_ reads it.
class HubUpdate : public ::testing::Test {
 protected:
  // Keys are made once and shared by the suite's tests, which do not change them. The second key
  // signs releases that the app must reject.
  static void SetUpTestSuite() {
    keys_ = new hub::test::TempDir();
    key_ = new hub::test::MinisignKey(hub::test::make_minisign_key(keys_->path(), "release"));
    other_key_ = new hub::test::MinisignKey(hub::test::make_minisign_key(keys_->path(), "other"));
  }
  static void TearDownTestSuite() {
    delete other_key_;
    delete key_;
    delete keys_;
  }

  void SetUp() override {
    // TMPDIR points here, so the folder must exist before an install; its being empty later proves
    // that nothing was left behind.
    std::filesystem::create_directories(temp_ / "tmp");
    harness_ = std::make_unique<AppHarness>(hub::test::product_context(), temp_ / "appdata");
    app().has_active_jobs = [] { return false; };
  }
  // Ends the app while the server, the variables and the launcher are still in place.
  void TearDown() override { harness_.reset(); }

  App& app() { return harness_->app(); }

  // A real shell script of adjustable size. The padding sits in a comment line, so
  // installer(100'000) is a little over 100,000 bytes and would still run.
  std::string installer(std::size_t padding = 0) const {
    return "#!/bin/sh\necho installed > '" + (temp_ / "marker").string() + "'\n# " +
           std::string(padding, 'x') + "\n";
  }

  // The defaults describe a good release, so a test names just the field it spoils. Setting
  // signed_bytes apart from bytes gives a genuine signature over other content.
  struct Release {
    std::string version = "0.3.8";
    std::string bytes{};
    std::optional<std::string> comment{};         // default: version:<version>
    const hub::test::MinisignKey* key = nullptr;  // default: the release key
    bool legacy = false;
    std::optional<std::string> signed_bytes{};  // default: bytes
    std::string platform = "linux-x86_64";
    std::optional<std::string> notes = "Faster scans.";
  };

  // Signs the release, serves its file and a feed that offers it; returns the file's path on the site.
  std::string publish(const Release& release, Reply file_reply = {}) {
    // Makes each file name unique, so publishing the same version again gets its own path and does
    // not disturb an earlier reply.
    static int counter = 0;
    const auto signed_file =
        temp_.write("release-" + std::to_string(++counter), release.signed_bytes.value_or(release.bytes));
    const std::string signature =
        hub::test::minisign_sign(release.key ? *release.key : *key_, signed_file,
                                 release.comment.value_or("version:" + release.version), release.legacy);
    const std::string path = "/downloads/hub/ostrevan-hub-" + release.version + "-" + std::to_string(counter);
    // Replaces only the body; a cut, stall or chunk size set by the caller stays in force.
    file_reply.body = release.bytes;
    server_.serve(path, file_reply);
    hub::json::Value feed = {
        {"version", release.version},
        {"pub_date", "2025-05-01T12:00:00Z"},
        {"platforms", {{release.platform, {{"url", server_.url(path)}, {"signature", signature}}}}}};
    // Absent notes are sent as an explicit JSON null, not by leaving the key out.
    feed["notes"] = release.notes ? hub::json::Value(*release.notes) : hub::json::Value(nullptr);
    serve_feed(*hub::json::dump_compact(feed));
    return path;
  }

  // Takes raw text so that broken feeds can be served too. A later call takes the place of the
  // earlier feed at the same path.
  void serve_feed(std::string text) {
    Reply reply = Reply::with_body(std::move(text));
    reply.content_type = "application/json";
    server_.serve(feed_path, reply);
  }

  hub::app::HubUpdateState state() { return hub::app::get_hub_update(app()); }

  std::vector<hub::json::Value> update_events() {
    // After an install that "restarted", the loop is ending: wait for it instead of flushing.
    if (!harness_->flush()) {
      EXPECT_TRUE(harness_->wait_for_exit().has_value());
    }
    // Holds each update state announced since the app started, in order, so tests count from the
    // first one or compare sizes before and after.
    std::vector<hub::json::Value> states;
    for (const auto& event : harness_->shell().events()) {
      if (event.name == "hub-update") states.push_back(*hub::json::parse(event.payload_json));
    }
    return states;
  }

  // The usual first step: afterwards the app is in "available" with a pending update, as an
  // install requires.
  hub::app::HubUpdateState checked_available(const Release& release, Reply file_reply = {}) {
    publish(release, std::move(file_reply));
    auto checked = hub::app::check_hub_update(app());
    EXPECT_TRUE(checked.ok());
    EXPECT_EQ(checked->phase, "available");
    return *checked;
  }

  void expect_install_failed_state() {
    const std::string sentence = hub::app::update_install_failed_detail();
    EXPECT_EQ(sentence,
              "Hub update failed. Your plugin installations were not changed. Try again or download the Hub "
              "installer from 127.0.0.1.");
    // Read before the guard is taken below, which is then held to the end of this function; the
    // state lives behind that same lock.
    const auto now = state();
    EXPECT_EQ(now.phase, "error");
    EXPECT_EQ(now.detail, sentence);
    EXPECT_FALSE(app().desktop.updating());
    auto updates = app().updates.take();
    ASSERT_TRUE(updates.has_value());
    // The find survives the failure, so the user can retry without checking again.
    EXPECT_TRUE((*updates)->pending_update.has_value());
    EXPECT_TRUE(launcher_.starts().empty());
    EXPECT_FALSE(std::filesystem::exists(temp_ / "appdata" / "install-queue.json"));
    // No installer file is left behind in the temp folder.
    EXPECT_TRUE(std::filesystem::is_empty(temp_ / "tmp"));
  }

  static inline hub::test::TempDir* keys_ = nullptr;
  static inline hub::test::MinisignKey* key_ = nullptr;
  static inline hub::test::MinisignKey* other_key_ = nullptr;

  hub::test::TempDir temp_;
  HttpsServer server_;
  hub::test::ScopedEnv site_{"OSTREVAN_HUB_SITE", server_.base_url()};
  hub::test::ScopedEnv ca_{"OSTREVAN_HUB_CA_FILE", server_.ca_file().string()};
  hub::test::ScopedEnv pubkey_{"OSTREVAN_HUB_UPDATE_PUBKEY", key_->public_base64};
  hub::test::ScopedEnv tmpdir_{"TMPDIR", (temp_ / "tmp").string()};
  RecordingLauncher launcher_;
  hub::shell::ScopedInstallerLauncher placed_launcher_{launcher_};
  std::unique_ptr<AppHarness> harness_;
};

// Also pins the running version, 0.3.7, on which the newer and older versions in the other tests
// depend.
TEST_F(HubUpdate, StartsIdleWithTheRunningVersion) {
  EXPECT_EQ(*hub::json::dump_compact(hub::app::to_json(state())),
            R"({"phase":"idle","current_version":"0.3.7","version":null,"notes":null,"checked_at":null,)"
            R"("detail":"Check for Hub updates.","downloaded":0,"total":null})");
}

TEST_F(HubUpdate, FindsANewerVersionAndKeepsItPending) {
  const auto checked = checked_available(Release{.bytes = installer()});
  EXPECT_EQ(checked.version, "0.3.8");
  EXPECT_EQ(checked.notes, "Faster scans.");
  EXPECT_EQ(checked.detail, "A Hub update is ready. Install when plugin activity has finished.");
  EXPECT_TRUE(checked.checked_at.has_value());
  EXPECT_EQ(checked.downloaded, 0u);
  auto updates = app().updates.take();
  ASSERT_TRUE(updates && (*updates)->pending_update);
  EXPECT_EQ((*updates)->pending_update->version, "0.3.8");
  // Releases the guard, so the lock is not held while update_events() waits for the UI thread.
  updates.reset();
  const auto events = update_events();
  ASSERT_EQ(events.size(), 1u);  // "checking" is not announced
  EXPECT_EQ(events[0]["phase"], "available");
}

TEST_F(HubUpdate, OffersNothingForTheSameOrAnOlderVersionOrAnotherPlatform) {
  const Release none[] = {
      {.version = "0.3.7", .bytes = "x"},
      {.version = "0.3.7.0", .bytes = "x"},
      {.version = "0.3.6", .bytes = "x"},
      {.version = "0.2.99", .bytes = "x"},
      {.version = "0.4.0", .bytes = "x", .platform = "windows-x86_64"},
  };
  for (const auto& release : none) {
    SCOPED_TRACE(release.version + " " + release.platform);
    // Each round first finds 0.3.8, so the check that follows has a pending update to clear. The
    // refused install then shows that it is really gone.
    checked_available(Release{.bytes = installer()});
    publish(release);
    auto checked = hub::app::check_hub_update(app());
    ASSERT_TRUE(checked.ok());
    EXPECT_EQ(checked->phase, "current");
    EXPECT_EQ(checked->detail, "Your Hub is up to date.");
    EXPECT_FALSE(checked->version.has_value());
    EXPECT_FALSE(checked->notes.has_value());
    auto refused = hub::app::install_hub_update(app());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Check for Hub updates before installing.");
  }
}

TEST_F(HubUpdate, AFailedCheckKeepsTheEarlierFindAndNeverStaysChecking) {
  checked_available(Release{.bytes = installer()});
  // The padding alone is 1,048,576 bytes, so the whole feed is slightly over 1 MiB. It is
  // well-formed JSON, which leaves the size as the reason to fail.
  const std::string huge_feed =
      R"({"version":"0.3.9","platforms":{},"pad":")" + std::string(1024 * 1024, 'x') + "\"}";
  // Beyond the unreadable text, these fail on a version that is not numeric, a missing platform
  // table, a plain http address and a signature that does not parse.
  const std::string feeds[] = {
      "not json",
      R"({"version":"0.3.x","platforms":{}})",
      R"({"version":"0.3.9"})",
      R"({"version":"0.3.9","platforms":{"linux-x86_64":{"url":"http://127.0.0.1/x","signature":"s"}}})",
      R"({"version":"0.3.9","platforms":{"linux-x86_64":{"url":"https://127.0.0.1/x","signature":"not minisign"}}})",
      huge_feed,
  };
  for (const auto& feed : feeds) {
    SCOPED_TRACE(feed.substr(0, 80));
    serve_feed(feed);
    auto checked = hub::app::check_hub_update(app());
    ASSERT_TRUE(checked.ok());
    EXPECT_EQ(checked->phase, "error");
    EXPECT_EQ(checked->detail, check_failed);
    // The broken feeds name 0.3.9, yet the state must still show the version found earlier.
    EXPECT_EQ(checked->version, "0.3.8");
    EXPECT_EQ(checked->notes, "Faster scans.");
  }
  server_.serve(feed_path, Reply::with_body("gone", 404));
  EXPECT_EQ(hub::app::check_hub_update(app())->phase, "error");

  // An exception inside the facility ends as the same failed check.
  const hub::app::ScopedUpdaterFactory throwing(
      [](hub::shell::UpdaterConfig) -> hub::Result<std::unique_ptr<hub::shell::UpdateFacility>> {
        throw std::runtime_error("the updater broke");
      });
  auto checked = hub::app::check_hub_update(app());
  ASSERT_TRUE(checked.ok());
  EXPECT_EQ(checked->phase, "error");
  EXPECT_EQ(checked->detail, check_failed);
  auto updates = app().updates.take();
  ASSERT_TRUE(updates.has_value());
  // Even a thrown exception must leave the earlier find ready to install.
  EXPECT_TRUE((*updates)->pending_update.has_value());
}

TEST_F(HubUpdate, ACheckDuringACheckOrAnInstallAnswersTheStateUnchanged) {
  for (const char* phase : {"checking", "downloading", "installing", "restarting"}) {
    {
      // The inner block releases the guard before the state is read. The odd count of 77 would
      // show up if a check reset the progress.
      auto updates = app().updates.take();
      (*updates)->state.phase = phase;
      (*updates)->state.downloaded = 77;
    }
    const auto before = hub::app::to_json(state());
    auto checked = hub::app::check_hub_update(app());
    ASSERT_TRUE(checked.ok());
    EXPECT_EQ(hub::app::to_json(*checked), before);
  }
  // No request at all: the check turned back before going to the network, and it announced nothing
  // either.
  EXPECT_EQ(server_.requests(feed_path), 0);
  EXPECT_TRUE(update_events().empty());
}

// The whole install with a launcher that records the start: downloading with per-chunk progress, the
// verified file in a private folder, installing, then "restarting" and the exit that it lets pass.
class HubUpdateInstall : public HubUpdate, public ::testing::WithParamInterface<bool> {};

TEST_P(HubUpdateInstall, DownloadsWithProgressVerifiesAndStartsTheFile) {
  const bool legacy = GetParam();
  {
    const std::string bytes = installer(100'000);
    Reply file_reply;
    // At 16 KiB a chunk, the file of over 100,000 bytes needs at least 7 chunks, so progress has
    // steps to report.
    file_reply.chunk_size = 16 * 1024;
    checked_available(Release{.bytes = bytes, .legacy = legacy}, file_reply);
    ASSERT_TRUE(hub::app::install_hub_update(app()).ok());
    EXPECT_EQ(harness_->wait_for_exit(), 0);  // the "restart" of a launcher that returned

    const auto starts = launcher_.starts();
    ASSERT_EQ(starts.size(), 1u);
    ASSERT_EQ(starts[0].argv.size(), 1u);
    // Two levels up from the file lies the temp folder: the installer gets a folder of its own
    // there, closed to other users.
    EXPECT_EQ(std::filesystem::path(starts[0].argv[0]).parent_path().parent_path(), temp_ / "tmp");
    EXPECT_EQ(starts[0].content, bytes);
    EXPECT_EQ(starts[0].file_mode, 0700u);
    EXPECT_EQ(starts[0].folder_mode, 0700u);

    const auto events = update_events();
    // The events run: one available, one downloading with nothing received, one per chunk, one
    // installing, one restarting. Two chunks make the minimum of 6.
    ASSERT_GE(events.size(), 6u);
    EXPECT_EQ(events[1]["phase"], "downloading");
    EXPECT_EQ(events[1]["detail"], "Downloading and verifying the signed Hub update\u2026");
    EXPECT_EQ(events[1]["downloaded"], 0);
    // The size is unknown until the server has replied, so the first downloading event carries
    // null.
    EXPECT_TRUE(events[1]["total"].is_null());
    std::uint64_t last = 0;
    // Visits the chunk events between the first two and the last two. With 11 events it covers
    // indexes 2 to 8, which is 7 chunks, matching 11 - 4. Adding to i avoids subtracting from an
    // unsigned size.
    for (std::size_t i = 2; i + 2 < events.size(); ++i) {
      EXPECT_EQ(events[i]["phase"], "downloading");
      EXPECT_GT(events[i]["downloaded"].get<std::uint64_t>(), last);
      last = events[i]["downloaded"].get<std::uint64_t>();
      EXPECT_EQ(events[i]["total"], bytes.size());
    }
    EXPECT_GE(events.size() - 4, 2u);  // several chunks
    EXPECT_EQ(last, bytes.size());
    EXPECT_EQ(events[events.size() - 2]["phase"], "installing");
    EXPECT_EQ(events[events.size() - 2]["detail"], "Installing the Hub update\u2026");
    EXPECT_EQ(events.back()["phase"], "restarting");
    EXPECT_EQ(events.back()["detail"], "Restarting the Hub\u2026");
    EXPECT_EQ(events.back()["version"], "0.3.8");
    // Stays set after a successful start, unlike after a failure, so nothing else may begin while
    // the app is on its way out.
    EXPECT_TRUE(app().desktop.updating());
  }
}

// Runs the install once for each signature form; the names replace the bare parameter in the test
// output.
INSTANTIATE_TEST_SUITE_P(SignatureForms, HubUpdateInstall, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "legacy" : "prehashed"; });

TEST_F(HubUpdate, ADownloadWithoutContentLengthReportsNoTotal) {
  Reply chunked;
  // A chunked reply carries no Content-Length, so there is no total to show. The download must
  // still finish and report its progress.
  chunked.chunked = true;
  chunked.chunk_size = 8 * 1024;
  checked_available(Release{.bytes = installer(40'000)}, chunked);
  ASSERT_TRUE(hub::app::install_hub_update(app()).ok());
  const auto events = update_events();
  ASSERT_GE(events.size(), 5u);
  for (std::size_t i = 2; i + 2 < events.size(); ++i) EXPECT_TRUE(events[i]["total"].is_null());
}

TEST_F(HubUpdate, EveryInstallFailureEndsInTheErrorStateWithUpdatingCleared) {
  const std::string bytes = installer(50'000);
  Reply cut;
  cut.cut_after = 20'000;
  Reply stalls;
  stalls.stall_after = 10'000;
  const struct {
    const char* name;
    Release release;
    Reply reply;
  } cases[] = {
      {"bad signature", {.bytes = bytes, .signed_bytes = bytes + "tampered"}, {}},
      {"another key", {.bytes = bytes, .key = other_key_}, {}},
      {"older signed version", {.bytes = bytes, .comment = "version:0.3.6"}, {}},
      {"two version fields", {.bytes = bytes, .comment = "version:0.3.8\tversion:0.3.6"}, {}},
      {"no version field", {.bytes = bytes, .comment = "timestamp:1\tfile:hub"}, {}},
      {"legacy with another key", {.bytes = bytes, .key = other_key_, .legacy = true}, {}},
      {"truncated file", {.bytes = bytes}, cut},
      {"stall", {.bytes = bytes}, stalls},
      {"missing file", {.bytes = bytes}, Reply::with_body("", 404)},
  };
  // A short stall time-out stands in for the 60 seconds.
  const hub::app::ScopedUpdaterFactory quick([](hub::shell::UpdaterConfig config) {
    config.download_stall_timeout = std::chrono::milliseconds(1500);
    return hub::shell::build_updater(std::move(config));
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = publish(c.release, c.reply);
    // publish() fills the reply with the release bytes, so the plain 404 is served again with an
    // empty body.
    if (std::string_view(c.name) == "missing file") server_.serve(path, Reply::with_body("", 404));
    // The check succeeds in every case, because the feed itself is well formed; the fault lies in
    // the file or its signature and can only show during the install.
    ASSERT_EQ(hub::app::check_hub_update(app())->phase, "available");
    auto installed = hub::app::install_hub_update(app());
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(), hub::app::update_install_failed_detail());
    expect_install_failed_state();
    // The pending update stays, so the install can be tried again at once from "error".
    EXPECT_EQ(hub::app::install_hub_update(app()).error(), hub::app::update_install_failed_detail());
  }
}

TEST_F(HubUpdate, AnOversizedContentLengthIsRefusedBeforeTheBody) {
  const std::string bytes = installer(300'000);
  const hub::app::ScopedUpdaterFactory capped([](hub::shell::UpdaterConfig config) {
    // Confirms the limits the app passes in, 256 MiB and 60 seconds, before the first is lowered
    // so that a file of over 300,000 bytes exceeds it.
    EXPECT_EQ(config.max_download_bytes, 256ull * 1024 * 1024);
    EXPECT_EQ(config.download_stall_timeout, std::chrono::seconds(60));
    config.max_download_bytes = 100'000;
    return hub::shell::build_updater(std::move(config));
  });
  checked_available(Release{.bytes = bytes});
  auto installed = hub::app::install_hub_update(app());
  ASSERT_FALSE(installed.ok());
  expect_install_failed_state();
  // Progress stays at 0 in each event, so the download was refused from the announced length,
  // before any chunk was counted.
  for (const auto& event : update_events()) EXPECT_EQ(event["downloaded"], 0);
}

TEST_F(HubUpdate, ExceptionsInsideAnInstallEndInTheErrorState) {
  checked_available(Release{.bytes = installer()});
  // Breaks the last step: the file is downloaded and verified before the launcher throws.
  launcher_.throws = true;
  EXPECT_EQ(hub::app::install_hub_update(app()).error(), hub::app::update_install_failed_detail());
  const auto now = state();
  EXPECT_EQ(now.phase, "error");
  EXPECT_FALSE(app().desktop.updating());
  launcher_.throws = false;

  // Reports 10 of 100 bytes and then throws, so the failure comes in the middle of a download.
  class ThrowingDownload final : public hub::shell::UpdateFacility {
   public:
    hub::Result<std::optional<hub::shell::UpdateOffer>> check() override { return std::nullopt; }
    hub::Result<std::string> download(const hub::shell::UpdateOffer&,
                                      const hub::shell::ChunkCallback& on_chunk) override {
      on_chunk(10, 100);
      throw std::runtime_error("the download broke");
    }
    hub::Result<void> install(const hub::shell::UpdateOffer&, std::string_view) override { return hub::ok(); }
  };
  const hub::app::ScopedUpdaterFactory throwing(
      [](hub::shell::UpdaterConfig) -> hub::Result<std::unique_ptr<hub::shell::UpdateFacility>> {
        return std::unique_ptr<hub::shell::UpdateFacility>(std::make_unique<ThrowingDownload>());
      });
  EXPECT_EQ(hub::app::install_hub_update(app()).error(), hub::app::update_install_failed_detail());
  EXPECT_EQ(state().phase, "error");
  // The progress reached before the exception stays in the error state.
  EXPECT_EQ(state().downloaded, 10u);
  EXPECT_FALSE(app().desktop.updating());
  // The exception must not pass through a held guard, or the update state would be unavailable for
  // the rest of the run.
  EXPECT_FALSE(app().updates.is_poisoned());
}

TEST_F(HubUpdate, StartChecksRefuseWithoutChangingAnything) {
  EXPECT_EQ(hub::app::install_hub_update(app()).error(), "Check for Hub updates before installing.");
  checked_available(Release{.bytes = installer()});
  const std::size_t events_before = update_events().size();

  app().has_active_jobs = [] { return true; };
  EXPECT_EQ(hub::app::install_hub_update(app()).error(), wait_for_plugins);
  // The jobs function still answers true here, so the update sentence shows that this check comes
  // first.
  app().desktop.set_updating(true);
  EXPECT_EQ(hub::app::install_hub_update(app()).error(), "Wait for the Hub update to finish.");
  app().desktop.set_updating(false);
  app().has_active_jobs = [] { return false; };
  EXPECT_EQ(state().phase, "available");
  EXPECT_FALSE(app().desktop.updating());
  // Refusals are answered to the caller and not announced to the page.
  EXPECT_EQ(update_events().size(), events_before);
  EXPECT_TRUE(launcher_.starts().empty());

  try {
    // Throwing while the guard is held poisons the operations lock, which the install must report
    // instead of going ahead.
    auto guard = app().operations_lock.take();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(hub::app::install_hub_update(app()).error(), "Plugin operations are busy");
}

// Neither command may carry on with a state whose last holder failed halfway, so both answer with
// the same sentence.
TEST_F(HubUpdate, APoisonedUpdateStateIsReported) {
  try {
    auto guard = app().updates.take();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(hub::app::check_hub_update(app()).error(), "Update state unavailable");
  EXPECT_EQ(hub::app::install_hub_update(app()).error(), "Update state unavailable");
}

TEST_F(HubUpdate, CommandRowsAnswerThroughTheDispatcher) {
  hub::app::Dispatcher dispatcher(hub::test::inline_executors());
  hub::app::add_update_commands(dispatcher, app());
  publish(Release{.bytes = installer()});
  std::optional<hub::Result<hub::json::Value>> answer;
  // The executors run inline, so each answer is stored before invoke returns and can be read on
  // the next line.
  const auto reply = [&](hub::Result<hub::json::Value> r) { answer = std::move(r); };
  ASSERT_TRUE(dispatcher.invoke("get_hub_update", hub::json::Value::object(), reply));
  EXPECT_EQ((*answer)->at("phase"), "idle");
  ASSERT_TRUE(dispatcher.invoke("check_hub_update", hub::json::Value::object(), reply));
  EXPECT_EQ((*answer)->at("phase"), "available");
  app().has_active_jobs = [] { return true; };
  // invoke still returns true for a refused install: it says that the command is known, while the
  // refusal arrives in the answer.
  ASSERT_TRUE(dispatcher.invoke("install_hub_update", hub::json::Value::object(), reply));
  ASSERT_FALSE(answer->ok());
  EXPECT_EQ(answer->error(), wait_for_plugins);
}

// The real start-and-exit: in a forked child (so that its _exit(0) ends only the child), the install
// writes the verified file, starts it and exits with code 0; the installer then writes its marker.
TEST_F(HubUpdate, TheRealInstallStartsTheVerifiedFileAndExitsWithZero) {
  checked_available(Release{.bytes = installer()});
  auto facility = hub::shell::build_updater(hub::app::updater_config(app()));
  ASSERT_TRUE(facility.ok()) << facility.error();
  hub::shell::UpdateOffer offer;
  {
    // The offer is copied out of the pending update inside this block, so the guard is released
    // before the download and the fork.
    auto updates = app().updates.take();
    const auto& pending = *(*updates)->pending_update;
    offer =
        hub::shell::UpdateOffer{pending.version, pending.notes, std::nullopt, pending.url, pending.signature};
  }
  // Done in the parent, before the fork, so the child has nothing left to do but install. The
  // empty callback means no progress is reported.
  auto verified = (*facility)->download(offer, {});
  ASSERT_TRUE(verified.ok()) << verified.error();

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Put in place in the child alone; the parent keeps the recording launcher.
    const hub::shell::ScopedInstallerLauncher real(hub::shell::real_installer_launcher());
    const auto installed = (*facility)->install(offer, *verified);
    ::_exit(installed.ok() ? 3 : 4);  // only reached when the start failed
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Code 0 comes from the install's own exit. The child's fallback codes, 3 and 4, mean that
  // install() returned instead.
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // The installer runs detached; give it a generous while to write its marker.
  const auto marker = temp_ / "marker";
  // At most 1000 rounds of 20 milliseconds, so 20 seconds, and it ends as soon as the file
  // appears.
  for (int i = 0; i < 1000 && !std::filesystem::exists(marker); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(std::filesystem::exists(marker));
  // A second wait, because the shell creates the file for the redirection before echo writes to
  // it: it can exist and still be empty.
  for (int i = 0; i < 1000 && hub::test::slurp(marker) != "installed\n"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(hub::test::slurp(marker), "installed\n");
}

}  // namespace
