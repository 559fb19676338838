// End to end through the install queue: the worker with the real batch client, the real executable as
// the helper child, the loopback HTTPS server as the maker's site and a temp Wine prefix whose machine-wide
// VST3 folder receives the bundles (CI runs as root, so the helper starts as a plain child; the pkexec
// road goes through the recording launch seam).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/store.h"
#include "elevated/batch_client.h"
#include "elevated/plan_validation.h"
#include "elevated_env.h"
#include "engine/credentials.h"
#include "engine/engine_env.h"
#include "engine/install_queue.h"
#include "engine/install_worker.h"
#include "engine/products.h"
#include "platform/crypto/sha256.h"
#include "platform/os/file_ops.h"
#include "support/https_server.h"
#include "zip_writer/zip_writer.h"

namespace hub::elevated {
namespace {

namespace fs = std::filesystem;
using engine::Action;
using engine::Job;
using engine::Request;
using engine::Status;
using test::Reply;

std::string executable_bytes(const std::string& slug, const std::string& version) {
  return "MZ " + slug + " " + version + " " + test::binary_like_bytes(20'000, version.size());
}

std::string bundle_archive(const std::string& name, const std::string& executable) {
  return test::ZipWriter()
      .folder(name + ".vst3/")
      .file(name + ".vst3/Contents/x86_64-win/" + name + ".vst3", executable)
      .file(name + ".vst3/Contents/Resources/moduleinfo.json", "{}")
      .finish();
}

// A file seam that runs `hook` once, before the first exclusive creation whose path contains `part`.
class HookedFileOps final : public os::FileOps {
 public:
  HookedFileOps(std::string part, std::function<void()> hook)
      : part_(std::move(part)), hook_(std::move(hook)) {}
  os::IoResult<os::File> create_exclusive(const fs::path& path) override {
    if (hook_ && path.string().find(part_) != std::string::npos) std::exchange(hook_, nullptr)();
    return real().create_exclusive(path);
  }
  std::error_code write_all(os::File& file, std::string_view bytes) override {
    return real().write_all(file, bytes);
  }
  std::error_code sync(os::File& file) override { return real().sync(file); }
  std::error_code close(os::File& file) override { return real().close(file); }
  std::error_code rename(const fs::path& from, const fs::path& to) override {
    return real().rename(from, to);
  }
  std::error_code rename_noreplace(const fs::path& from, const fs::path& to) override {
    return real().rename_noreplace(from, to);
  }
  std::error_code remove(const fs::path& path) override { return real().remove(path); }
  std::error_code create_directories(const fs::path& path) override {
    return real().create_directories(path);
  }
  std::error_code sync_directory(const fs::path& path) override { return real().sync_directory(path); }
  os::IoResult<std::string> read_file(const fs::path& path) override { return real().read_file(path); }
  os::IoResult<os::FileStatus> status(const fs::path& path) override { return real().status(path); }
  os::IoResult<std::vector<os::FolderEntry>> list_folder(const os::File& folder) override {
    return real().list_folder(folder);
  }

 private:
  static os::FileOps& real() { return os::real_file_ops(); }
  std::string part_;
  std::function<void()> hook_;
};

class QueueBatchTest : public ::testing::Test {
 public:
  QueueBatchTest() {
    config.origin = server.base_url();
    config.extra_ca_file = server.ca_file();
    config.temp_folder = machine.temp_folder();
    config.request_timeout = std::chrono::milliseconds(10'000);
    config.connect_timeout = std::chrono::milliseconds(10'000);
    config.catalog_timeout = std::chrono::milliseconds(10'000);
  }
  ~QueueBatchTest() override { worker.reset(); }

  void publish(const std::string& slug, const std::string& version) {
    const std::string archive =
        bundle_archive(engine::product_display_name(slug), executable_bytes(slug, version));
    json::Value entry = {{"slug", slug}, {"name", slug}, {"blurb", "b"}, {"version", version}};
    entry["downloads"] = {{"win", server.url("/downloads/hub/" + slug + "-win.zip")}};
    entry["artifacts"] = {{"win", {{"sha256", crypto::sha256_hex(archive)}, {"size_bytes", archive.size()}}}};
    catalog[slug] = entry;
    json::Value plugins = json::Value::array();
    for (auto& [key, value] : catalog.items()) plugins.push_back(value);
    server.serve("/hub/catalog.json", Reply::with_body(json::Value{{"plugins", plugins}}.dump()));
    server.serve("/downloads/hub/" + slug + "-win.zip", Reply::with_body(archive));
  }

  Request request(const std::string& slug, Action action, std::optional<std::string> version) {
    return Request{
        .slug = slug, .name = slug, .action = action, .formats = {"vst3"}, .version = std::move(version)};
  }

  // Enqueues and waits until the queue is idle again; the final job of each request.
  std::vector<Job> run(const std::vector<Request>& requests) {
    if (!worker) {
      worker = engine::start_install_worker(engine::WorkerContext{
          .app = machine.app(),
          .queue = queue,
          .credentials = credentials,
          .events = log.sink(),
          .batch = make_queue_batch(machine.app(), test::test_batch_config()),
          .beta = nullptr,
          .config = config,
      });
    }
    auto queued = engine::enqueue_install_jobs(
        engine::QueueContext{machine.app(), *queue, *credentials, operations, desktop, log.sink()}, requests,
        std::nullopt);
    EXPECT_TRUE(queued.ok()) << (queued.ok() ? "" : queued.error());
    if (!queued.ok()) return {};
    std::vector<std::string> ids;
    for (std::size_t i = queued->jobs.size() - requests.size(); i < queued->jobs.size(); ++i)
      ids.push_back(queued->jobs[i].id);
    EXPECT_TRUE(
        log.wait_until([&](const std::vector<test::Event>&) { return !engine::has_active_jobs(*queue); }));
    std::vector<Job> out;
    for (const auto& job : engine::queue_snapshot(*queue).jobs) {
      if (std::find(ids.begin(), ids.end(), job.id) != ids.end()) out.push_back(job);
    }
    return out;
  }

  fs::path vendor() const { return machine.system_folder() / "Ostrevan"; }
  std::string executable_at(const fs::path& bundle) const {
    const auto name = bundle.filename().string();
    return test::read_file(bundle / "Contents/x86_64-win" / name);
  }
  TextMap records() const { return load_installed_versions(machine.app()); }

  test::Machine machine;
  test::HttpsServer server;
  test::EventLog log;
  test::RecordingElevator elevator;
  json::Value catalog = json::Value::object();
  engine::RunnerConfig config;
  std::shared_ptr<engine::InstallQueue> queue = engine::load_history(machine.queue_file());
  std::shared_ptr<engine::Credentials> credentials = std::make_shared<engine::Credentials>();
  OperationsLock operations;
  Desktop desktop;
  std::unique_ptr<engine::InstallWorker> worker;
};

TEST_F(QueueBatchTest, InstallUpdateAndRemoveInTheVendorFolderWithOneHelperPerBatch) {
  const std::vector<std::string> slugs{"GRANVEK", "BXLM", "KRNQ"};
  std::vector<Request> installs;
  for (const auto& slug : slugs) {
    publish(slug, "1.0.0");
    installs.push_back(request(slug, Action::install, "1.0.0"));
  }
  auto jobs = run(installs);
  ASSERT_EQ(jobs.size(), 3u);
  for (const auto& job : jobs) {
    EXPECT_EQ(job.status, Status::succeeded) << job.detail.value_or("");
    const auto bundle = vendor() / engine::bundle_file_name(job.request.slug);
    EXPECT_EQ(job.detail, "Installed and verified: " + bundle.string() + ". Restart or rescan your DAW.");
    EXPECT_EQ(executable_at(bundle), executable_bytes(job.request.slug, "1.0.0"));
  }
  // One approval, one helper, one Begin for the three protected jobs.
  ASSERT_EQ(elevator.launches().size(), 1u);
  const auto launch = elevator.launches()[0];
  ASSERT_EQ(launch.size(), 4u);
  EXPECT_EQ(launch[0], test::hub_executable().string());
  EXPECT_EQ(launch[1], "--ostv-vst3-helper");
  EXPECT_EQ(launch[3].size(), 64u);
  EXPECT_EQ(records(), (TextMap{{"BXLM", "1.0.0"}, {"GRANVEK", "1.0.0"}, {"KRNQ", "1.0.0"}}));
  EXPECT_TRUE(test::dot_entries(vendor()).empty());

  // An update in a new batch: a new approval.
  publish("GRANVEK", "2.0.0");
  auto updated = run({request("GRANVEK", Action::update, "2.0.0")});
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0].status, Status::succeeded) << updated[0].detail.value_or("");
  EXPECT_EQ(executable_at(vendor() / "GRANVEK.vst3"), executable_bytes("GRANVEK", "2.0.0"));
  EXPECT_EQ(records().at("GRANVEK"), "2.0.0");
  EXPECT_EQ(elevator.launches().size(), 2u);
  EXPECT_TRUE(test::dot_entries(vendor()).empty());

  // A removal.
  auto removed = run({request("BXLM", Action::uninstall, std::nullopt)});
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].status, Status::succeeded) << removed[0].detail.value_or("");
  EXPECT_EQ(removed[0].detail, engine::removed_sentence);
  EXPECT_FALSE(fs::exists(vendor() / "BXLM.vst3"));
  EXPECT_EQ(records(), (TextMap{{"GRANVEK", "2.0.0"}, {"KRNQ", "1.0.0"}}));
  EXPECT_EQ(elevator.launches().size(), 3u);
  EXPECT_TRUE(test::dot_entries(vendor()).empty());
  // Every download folder went with its job.
  EXPECT_TRUE(fs::is_empty(machine.temp_folder()));
}

TEST_F(QueueBatchTest, ALegacyCopyMovesIntoTheVendorFolderUnderOneCommit) {
  const auto legacy = machine.system_folder() / "GRANVEK.vst3";
  test::write_tree(legacy, test::bundle_files("GRANVEK", "0.9.0"));
  ASSERT_TRUE(save_installed_versions(machine.app(), {{"GRANVEK", "0.9.0"}}));
  publish("GRANVEK", "1.0.0");
  auto jobs = run({request("GRANVEK", Action::update, "1.0.0")});
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].status, Status::succeeded) << jobs[0].detail.value_or("");
  EXPECT_EQ(jobs[0].detail, "Installed and verified: " + (vendor() / "GRANVEK.vst3").string() +
                                ". Restart or rescan your DAW.");
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_EQ(executable_at(vendor() / "GRANVEK.vst3"), executable_bytes("GRANVEK", "1.0.0"));
  EXPECT_EQ(records(), (TextMap{{"GRANVEK", "1.0.0"}}));
  EXPECT_TRUE(test::dot_entries(machine.system_folder()).empty());
  EXPECT_TRUE(test::dot_entries(vendor()).empty());
  // A legacy move changes the machine-wide folder itself: that is the folder whose rights decide.
  ASSERT_FALSE(elevator.asked_folders().empty());
  EXPECT_EQ(elevator.asked_folders().back(), machine.system_folder());
}

