// The install queue with the real batch client: the worker, the real executable as the helper child,
// the loopback HTTPS server as the maker's site and a temp Wine prefix whose machine-wide VST3 folder
// receives the bundles (CI runs as root, so the helper starts as a plain child; the pkexec road goes
// through the recording launch seam). Test code only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "account/beta_road.h"
#include "core/store.h"
#include "elevated/batch_client.h"
#include "elevated_env.h"
#include "engine/credentials.h"
#include "engine/engine_env.h"
#include "engine/install_queue.h"
#include "engine/install_worker.h"
#include "engine/products.h"
#include "platform/crypto/sha256.h"
#include "platform/os/file_ops.h"
#include "support/file_digest.h"
#include "support/forwarding_file_ops.h"
#include "support/https_server.h"
#include "support/prefix_owner.h"
#include "zip_writer/zip_writer.h"

namespace hub::elevated {

namespace fs = std::filesystem;
using engine::Action;
using engine::Job;
using engine::Request;
using engine::Status;
using test::Reply;

inline std::string executable_bytes(const std::string& slug, const std::string& version) {
  return "MZ " + slug + " " + version + " " + test::binary_like_bytes(20'000, version.size());
}

// What executable_at compares with: the size and digest of executable_bytes.
inline test::FileDigest executable_digest(const std::string& slug, const std::string& version) {
  return test::digest_of(executable_bytes(slug, version));
}

inline std::string bundle_archive(const std::string& name, const std::string& executable) {
  return test::ZipWriter()
      .folder(name + ".vst3/")
      .file(name + ".vst3/Contents/x86_64-win/" + name + ".vst3", executable)
      .file(name + ".vst3/Contents/Resources/moduleinfo.json", "{}")
      .finish();
}

// A file seam that runs `hook` once, before the `nth` exclusive creation whose path contains `part`;
// with `fail_with` set, that creation then fails with it.
class HookedFileOps final : public test::ForwardingFileOps {
 public:
  HookedFileOps(std::string part, std::function<void()> hook, int nth = 1, std::error_code fail_with = {})
      : part_(std::move(part)), hook_(std::move(hook)), left_(nth), fail_with_(fail_with) {}
  os::IoResult<os::File> create_exclusive(const fs::path& path) override {
    if (hook_ && path.string().find(part_) != std::string::npos && --left_ == 0) {
      std::exchange(hook_, nullptr)();
      if (fail_with_) return {os::File(), fail_with_};
    }
    return ForwardingFileOps::create_exclusive(path);
  }

 private:
  std::string part_;
  std::function<void()> hook_;
  int left_;
  std::error_code fail_with_;
};

class QueueBatchTest : public ::testing::Test {
 public:
  ~QueueBatchTest() override { worker.reset(); }

  void publish(const std::string& slug, const std::string& version) {
    publish_archive(slug, version,
                    bundle_archive(engine::product_display_name(slug), executable_bytes(slug, version)));
  }

  // Serves `archive` as the release `version` of `slug`, with its digest and size in the catalog.
  void publish_archive(const std::string& slug, const std::string& version, const std::string& archive) {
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
          .beta = std::make_unique<account::BetaRoad>(),  // stable jobs only: never asked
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
  // The machine-wide folder's prefix reached through the user's own link, ~/.wine leading to the real
  // prefix, with WINEPREFIX naming the link.
  void point_the_prefix_through_the_users_link() {
    fs::create_directories(machine.system_folder());
    test::give_to_the_user(machine.root() / "wine");
    fs::create_directories(machine.root() / "home");
    test::give_to_the_user(machine.root() / "home");
    test::link_as(test::the_user(), machine.root() / "wine", machine.root() / "home/.wine");
    machine.env().set("WINEPREFIX", (machine.root() / "home/.wine").string());
  }
  // The size and digest of the bundle's executable: a failed comparison never prints its bytes.
  test::FileDigest executable_at(const fs::path& bundle) const {
    const auto name = bundle.filename().string();
    return test::digest_of(test::read_file(bundle / "Contents/x86_64-win" / name));
  }
  TextMap records() const { return load_installed_versions(machine.app()); }

  test::Machine machine;
  test::HttpsServer server;
  test::EventLog log;
  test::RecordingElevator elevator;
  json::Value catalog = json::Value::object();
  engine::RunnerConfig config = test::site_runner_config(server, machine, std::chrono::milliseconds(10'000));
  std::shared_ptr<engine::InstallQueue> queue = engine::load_history(machine.queue_file());
  std::shared_ptr<engine::Credentials> credentials = std::make_shared<engine::Credentials>();
  OperationsLock operations;
  Desktop desktop;
  std::unique_ptr<engine::InstallWorker> worker;
};

}  // namespace hub::elevated
