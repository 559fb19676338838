// End to end: the queue commands, the worker thread, the job runner, placement and installed.json,
// against the loopback HTTPS server, in a temp Wine prefix with temp plugin folders.
#include "engine/install_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/store.h"
#include "demo_archives/demo_archives.h"
#include "engine/credentials.h"
#include "engine/download_checks.h"
#include "engine/install_queue.h"
#include "engine/job_runner.h"
#include "engine/placement.h"
#include "engine/products.h"
#include "engine_env.h"
#include "fake_batch.h"
#include "platform/crypto/sha256.h"
#include "support/fault_injector.h"
#include "support/https_server.h"
#include "support/queue_snapshots.h"
#include "zip_writer/zip_writer.h"

namespace hub::engine {
namespace {

namespace fs = std::filesystem;
using test::FakeBatch;
using test::FakeBetaRoad;
using test::Fault;
using test::FaultInjector;
using test::Reply;
using test::ZipWriter;

// The id mixes upper and lower case hex digits. A request that carries it in beta_release becomes
// a beta job, as BetaJobs and ChecksBeforeTheRoad use it.
constexpr const char* beta_id = "0123abcd-4567-89ef-ABCD-0123456789ab";

// The archive of one release: the bundle with its executable and a resource file.
std::string bundle_archive(const std::string& name, const std::string& executable) {
  // The executable lies under Contents/x86_64-win and repeats the bundle's own file name.
  // executable_in reads back that same path, so the two must change together.
  return ZipWriter()
      .folder(name + ".vst3/")
      .file(name + ".vst3/Contents/x86_64-win/" + name + ".vst3", executable)
      .file(name + ".vst3/Contents/Resources/moduleinfo.json", "{}")
      .finish();
}

// Tests call this a second time to get the bytes they expect, so the result must depend on the
// version alone. "1.0.0", "2.0.0" and "2.1.0" all have length 5 and so pass the same arguments to
// binary_like_bytes; the version text in the prefix is what tells these executables apart.
std::string executable_bytes(const std::string& version) {
  return "MZ exe " + version + " " + test::binary_like_bytes(300'000, version.size());
}

// A file that cannot be read and an empty file both give an empty string. Comparing the result
// with executable_bytes, which is never empty, therefore also catches a missing file.
std::string read_or_empty(const fs::path& path) {
  auto bytes = os::real_file_ops().read_file(path);
  return bytes.ok() ? bytes.value : std::string();
}

// Siblings that a placement may leave: ".<name>.stage-" and ".<name>.backup-" entries.
std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> out;
  // With an error_code the iterator does not throw when the folder cannot be opened; the loop then
  // has no entries and the result is empty.
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const auto name = entry.path().filename().string();
    // The test is wider than the two name forms: any entry that starts with a dot counts as a
    // leftover.
    if (name.starts_with(".")) out.push_back(name);
  }
  return out;
}

// Each test gets its own machine, server, event log and queue. The worker is started late, by
// start_worker or by the first run(), so that a test can first publish releases, change config or
// queue a job. The helpers and fields are public because the setup functions of FailureCase, which
// are not members, work on a WorkerTest reference.
class WorkerTest : public ::testing::Test {
 public:
  // The worker thread uses the machine, the server and the event log. Ending it here happens while
  // all members still exist, whatever order they are declared in.
  ~WorkerTest() override { worker.reset(); }

  // Publishes a release of GRANVEK (or another slug) on the site: the catalog entry and its archive.
  void publish(const std::string& slug, const std::string& version, const std::string& archive,
               std::optional<Artifact> artifact = std::nullopt,
               std::optional<std::string> url = std::nullopt) {
    // A given artifact is declared as it stands, even when it contradicts the archive; that is how
    // the failure cases publish a wrong digest or size. Without one, the digest and size are those
    // of the archive, so the download checks pass and a test of a malformed archive gets as far as
    // the extraction.
    const Artifact declared = artifact.value_or(Artifact{crypto::sha256_hex(archive), archive.size()});
    json::Value entry = {{"slug", slug}, {"name", slug}, {"blurb", "b"}, {"version", version}};
    // A given url changes what the catalog says and nothing else. The archive is still served at
    // the usual path below.
    entry["downloads"] = {{"win", url.value_or(server.url("/downloads/hub/" + slug + "-win.zip"))}};
    entry["artifacts"] = {{"win", {{"sha256", declared.sha256}, {"size_bytes", declared.size_bytes}}}};
    // Entries are kept by slug: publishing a slug again replaces its entry, and the other products
    // stay listed. After GRANVEK and BXLM are published, the served catalog holds both.
    catalog[slug] = entry;
    // The served document holds a plain array, so the list is rebuilt from the map's values on
    // each publish and the slug keys are dropped.
    json::Value plugins = json::Value::array();
    for (auto& [key, value] : catalog.items()) plugins.push_back(value);
    server.serve("/hub/catalog.json", Reply::with_body(json::Value{{"plugins", plugins}}.dump()));
    server.serve("/downloads/hub/" + slug + "-win.zip", Reply::with_body(archive));
  }
  // The bundle inside the archive is named from the product's display name, while the tests look
  // for the placed bundle by bundle_file_name(slug). The two must agree for an install to be
  // found.
  void publish(const std::string& slug, const std::string& version) {
    publish(slug, version, bundle_archive(product_display_name(slug), executable_bytes(version)));
  }

  // The config is handed over here, so a change to it, such as the shorter timeout of
  // StalledServer, belongs before the first run(). Without a beta road of its own a test gets one
  // built on an empty string, which is enough for jobs that are not beta jobs.
  void start_worker(std::unique_ptr<BetaRoad> beta = nullptr) {
    if (!beta) beta = std::make_unique<FakeBetaRoad>("");
    worker = start_install_worker(WorkerContext{
        .app = machine.app(),
        .queue = queue,
        .credentials = credentials,
        .events = log.sink(),
        .batch = std::make_unique<FakeBatch>(batch_record),
        .beta = std::move(beta),
        .config = config,
    });
  }