TEST_F(QueueBatchTest, ARefusedApprovalFailsEveryProtectedJobOfTheBatchWithoutASecondPrompt) {
  elevator.writable = false;
  elevator.pkexec = test::RecordingElevator::Pkexec::dismiss;
  publish("GRANVEK", "1.0.0");
  publish("BXLM", "1.0.0");
  auto jobs = run({request("GRANVEK", Action::install, "1.0.0"), request("BXLM", Action::install, "1.0.0")});
  ASSERT_EQ(jobs.size(), 2u);
  for (const auto& job : jobs) {
    EXPECT_EQ(job.status, Status::failed);
    EXPECT_EQ(job.detail, approval_cancelled_sentence);
  }
  ASSERT_EQ(elevator.launches().size(), 1u);
  // The pkexec road: the environment that pkexec clears goes along explicitly, and the helper still
  // sees its four arguments.
  const auto launch = elevator.launches()[0];
  ASSERT_EQ(launch.size(), 8u);
  EXPECT_EQ(launch[0], "pkexec");
  EXPECT_EQ(launch[1], "/usr/bin/env");
  EXPECT_EQ(launch[2], "WINEPREFIX=" + (machine.root() / "wine").string());
  EXPECT_TRUE(launch[3].starts_with("TMPDIR="));
  EXPECT_EQ(launch[4], test::hub_executable().string());
  EXPECT_EQ(launch[5], "--ostv-vst3-helper");
  EXPECT_TRUE(records().empty());
  EXPECT_FALSE(fs::exists(vendor() / "GRANVEK.vst3"));

  // The next batch asks again; an unauthorized request has its own sentence.
  elevator.pkexec = test::RecordingElevator::Pkexec::not_authorized;
  auto retried = run({request("GRANVEK", Action::install, "1.0.0")});
  ASSERT_EQ(retried.size(), 1u);
  ASSERT_TRUE(retried[0].detail.has_value());
  EXPECT_TRUE(retried[0].detail->starts_with(approval_request_failed_prefix)) << *retried[0].detail;
  EXPECT_EQ(elevator.launches().size(), 2u);

  // Approved through pkexec: the helper runs and installs.
  elevator.pkexec = test::RecordingElevator::Pkexec::approve;
  auto approved = run({request("GRANVEK", Action::install, "1.0.0")});
  ASSERT_EQ(approved.size(), 1u);
  EXPECT_EQ(approved[0].status, Status::succeeded) << approved[0].detail.value_or("");
  EXPECT_EQ(records(), (TextMap{{"GRANVEK", "1.0.0"}}));
}