  // The commands get the same queue, credentials and event sink as the worker. That is how a job
  // and its token, stored by a command on the test's thread, reach the worker thread, and how the
  // events of both sides meet in one log.
  QueueContext context() {
    return QueueContext{machine.app(), *queue, *credentials, operations, desktop, log.sink()};
  }

  // The request asks for the "vst3" format and leaves beta_release unset; a beta test sets it
  // afterwards. Uninstalls pass no version.
  Request request(const std::string& slug, Action action, std::optional<std::string> version) {
    return Request{
        .slug = slug, .name = slug, .action = action, .formats = {"vst3"}, .version = std::move(version)};
  }

  // Enqueues and waits until the queue is idle again; returns the final job of each request.
  std::vector<Job> run(const std::vector<Request>& requests,
                       const std::optional<std::string>& token = std::nullopt) {
    // A test that needs its own beta road, or a worker that starts after the job is queued, calls
    // start_worker first; this line then leaves that worker in place.
    if (!worker) start_worker();
    auto queued = enqueue_install_jobs(context(), requests, token);
    EXPECT_TRUE(queued.ok()) << (queued.ok() ? "" : queued.error());
    // The empty result makes the caller's size check fail, and the lines below do not read a
    // snapshot that does not exist.
    if (!queued.ok()) return {};
    std::vector<std::string> ids;
    // The command returns the whole queue, with earlier jobs first and the new ones at its end.
    // With 3 jobs listed and 1 request, i starts at 2 and takes just the last id.
    for (std::size_t i = queued->jobs.size() - requests.size(); i < queued->jobs.size(); ++i)
      ids.push_back(queued->jobs[i].id);
    // The finishing snapshot is emitted after the queue's lock is released, so an idle queue is not yet
    // the end of the events: wait until the newest snapshot shows these jobs finished too.
    EXPECT_TRUE(log.wait_until([&](const std::vector<test::Event>& events) {
      // The whole log is examined again on each call, because snapshots can be logged out of
      // revision order and the last one logged need not be the newest.
      const json::Value newest = test::newest_snapshot(snapshots_in(events));
      return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
        // A job that the snapshot does not list counts as unfinished, so a snapshot from before
        // the job was queued cannot end the wait.
        const json::Value job = test::job_in(newest, id);
        return !job.is_null() && job["status"] != "queued" && job["status"] != "running";
      });
    }));
    // The jobs are read from the queue itself, not from the events, and come back in queue order.
    // For several requests, result[0] is therefore the job of the first one.
    std::vector<Job> out;
    for (const auto& job : queue_snapshot(*queue).jobs) {
      if (std::find(ids.begin(), ids.end(), job.id) != ids.end()) out.push_back(job);
    }
    return out;
  }

  fs::path bundle_in(const fs::path& folder, const std::string& slug = "GRANVEK") const {
    return folder / bundle_file_name(slug);
  }
  // A missing executable reads as an empty string, so the comparison in the test fails with a
  // message and nothing is thrown.
  std::string executable_in(const fs::path& bundle) const {
    const auto name = bundle.filename().string();
    return read_or_empty(bundle / "Contents" / "x86_64-win" / name);
  }

  // An installed copy of `version`, placed by hand, with its record.
  void install_by_hand(const fs::path& folder, const std::string& version,
                       const std::string& slug = "GRANVEK") {
    const auto name = bundle_file_name(slug);
    machine_write(folder / name / "Contents" / "x86_64-win" / name, executable_bytes(version));
    // The records are loaded, changed and saved again, so that versions recorded for other
    // products are kept.
    auto records = load_installed_versions(machine.app());
    records[slug] = version;
    // A fatal assertion in a helper returns from that helper alone; the calling test goes on with
    // its next statement.
    ASSERT_TRUE(save_installed_versions(machine.app(), records).ok());
  }
  static void machine_write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    auto created = os::real_file_ops().create_exclusive(path);
    ASSERT_TRUE(created.ok());
    // write_all and close return an error value that converts to false on success, hence
    // ASSERT_FALSE, whereas create_exclusive returns a result with ok().
    ASSERT_FALSE(os::real_file_ops().write_all(created.value, bytes));
    ASSERT_FALSE(os::real_file_ops().close(created.value));
  }

  // This searches the machine's temp folder for download folders by their name prefix. Unlike
  // leftovers, it uses the iterator without an error_code, so an unreadable temp folder throws and
  // fails the test and does not pass as "nothing left".
  bool download_folders_left() const {
    for (const auto& entry : fs::directory_iterator(machine.temp_folder())) {
      if (entry.path().filename().string().starts_with("ostvhub_dl_")) return true;
    }
    return false;
  }

  // The snapshots keep the order of the log, which need not be the order of their revisions.
  // Callers that need the newest state or a history pass the result on to newest_snapshot or
  // job_history.
  static std::vector<json::Value> snapshots_in(const std::vector<test::Event>& events) {
    std::vector<json::Value> snapshots;
    for (const auto& event : events) {
      if (event.name == "install-queue") snapshots.push_back(event.payload);
    }
    return snapshots;
  }

  // The (phase, pct) steps of job `id` as install-queue events showed them in the order of their
  // revisions, repeats folded.
  std::vector<std::pair<std::string, int>> steps_of(const std::string& id) const {
    std::vector<std::pair<std::string, int>> steps;
    for (const auto& job : test::job_history(snapshots_in(log.events()), id)) {
      std::pair<std::string, int> step{job["phase"].get<std::string>(), job["pct"].get<int>()};
      // Only neighbours are compared. Queued 0, Queued 0, Starting 0 folds to two steps, but a
      // step that came back after a different one would be listed again and so show up in a test.
      if (steps.empty() || steps.back() != step) steps.push_back(step);
    }
    return steps;
  }

  // Members are initialised in the order of declaration, and config and queue below are built from
  // machine and server. These two must stay above them.
  test::Machine machine;
  test::HttpsServer server;
  test::EventLog log;
  // The entries by slug, before they become the served list. A test that edits an entry directly
  // must serve the catalog again, since the server holds text made earlier.
  json::Value catalog = json::Value::object();
  RunnerConfig config = test::site_runner_config(server, machine, std::chrono::milliseconds(3'000));
  std::shared_ptr<InstallQueue> queue = load_history(machine.queue_file());
  // Shared by the queue commands and the worker: a command stores the beta token here and the job
  // takes it from here when its turn comes.
  std::shared_ptr<Credentials> credentials = std::make_shared<Credentials>();
  OperationsLock operations;
  Desktop desktop;
  // Null until start_worker runs; resetting it ends the worker thread.
  std::unique_ptr<InstallWorker> worker;
  // Shared with the FakeBatch, which belongs to the worker, so the record can still be read after
  // the worker and its batch are gone.
  std::shared_ptr<FakeBatch::Record> batch_record = std::make_shared<FakeBatch::Record>();
};

// Four jobs run one after another on the same bundle, each starting from what the one before it
// left on disk and in the version records, so the order of the sections matters.
TEST_F(WorkerTest, InstallUpdateRepairUninstallInACustomFolder) {
  // With a custom folder chosen, the bundle is placed there directly. Without it, a new install
  // goes to the machine-wide folder and through the elevated batch, as
  // TheMachineWideFolderGoesThroughTheElevatedBatch shows.
  machine.select_custom_folder();
  const auto bundle = bundle_in(machine.custom_folder());

  publish("GRANVEK", "2.0.0");
  auto installed = run({request("GRANVEK", Action::install, "2.0.0")});
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(installed[0].status, Status::succeeded) << installed[0].detail.value_or("");
  EXPECT_EQ(installed[0].phase, "Installed");
  EXPECT_EQ(installed[0].detail,
            "Installed and verified: " + bundle.string() + ". Restart or rescan your DAW.");
  EXPECT_EQ(executable_in(bundle), executable_bytes("2.0.0"));
  EXPECT_EQ(load_installed_versions(machine.app()), (TextMap{{"GRANVEK", "2.0.0"}}));

  // The steps in order, each progress event right before its install-queue event.
  const auto steps = steps_of(installed[0].id);
  // Eight is the least a download can show: three steps up to "Connecting", one or more
  // "Downloading" steps and the four closing steps. It also keeps the indexes 0 to 2 below in
  // range.
  ASSERT_GE(steps.size(), 8u);
  EXPECT_EQ(steps[0], (std::pair<std::string, int>{"Queued", 0}));
  EXPECT_EQ(steps[1], (std::pair<std::string, int>{"Starting", 0}));
  EXPECT_EQ(steps[2], (std::pair<std::string, int>{"Connecting", 2}));
  std::size_t i = 3;
  // Starting from 3 demands that the first download step shows at least 4 percent. Each later one
  // must be higher than the one before, up to 64 for the complete archive.
  int last = 3;
  for (; i < steps.size() && steps[i].first.starts_with("Downloading · "); ++i) {
    EXPECT_GT(steps[i].second, last);
    EXPECT_TRUE(steps[i].first.ends_with(" MB"));
    last = steps[i].second;
  }
  EXPECT_GT(i, 4u);  // several download steps
  EXPECT_EQ(last, 64);
  const std::vector<std::pair<std::string, int>> tail{
      {"Extracting", 70}, {"Installing", 85}, {"Finishing", 99}, {"Installed", 100}};
  // All steps after the downloads are compared at once, so an extra, missing or reordered step
  // fails, whichever it is.
  EXPECT_EQ(std::vector(steps.begin() + static_cast<std::ptrdiff_t>(i), steps.end()), tail);
  // The worker sends a step's snapshot right after its progress event; only a snapshot of an older
  // revision, sent by the command that queued, may come between the two.
  std::int64_t newest = -1;
  // Holds the phase of a progress event whose snapshot has not come yet; it is empty when events
  // and snapshots are paired up.
  std::optional<json::Value> announced;
  for (const auto& event : log.events()) {
    if (event.name == "progress") {
      EXPECT_FALSE(announced) << "two progress events without a snapshot between";
      announced = event.payload["phase"];
      continue;
    }
    // The log can hold snapshots out of order. With newest at 5, a late snapshot of revision 4 is
    // passed over, and the waiting phase stays announced until a newer one arrives.
    if (event.name != "install-queue" || test::revision_of(event.payload) <= newest) continue;
    newest = test::revision_of(event.payload);
    // A new snapshot with no progress event before it, such as the one sent by the queueing
    // command, has nothing to be compared with.
    if (!announced) continue;
    EXPECT_EQ(test::job_in(event.payload, installed[0].id)["phase"], *announced);
    announced.reset();
  }
  EXPECT_FALSE(announced) << "a progress event without its snapshot";
  EXPECT_FALSE(download_folders_left());

  // Update to a new release: the new executable in place, the record follows, no sibling left.
  publish("GRANVEK", "2.1.0");
  auto updated = run({request("GRANVEK", Action::update, "2.1.0")});
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0].status, Status::succeeded) << updated[0].detail.value_or("");
  EXPECT_EQ(executable_in(bundle), executable_bytes("2.1.0"));
  EXPECT_EQ(load_installed_versions(machine.app()), (TextMap{{"GRANVEK", "2.1.0"}}));
  EXPECT_TRUE(leftovers(machine.custom_folder()).empty());

  // Repair a damaged copy.
  fs::remove(bundle / "Contents" / "x86_64-win" / "GRANVEK.vst3");
  auto repaired = run({request("GRANVEK", Action::repair, "2.1.0")});
  ASSERT_EQ(repaired.size(), 1u);
  EXPECT_EQ(repaired[0].status, Status::succeeded) << repaired[0].detail.value_or("");
  EXPECT_EQ(executable_in(bundle), executable_bytes("2.1.0"));

  // Uninstall.
  auto removed = run({request("GRANVEK", Action::uninstall, std::nullopt)});
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].status, Status::succeeded) << removed[0].detail.value_or("");
  EXPECT_EQ(removed[0].phase, "Removed");
  EXPECT_EQ(removed[0].detail, "Removed from your plugin folders. Restart your DAW to rescan.");
  EXPECT_FALSE(fs::exists(bundle));
  EXPECT_EQ(load_installed_versions(machine.app()), TextMap{});
  EXPECT_TRUE(leftovers(machine.custom_folder()).empty());
  EXPECT_FALSE(download_folders_left());

  // The history survives a restart.
  const auto history = queue_snapshot(*queue);
  worker.reset();
  EXPECT_EQ(queue_snapshot(*load_history(machine.queue_file())).jobs, history.jobs);
}

// No custom folder is chosen here, and a new install would go to the machine-wide folder. The
// update must follow the copy found in the user folder instead, and the job's destination text
// must say so.
TEST_F(WorkerTest, UpdateOfAnExistingPerUserCopy) {
  install_by_hand(machine.user_folder(), "1.0.0");
  publish("GRANVEK", "2.0.0");
  auto updated = run({request("GRANVEK", Action::update, "2.0.0")});
  ASSERT_EQ(updated.size(), 1u);
  const auto bundle = bundle_in(machine.user_folder());
  EXPECT_EQ(updated[0].status, Status::succeeded) << updated[0].detail.value_or("");
  EXPECT_EQ(updated[0].destination, "VST3: " + machine.user_folder().string());
  EXPECT_EQ(executable_in(bundle), executable_bytes("2.0.0"));
  EXPECT_EQ(load_installed_versions(machine.app()), (TextMap{{"GRANVEK", "2.0.0"}}));
  EXPECT_TRUE(leftovers(machine.user_folder()).empty());

  auto removed = run({request("GRANVEK", Action::uninstall, std::nullopt)});
  EXPECT_EQ(removed.at(0).status, Status::succeeded) << removed.at(0).detail.value_or("");
  EXPECT_FALSE(fs::exists(bundle));
}