TEST_F(QueueBatchTest, AHelperWithAnotherNonceIsNeverTalkedTo) {
  elevator.rewrite = [](std::vector<std::string> argv) {
    argv.back() = std::string(64, 'a');
    return argv;
  };
  publish("GRANVEK", "1.0.0");
  auto jobs = run({request("GRANVEK", Action::install, "1.0.0")});
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].status, Status::failed);
  EXPECT_EQ(jobs[0].detail, exited_before_connecting_sentence);
  EXPECT_TRUE(records().empty());
  EXPECT_FALSE(fs::exists(vendor() / "GRANVEK.vst3"));
}

TEST_F(QueueBatchTest, AnUnknownSlugFailsAloneAndTheValidJobsRun) {
  // A history file may carry a job whose slug is no (longer a) product.
  publish("GRANVEK", "1.0.0");
  auto jobs = run({request("GRANVEK", Action::install, "1.0.0")});
  ASSERT_EQ(jobs.at(0).status, Status::succeeded) << jobs[0].detail.value_or("");
  QueueBatch batch(machine.app(), test::test_batch_config());
  engine::Snapshot snapshot;
  snapshot.jobs.push_back(
      Job{.id = "a", .request = request("NOSUCH", Action::install, "1"), .status = Status::running});
  snapshot.jobs.push_back(
      Job{.id = "b", .request = request("GRANVEK", Action::update, "1"), .status = Status::queued});
  batch.resolve(snapshot.jobs[0], snapshot);
  ASSERT_EQ(batch.scopes().size(), 1u);
  EXPECT_EQ(batch.scopes()[0].slug, "GRANVEK");
  const engine::CommitWork work{.placements = {}, .app = machine.app(), .records = {}};
  auto unknown = batch.plan_system_install("NOSUCH", std::nullopt, vendor() / "NOSUCH.vst3", false, work);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), unknown_product_sentence);
  EXPECT_EQ(elevator.launches().size(), 1u);  // nothing launched for it
}