// A catalog entry without a "win" artifact installs against the built-in pinned digest.
TEST_F(WorkerTest, PinnedDigestOfADemoRelease) {
  machine.select_custom_folder();
  // A pinned digest covers exact bytes, so demo_archive has to produce the same archive on every
  // call for this test to pass.
  const auto archive = demo::demo_archive("BXLM", "0.2.1");
  publish("BXLM", "0.2.1", archive);
  // publish has already served a catalog with artifacts. Erasing them changes the test's own map
  // alone, so the list is built and served once more below.
  catalog["BXLM"].erase("artifacts");
  json::Value plugins = json::Value::array();
  for (auto& [key, value] : catalog.items()) plugins.push_back(value);
  server.serve("/hub/catalog.json", Reply::with_body(json::Value{{"plugins", plugins}}.dump()));
  auto jobs = run({request("BXLM", Action::install, "0.2.1")});
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].status, Status::succeeded) << jobs[0].detail.value_or("");
  EXPECT_EQ(executable_in(bundle_in(machine.custom_folder(), "BXLM")),
            demo::demo_executable("BXLM", "0.2.1"));

  // Another version is not in the built-in list.
  publish("BXLM", "0.2.2", archive);
  catalog["BXLM"].erase("artifacts");
  plugins = json::Value::array();
  for (auto& [key, value] : catalog.items()) plugins.push_back(value);
  server.serve("/hub/catalog.json", Reply::with_body(json::Value{{"plugins", plugins}}.dump()));
  auto missing = run({request("BXLM", Action::update, "0.2.2")});
  EXPECT_EQ(missing.at(0).detail, missing_metadata_sentence);
}

// No custom folder is chosen and no copy exists, which sends the install to the machine-wide
// folder. The fake batch refuses it, so the test can check what the batch was asked to do while
// the folder itself stays untouched.
TEST_F(WorkerTest, TheMachineWideFolderGoesThroughTheElevatedBatch) {
  publish("GRANVEK", "2.0.0");
  auto jobs = run({request("GRANVEK", Action::install, "2.0.0")});
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].status, Status::failed);
  // The batch's own refusal text becomes the job's detail without any change.
  EXPECT_EQ(jobs[0].detail, FakeBatch::refusal);
  worker.reset();  // the record is read once the worker thread has ended
  ASSERT_EQ(batch_record->calls.size(), 1u);
  const auto& call = batch_record->calls[0];
  EXPECT_EQ(call.slug, "GRANVEK");
  EXPECT_EQ(call.destination, machine.system_folder() / "Ostrevan" / "GRANVEK.vst3");
  EXPECT_TRUE(call.source.has_value());
  EXPECT_FALSE(call.migrate_legacy);
  // The extraction hashed the bundle's files as it wrote them, for the manifest of the protected road.
  EXPECT_TRUE(call.on_disk.contains("Contents/x86_64-win/GRANVEK.vst3"));
  EXPECT_EQ(call.source_digests, call.on_disk);
  // The batch is told that the job is over even though the job failed.
  EXPECT_EQ(batch_record->resolved, std::vector<std::string>{jobs[0].id});
  EXPECT_GE(batch_record->closed, 1);  // the queue fell idle
  EXPECT_FALSE(fs::exists(machine.system_folder() / "Ostrevan"));
  // A refused placement must not leave a version record behind.
  EXPECT_TRUE(load_installed_versions(machine.app()).empty());
}

// One way for an update to fail. The name also becomes part of the test's name, so it must be
// unique in the list and consist of letters, digits and underscores, as GoogleTest requires.
struct FailureCase {
  const char* name;
  // Changes the published release (the old one, 1.0.0, is installed in the custom folder).
  std::function<void(WorkerTest&, const std::string& archive)> setup;
  std::string sentence;
  bool prefix = false;  // the sentence ends with a system text that varies
};

class FailureRoads : public WorkerTest, public ::testing::WithParamInterface<FailureCase> {};

// Every case starts from the same state, version 1.0.0 installed and a good 2.0.0 published, and
// must end with the old executable, the old records and no temporary entries.
TEST_P(FailureRoads, TheJobFailsAndTheOldBundleStays) {
  const auto& c = GetParam();
  machine.select_custom_folder();
  install_by_hand(machine.custom_folder(), "1.0.0");
  // The raw text of the records file is kept, not the loaded map. A rewrite that changes the file
  // but not its meaning would therefore fail as well.
  const auto records_before = read_or_empty(*installed_versions_path(machine.app()));
  const auto archive = bundle_archive("GRANVEK", executable_bytes("2.0.0"));
  publish("GRANVEK", "2.0.0", archive);
  // The setup runs after the good release is published and before run() starts the worker. A case
  // thus replaces just the part it is about, and may still change config.
  c.setup(*this, archive);

  auto jobs = run({request("GRANVEK", Action::update, "2.0.0")});
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].status, Status::failed);
  EXPECT_EQ(jobs[0].phase, "Failed");
  const std::string detail = jobs[0].detail.value_or("");
  if (c.prefix) {
    EXPECT_TRUE(detail.starts_with(c.sentence)) << detail;
  } else {
    EXPECT_EQ(detail, c.sentence);
  }
  EXPECT_EQ(executable_in(bundle_in(machine.custom_folder())), executable_bytes("1.0.0"));
  EXPECT_EQ(read_or_empty(*installed_versions_path(machine.app())), records_before);
  EXPECT_TRUE(leftovers(machine.custom_folder()).empty());
  EXPECT_FALSE(download_folders_left());
}