TEST_F(QueueBatchTest, AHelperKilledAtTheCommitLeavesTheOldBundleAndThePriorRecord) {
  publish("GRANVEK", "1.0.0");
  ASSERT_EQ(run({request("GRANVEK", Action::install, "1.0.0")}).at(0).status, Status::succeeded);
  const TextMap before = records();

  // The helper dies while the Hub records the result (the old bundle has been moved aside by then).
  HookedFileOps hooked("installed.tmp-", [this] { test::kill_and_wait(elevator.pids().back()); });
  os::ScopedFileOps seam(hooked);
  publish("GRANVEK", "2.0.0");
  publish("BXLM", "1.0.0");
  auto jobs = run({request("GRANVEK", Action::update, "2.0.0"), request("BXLM", Action::install, "1.0.0")});
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].status, Status::failed);
  ASSERT_TRUE(jobs[0].detail.has_value());
  const std::string& detail = *jobs[0].detail;
  EXPECT_TRUE(detail.starts_with(not_confirmed_prefix)) << detail;
  EXPECT_TRUE(detail.ends_with(std::string(not_confirmed_suffix) + std::string(batch_stopped_suffix)))
      << detail;
  // The rest of the batch is stopped with the same text, without running.
  EXPECT_EQ(jobs[1].status, Status::failed);
  EXPECT_EQ(jobs[1].detail, detail);
  EXPECT_FALSE(fs::exists(vendor() / "BXLM.vst3"));
  EXPECT_EQ(records(), before);

  // The old bundle is complete at the target or under its backup sibling.
  std::vector<std::string> old_copies;
  if (executable_at(vendor() / "GRANVEK.vst3") == executable_bytes("GRANVEK", "1.0.0"))
    old_copies.push_back("target");
  for (const auto& name : test::dot_entries(vendor())) {
    if (name.starts_with(".GRANVEK.vst3.backup-") &&
        test::read_file(vendor() / name / "Contents/x86_64-win/GRANVEK.vst3") ==
            executable_bytes("GRANVEK", "1.0.0"))
      old_copies.push_back(name);
  }
  EXPECT_EQ(old_copies.size(), 1u);
}

}  // namespace
}  // namespace hub::elevated