INSTANTIATE_TEST_SUITE_P(
    Engine, FailureRoads,
    ::testing::Values(
        FailureCase{"WrongDigest",
                    [](WorkerTest& t, const std::string& archive) {
                      // Sixty-four times "a" has the form of a SHA-256 digest and the size is the
                      // real one. The metadata and size checks pass, and only the comparison of
                      // digests can fail.
                      t.publish("GRANVEK", "2.0.0", archive, Artifact{std::string(64, 'a'), archive.size()});
                    },
                    std::string(download_verification_failed_sentence)},
        FailureCase{"WrongSize",
                    [](WorkerTest& t, const std::string& archive) {
                      // The digest is right and the size is one byte too large, so the failure can
                      // be traced to the size check.
                      t.publish("GRANVEK", "2.0.0", archive,
                                Artifact{crypto::sha256_hex(archive), archive.size() + 1});
                    },
                    std::string(download_incomplete_sentence)},
        FailureCase{"ShortBody",
                    [](WorkerTest& t, const std::string& archive) {
                      Reply reply = Reply::with_body(archive);
                      // The reply breaks off halfway and is reported as an interrupted download. A
                      // shortened body without a Content-Length ends differently:
                      // AShortBodyWithoutContentLengthFailsTheDeclaredSize gets the size check's
                      // sentence.
                      reply.cut_after = archive.size() / 2;
                      t.server.serve("/downloads/hub/GRANVEK-win.zip", reply);
                    },
                    std::string(download_interrupted_prefix), true},
        FailureCase{"StalledServer",
                    [](WorkerTest& t, const std::string& archive) {
                      Reply reply = Reply::with_body(archive);
                      reply.stall_after = 1000;
                      t.server.serve("/downloads/hub/GRANVEK-win.zip", reply);
                      // The worker does not exist yet, so it is started with this shorter timeout,
                      // and the case waits about one second for the stalled body.
                      t.config.request_timeout = std::chrono::milliseconds(1'000);
                    },
                    std::string(download_interrupted_prefix), true},
        FailureCase{"ErrorStatus",
                    [](WorkerTest& t, const std::string&) {
                      t.server.serve("/downloads/hub/GRANVEK-win.zip", Reply::with_body("gone", 404));
                    },
                    std::string(download_failed_sentence)},
        FailureCase{"UnsafePath",
                    [](WorkerTest& t, const std::string&) {
                      // The path starts inside the expected bundle and then climbs out: one folder
                      // down and two up ends one level above the extraction folder. The digest and
                      // size are computed from this very archive, so the download checks pass and
                      // the path is what fails.
                      t.publish("GRANVEK", "2.0.0",
                                ZipWriter().file("GRANVEK.vst3/../../evil", "x").finish());
                    },
                    std::string(unsafe_path_sentence)},
        FailureCase{"SymbolicLink",
                    [](WorkerTest& t, const std::string&) {
                      test::ZipEntry link;
                      link.name = "GRANVEK.vst3/link";
                      link.data = "/etc/passwd";
                      link.method = 0;
                      // These are Unix mode bits in octal: 0120000 marks a symbolic link and 0777
                      // holds the permissions. The entry's data is the link's target.
                      link.unix_mode = 0120777;
                      t.publish("GRANVEK", "2.0.0", ZipWriter().add(link).finish());
                    },
                    std::string(symlink_entry_sentence)},
        FailureCase{"NotAZip",
                    [](WorkerTest& t, const std::string&) { t.publish("GRANVEK", "2.0.0", "not a zip"); },
                    std::string(not_a_zip_sentence)},
        FailureCase{"NoBundle",
                    [](WorkerTest& t, const std::string&) {
                      // A valid archive that passes the download checks, but its only bundle has
                      // another product's name.
                      t.publish("GRANVEK", "2.0.0", ZipWriter().file("Other.vst3/x", "x").finish());
                    },
                    "download is missing GRANVEK.vst3"},
        FailureCase{"NoExecutable",
                    [](WorkerTest& t, const std::string&) {
                      // The expected bundle folder is there, but no file lies at
                      // Contents/x86_64-win/GRANVEK.vst3.
                      t.publish("GRANVEK", "2.0.0",
                                ZipWriter().file("GRANVEK.vst3/Contents/x", "x").finish());
                    },
                    std::string(missing_executable_sentence)},
        FailureCase{"ForeignOrigin",
                    [](WorkerTest& t, const std::string& archive) {
                      // The address is on the same server and differs from the expected one only
                      // in the lower-case file name. The origin check thus compares the path, case
                      // included, and not just the host.
                      t.publish("GRANVEK", "2.0.0", archive, std::nullopt,
                                t.server.url("/downloads/hub/granvek-win.zip"));
                    },
                    std::string(unexpected_origin_sentence)},
        FailureCase{
            "ReleaseChanged",
            [](WorkerTest& t, const std::string& archive) { t.publish("GRANVEK", "2.0.1", archive); },
            "Release version changed from 2.0.0 to 2.0.1. Refresh the library and start a new install."},
        FailureCase{"NotInCatalog",
                    [](WorkerTest& t, const std::string&) {
                      t.server.serve("/hub/catalog.json", Reply::with_body(R"({"plugins":[]})"));
                    },
                    std::string(not_in_catalog_sentence)},
        FailureCase{"InvalidMetadata",
                    [](WorkerTest& t, const std::string& archive) {
                      // "xyz" does not have the form of a digest, so the catalog entry itself is
                      // rejected. This differs from WrongDigest, where a well-formed digest does
                      // not match the download.
                      t.publish("GRANVEK", "2.0.0", archive, Artifact{"xyz", archive.size()});
                    },
                    std::string(invalid_verification_metadata_sentence)}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// The download cap of 167,772,160 bytes (160 MiB). The archive is declared with its real size, so the
// catalog's metadata passes and only the download itself meets the cap.
class DownloadCap : public WorkerTest {
 protected:
  static constexpr std::uint64_t cap = 167'772'160;

  // Runs an update against `reply` on the download path; returns the job.
  Job update_against(Reply reply) {
    machine.select_custom_folder();
    install_by_hand(machine.custom_folder(), "1.0.0");
    publish("GRANVEK", "2.0.0");
    // This replaces the reply that publish set up, while the catalog keeps the digest and size of
    // the real archive. The order of the two calls matters.
    server.serve("/downloads/hub/GRANVEK-win.zip", std::move(reply));
    auto jobs = run({request("GRANVEK", Action::update, "2.0.0")});
    EXPECT_EQ(jobs.size(), 1u);
    // If the job is missing, the check above has already reported it; an empty Job lets the caller
    // finish without indexing an empty vector.
    return jobs.empty() ? Job{} : jobs[0];
  }

  // The "Downloading · " steps the job showed.
  std::vector<std::pair<std::string, int>> download_steps(const Job& job) const {
    std::vector<std::pair<std::string, int>> steps;
    for (const auto& step : steps_of(job.id)) {
      if (step.first.starts_with("Downloading · ")) steps.push_back(step);
    }
    return steps;
  }

  // The common end of the failing updates: the job failed, version 1.0.0 is still on disk and in
  // the records, and no download folder remains.
  void expect_old_copy_kept(const Job& job) {
    EXPECT_EQ(job.status, Status::failed);
    EXPECT_EQ(executable_in(bundle_in(machine.custom_folder())), executable_bytes("1.0.0"));
    EXPECT_EQ(load_installed_versions(machine.app()), (TextMap{{"GRANVEK", "1.0.0"}}));
    EXPECT_FALSE(download_folders_left());
  }
};

TEST_F(DownloadCap, AContentLengthAboveTheCapIsRefusedBeforeTheBody) {
  Reply reply = Reply::with_body(std::string(cap + 1, 'x'));
  // The body waits behind its first piece: the refusal cannot have come from reading it.
  reply.stall_after = 16 * 1024;
  const Job job = update_against(reply);
  EXPECT_EQ(job.detail, "Plugin download exceeds the 160 MB limit");
  // The job shows no "Downloading" step, which means that it was stopped before any progress on
  // the body was reported.
  EXPECT_TRUE(download_steps(job).empty());
  expect_old_copy_kept(job);
}

TEST_F(DownloadCap, ADownloadWithoutContentLengthInstallsWithOneStepAtFourPercent) {
  machine.select_custom_folder();
  publish("GRANVEK", "2.0.0");
  // The catalog's digest belongs to the archive that publish built for itself. This second build
  // must match it byte for byte, so bundle_archive and executable_bytes have to be repeatable.
  const std::string archive = bundle_archive("GRANVEK", executable_bytes("2.0.0"));
  Reply reply = Reply::with_body(archive);
  reply.chunked = true;
  server.serve("/downloads/hub/GRANVEK-win.zip", reply);
  auto jobs = run({request("GRANVEK", Action::install, "2.0.0")});
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].status, Status::succeeded) << jobs[0].detail.value_or("");
  EXPECT_EQ(executable_in(bundle_in(machine.custom_folder())), executable_bytes("2.0.0"));
  const auto steps = download_steps(jobs[0]);
  // Without a total there is no percentage to raise, so the step stays at 4. steps_of folds steps
  // that are equal in both text and percent, so a count of one also means that the megabyte text
  // did not change between snapshots.
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].second, 4);
  EXPECT_TRUE(steps[0].first.ends_with(" MB")) << steps[0].first;
}

// A chunked body that is not the archive the catalog declares fails the size test of the checks,
// since without a length the download itself has no completeness test.
TEST_F(DownloadCap, AShortBodyWithoutContentLengthFailsTheDeclaredSize) {
  const std::string archive = bundle_archive("GRANVEK", executable_bytes("2.0.0"));
  Reply reply = Reply::with_body(archive.substr(0, archive.size() / 2));
  reply.chunked = true;
  const Job job = update_against(reply);
  EXPECT_EQ(job.detail, std::string(download_incomplete_sentence));
  expect_old_copy_kept(job);
}

// A failed rename at each step of the swap: the job fails with placement's sentence, the old bundle is
// back in place and nothing is left beside it.
TEST_F(WorkerTest, FailedRenamesDuringPlacement) {
  machine.select_custom_folder();
  install_by_hand(machine.custom_folder(), "1.0.0");
  publish("GRANVEK", "2.0.0");
  const auto bundle = bundle_in(machine.custom_folder());
  struct Case {
    const char* name;
    Fault fault;
    std::string sentence;
  };
  // Both cases fail the same kind of rename and are told apart by path: the first by the backup
  // name it moves to, the second by the stage it concerns. In the second the old bundle has
  // already been moved aside, so it must be brought back. The numbers 16 and 18 in the sentences
  // are EBUSY and EXDEV.
  const std::vector<Case> cases{
      {"moving the old bundle aside",
       Fault::on(os::FileOp::rename_noreplace).renamed_to("*.backup-*").with(EBUSY),
       std::string(could_not_move_prefix) + bundle.string() + ": Device or resource busy (os error 16)" +
           std::string(preserved_suffix)},
      {"activating the stage", Fault::on(os::FileOp::rename_noreplace).at("*.stage-*").with(EXDEV),
       std::string(could_not_activate_prefix) + bundle.string() +
           ": Invalid cross-device link (os error 18)" + std::string(preserved_suffix)},
  };
  // One worker serves both cases, and it is started before the first FaultInjector exists.
  start_worker();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The injector lives for one round of the loop, so the first case's fault is gone before the
    // second begins. The second also relies on the first having left version 1.0.0 in place, since
    // nothing is installed again.
    FaultInjector faults;
    faults.inject(c.fault);
    auto jobs = run({request("GRANVEK", Action::update, "2.0.0")});
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].status, Status::failed);
    EXPECT_EQ(jobs[0].detail, c.sentence);
    EXPECT_EQ(executable_in(bundle), executable_bytes("1.0.0"));
    EXPECT_EQ(load_installed_versions(machine.app()), (TextMap{{"GRANVEK", "1.0.0"}}));
    EXPECT_TRUE(leftovers(machine.custom_folder()).empty());
    EXPECT_FALSE(download_folders_left());
  }
}

TEST_F(WorkerTest, AnExceptionFailsOnlyItsJob) {
  machine.select_custom_folder();
  publish("GRANVEK", "2.0.0");
  publish("BXLM", "0.3.0");
  FaultInjector faults;
  // The exception is thrown from the first status call on the extracted bundle, in the middle of
  // the GRANVEK job. The pattern contains the slug of the download folder, so the BXLM job that
  // follows does not meet the fault.
  faults.inject(Fault::on(os::FileOp::status).at("*ostvhub_dl_GRANVEK-*/GRANVEK.vst3").on_call(1).running([] {
    throw std::runtime_error("disk gone");
  }));
  auto jobs = run({request("GRANVEK", Action::install, "2.0.0"), request("BXLM", Action::install, "0.3.0")});
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].status, Status::failed);
  EXPECT_EQ(jobs[0].detail,
            "The operation stopped unexpectedly: disk gone. Check your plugin folders, then retry.");
  EXPECT_EQ(jobs[1].status, Status::succeeded) << jobs[1].detail.value_or("");
  // The download folder is removed even though the job was left through an exception.
  EXPECT_FALSE(download_folders_left());
  EXPECT_FALSE(has_active_jobs(*queue));
}

TEST_F(WorkerTest, BetaJobs) {
  machine.select_custom_folder();
  Request beta = request("GRANVEK", Action::install, "3.0.0-beta");
  beta.beta_release = beta_id;

  // Signed out before the job's turn: it fails without asking the road.
  const auto archive = bundle_archive("GRANVEK", executable_bytes("3.0.0-beta"));
  auto fake = std::make_unique<FakeBetaRoad>(archive);
  // The road moves into the worker below. This reference keeps access to its list of tokens and is
  // valid as long as the worker lives.
  FakeBetaRoad& road = *fake;
  // The job is queued before any worker exists, so clearing the credentials is certain to come
  // before its turn. With a running worker the job might already have taken its token.
  auto queued = enqueue_install_jobs(context(), {beta}, "token-1");
  ASSERT_TRUE(queued.ok());
  clear_beta_credentials(*credentials);
  start_worker(std::move(fake));
  ASSERT_TRUE(log.wait_until([&](const std::vector<test::Event>&) { return !has_active_jobs(*queue); }));
  EXPECT_EQ(queue_snapshot(*queue).jobs.back().detail, beta_sign_in_again_sentence);
  EXPECT_TRUE(road.tokens.empty());

  // Retried while signed in: a new token lets it run.
  log.clear();
  auto retried = retry_failed_installs(context(), "token-2");
  ASSERT_TRUE(retried.ok()) << retried.error();
  // The retried job is active again by the time the command returns, so this wait cannot end on
  // the earlier, finished state.
  ASSERT_TRUE(log.wait_until([&](const std::vector<test::Event>&) { return !has_active_jobs(*queue); }));
  EXPECT_EQ(queue_snapshot(*queue).jobs.back().status, Status::succeeded);
  EXPECT_EQ(road.tokens, std::vector<std::string>{"token-2"});

  // With a token: installed from the plan, recorded with its digest; no "Downloading" step.
  log.clear();
  road.tokens.clear();
  // The retry above has installed the bundle. It is removed so that the next job has to place a
  // new one.
  fs::remove_all(bundle_in(machine.custom_folder()));
  auto installed = run({beta}, "token-3");
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(installed[0].status, Status::succeeded) << installed[0].detail.value_or("");
  EXPECT_EQ(road.tokens, std::vector<std::string>{"token-3"});
  // A beta install writes two records: the version under the slug, and the archive's digest under
  // a key of its own with the "@beta-sha256:" prefix.
  EXPECT_EQ(load_installed_versions(machine.app()),
            (TextMap{{"GRANVEK", "3.0.0-beta"}, {"@beta-sha256:GRANVEK", crypto::sha256_hex(archive)}}));
  const auto steps = steps_of(installed[0].id);
  // The percentage goes from 2 straight to 70, because the archive comes from the beta road and no
  // download progress is reported for it.
  EXPECT_EQ(steps, (std::vector<std::pair<std::string, int>>{{"Queued", 0},
                                                             {"Starting", 0},
                                                             {"Connecting", 2},
                                                             {"Extracting", 70},
                                                             {"Installing", 85},
                                                             {"Finishing", 99},
                                                             {"Installed", 100}}));
  // Once the beta job has finished, no token is left in the shared credentials.
  EXPECT_TRUE((**credentials->take()).empty());
}

// The checks before a job runs, one claimed job at a time on this thread.
TEST_F(WorkerTest, ChecksBeforeTheRoad) {
  machine.select_custom_folder();
  // No worker thread is started. run_claimed_job is called directly with this context, and its
  // error is compared without going through the queue or the events.
  WorkerContext ctx{.app = machine.app(),
                    .queue = queue,
                    .credentials = credentials,
                    .events = log.sink(),
                    .batch = std::make_unique<FakeBatch>(batch_record),
                    .beta = std::make_unique<FakeBetaRoad>(""),
                    .config = config};
  // The job carries the destination as text from the time it was queued, and the runner compares
  // it with the current folders. This string must therefore match the runner's wording exactly, or
  // the other cases would fail on the destination first.
  const std::string destination = "VST3: " + machine.custom_folder().string();
  Job job{.id = "j",
          .request = request("GRANVEK", Action::install, "1"),
          .destination = destination,
          .status = Status::running,
          .phase = "Starting"};

  struct Case {
    const char* name;
    std::function<void(Job&)> change;
    std::string sentence;
  };
  const std::vector<Case> cases{
      {"destination text changed", [](Job& j) { j.destination = "VST3: /elsewhere"; },
       std::string(locations_changed_sentence)},
      {"hostile slug from the history", [](Job& j) { j.request.slug = "../GRANVEK"; },
       "invalid plugin identifier"},
      {"lower-case slug", [](Job& j) { j.request.slug = "granvek"; }, "invalid plugin identifier"},
      {"beta job without a token", [](Job& j) { j.request.beta_release = beta_id; },
       std::string(beta_sign_in_again_sentence)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes a fresh copy of a job that is otherwise valid, so one altered field
    // explains the error.
    Job changed = job;
    c.change(changed);
    auto outcome = run_claimed_job(ctx, changed);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), c.sentence);
  }

  // A poisoned Credentials lock stops the beta job as an unexpected failure.
  test::poison(*credentials);
  Job beta_job = job;
  beta_job.request.beta_release = beta_id;
  auto poisoned = run_claimed_job(ctx, beta_job);
  ASSERT_FALSE(poisoned.ok());
  EXPECT_EQ(
      poisoned.error(),
      "The operation stopped unexpectedly: Beta credentials are unusable after an earlier failure. Check "
      "your plugin folders, then retry.");

  // Formats without "vst3" never succeed with nothing installed.
  const RunnerContext runner{.app = machine.app(),
                             .progress = [](std::string_view, std::string_view, std::uint8_t) {},
                             .batch = *ctx.batch,
                             .beta = *ctx.beta,
                             .config = config};
  // No formats, a foreign format and "VST3" in upper case are all refused, so the name is matched
  // with regard to case. The call goes to run_install_job itself, below the checks of
  // run_claimed_job.
  for (const std::vector<std::string>& formats : {std::vector<std::string>{}, {"au"}, {"VST3"}}) {
    auto outcome = run_install_job(runner, "GRANVEK", formats, std::nullopt, std::nullopt);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), "select at least one plugin format");
  }
  // Every refusal above came before the catalog was requested even once.
  EXPECT_EQ(server.requests("/hub/catalog.json"), 0);
}

// A megabyte here is 1,048,576 bytes, shown with one decimal: 1,572,864 / 1,048,576 gives 1.5.
TEST(RunnerText, DownloadingPhase) {
  EXPECT_EQ(downloading_phase(1), "Downloading · 0.0 MB");
  EXPECT_EQ(downloading_phase(1'572'864), "Downloading · 1.5 MB");
  EXPECT_EQ(downloading_phase(1'048'576 * 160), "Downloading · 160.0 MB");
  // One byte short of a megabyte is 0.999999, which is shown as 1.0: the value is rounded, not cut
  // off. In the same way a single byte shows as 0.0.
  EXPECT_EQ(downloading_phase(1'048'576 - 1), "Downloading · 1.0 MB");
}

}  // namespace
}  // namespace hub::engine
