/*
 * Takes the install queue through its life: loading a stored history, accepting, retrying,
 * cancelling and clearing jobs, and the worker's claim, progress and finish. The fixture ties one
 * queue to a history file on a temp machine and hands the commands a context with the queue, the
 * locks and an event recorder. Tests typically store a history, run a command, then compare the
 * returned snapshot, the file and the events. Revisions are counted closely, since one command
 * raises the number once however many jobs it touches. The worker's calls run on the test's own
 * thread, so a claim needs a queued job or a stop request, or the test would wait.
 */
#include "engine/install_queue.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "core/unique_id.h"
#include "engine/credentials.h"
#include "engine/queue_records.h"
#include "engine_env.h"
#include "hub/build_config.h"
#include "support/fault_injector.h"
#include "support/temp_dir.h"

namespace hub::engine {
namespace {

using test::Fault;
using test::FaultInjector;
using FileOp = os::FileOp;

// Fresh locks for one case of a table.
struct Locks {
  Credentials credentials;
  OperationsLock operations;
  Desktop desktop;
};

// 36 characters with hyphens at offsets 8, 13, 18 and 23, and letters in both cases, so its
// accepted uses also show that case does not matter.
constexpr const char* beta_id = "0123abcd-4567-89ef-ABCD-0123456789ab";

// Leaves beta_release unset, so the request is accepted without a token.
Request stable(std::string slug, Action action = Action::install) {
  return Request{
      .slug = std::move(slug), .name = "Name", .action = action, .formats = {"vst3"}, .version = "1.0.0"};
}

// Differs from a stable request only in the beta fields, so a different outcome comes from those.
Request beta(std::string slug) {
  Request request = stable(std::move(slug));
  request.beta_release = beta_id;
  request.beta_sha256 = std::string(64, 'a');
  return request;
}

// Makes a stored job directly, with an id and status of the test's choice. Any status but failed
// gets the phase "Queued", succeeded ones too, so don't read meaning into that phase. The default
// destination is not the machine's folder: tests that retry a job must pass destination().
Job job_with(std::string id, std::string slug, Status status, std::string destination = "VST3: x") {
  return Job{.id = std::move(id),
             .request = stable(std::move(slug)),
             .destination = std::move(destination),
             .status = status,
             .phase = status == Status::failed ? "Failed" : "Queued",
             .pct = 0};
}

class QueueTest : public ::testing::Test {
 protected:
  // Fixes the install folder under the temp root, so that destination() can foretell the text each
  // new job records.
  QueueTest() { machine.select_custom_folder(); }

  // Writes a stored history and loads the queue from it, as a restart would.
  void restart_with(const Snapshot& stored) {
    // A failed assertion leaves only this helper: the test would go on with the queue it had
    // before.
    ASSERT_TRUE(save_history(machine.queue_file(), stored).ok());
    queue = load_history(machine.queue_file());
  }

  // Built anew for each command, because restart_with replaces the queue and an older context
  // would still refer to the previous one.
  QueueContext context() {
    return QueueContext{machine.app(), *queue, credentials, operations, desktop, log.sink()};
  }

  // The text a job stores as its destination. Retry compares it with the current folder and
  // refuses when they differ.
  std::string destination() const { return "VST3: " + machine.custom_folder().string(); }

  // The queue, the file and the events are as they were: nothing changed, saved or emitted.
  void expect_untouched(const Snapshot& before, const std::optional<std::string>& file_before) {
    // Clear the log before the command under test: an event left from the setup would fail the
    // last expectation here.
    EXPECT_EQ(queue_snapshot(*queue), before);
    const auto now = os::real_file_ops().read_file(machine.queue_file());
    // An unreadable or missing file counts as none, so a history that was not there before must
    // still not be there.
    EXPECT_EQ(now.ok() ? std::optional<std::string>(now.value) : std::nullopt, file_before);
    EXPECT_TRUE(log.events().empty());
  }

  std::optional<std::string> file_now() const {
    auto now = os::real_file_ops().read_file(machine.queue_file());
    return now.ok() ? std::optional<std::string>(now.value) : std::nullopt;
  }

  test::Machine machine;
  test::EventLog log;
  Credentials credentials;
  OperationsLock operations;
  Desktop desktop;
  // Must stay declared after machine: members are initialised in order, and this one asks machine
  // for its file.
  std::shared_ptr<InstallQueue> queue = load_history(machine.queue_file());
};

TEST_F(QueueTest, LoadingTheHistory) {
  // Missing file and copy: empty, revision 0, no notice.
  EXPECT_EQ(queue_snapshot(*queue), Snapshot{});

  // Only the `previous` copy: that copy.
  Snapshot stored{.revision = 7, .jobs = {job_with("a", "GRANVEK", Status::succeeded)}, .notice = "kept"};
  ASSERT_TRUE(save_history(machine.queue_file(), stored).ok());
  std::filesystem::rename(machine.queue_file(), previous_sibling(machine.queue_file()));
  // The copy comes back with its own revision and notice. Its only job is finished, so loading has
  // nothing to interrupt and the revision stays 7.
  EXPECT_EQ(queue_snapshot(*load_history(machine.queue_file())), stored);
  // Removes the copy too, so that the last part below starts with neither file present.
  std::filesystem::remove(previous_sibling(machine.queue_file()));

  struct Case {
    const char* name;
    std::string content;
  };
  // The second row is valid JSON that lacks one field of one job, the third a valid document with
  // text after it. Each costs the whole history: no job is salvaged.
  const std::vector<Case> unreadable{
      {"not JSON", "{"},
      {"a job without pct",
       R"({"revision":1,"jobs":[{"id":"a","slug":"X","name":"X","action":"install","destination":"d",)"
       R"("status":"queued","phase":"Queued"}],"notice":null})"},
      {"text after the document", R"({"jobs":[]} x)"},
  };
  for (const auto& c : unreadable) {
    SCOPED_TRACE(c.name);
    // A new folder for each row, so there is no `previous` copy to fall back on.
    test::TempDir scratch;
    const auto file = scratch.write("install-queue.json", c.content);
    const auto loaded = queue_snapshot(*load_history(file));
    EXPECT_EQ(loaded, (Snapshot{.notice = std::string(history_unreadable_notice)}));
  }

  {
    FaultInjector faults;
    // The file does not exist at this point, which alone would give no notice. The injected error
    // shows that a read that fails for another reason is reported.
    faults.inject(Fault::on(FileOp::read_file).at("*install-queue.json").with(EIO));
    EXPECT_EQ(queue_snapshot(*load_history(machine.queue_file())).notice,
              "Install history unavailable: Input/output error (os error 5)");
  }
}

TEST_F(QueueTest, JobsLeftActiveAreInterruptedAtLoad) {
  Job running = job_with("r", "GRANVEK", Status::running);
  running.phase = "Extracting";
  running.pct = 70;
  restart_with(
      {.revision = 4,
       .jobs = {job_with("s", "BXLM", Status::succeeded), running, job_with("q", "KRNQ", Status::queued)}});
  const auto loaded = queue_snapshot(*queue);
  // Two jobs were interrupted, yet the revision goes from 4 to 5 only: the load counts as one
  // change.
  EXPECT_EQ(loaded.revision, 5u);
  EXPECT_EQ(loaded.jobs[0].status, Status::succeeded);
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(loaded.jobs[i].status, Status::failed);
    EXPECT_EQ(loaded.jobs[i].phase, "Interrupted");
    EXPECT_EQ(loaded.jobs[i].detail,
              "The Hub closed before this operation finished. Check your plugin folders, then retry.");
  }
  // Interrupting replaces the status, phase and detail but leaves the percentage where the job
  // stopped.
  EXPECT_EQ(loaded.jobs[1].pct, 70);

  // Nothing is written back at load.
  restart_with({.revision = 4, .jobs = {job_with("s", "BXLM", Status::succeeded)}});
  // Nothing was active this time, so the stored revision is not raised.
  EXPECT_EQ(queue_snapshot(*queue).revision, 4u);
}

TEST_F(QueueTest, EnqueueRefusals) {
  // BXLM is finished and KRNQ, added next, is queued. Together they let a row below show that only
  // the waiting job blocks its slug.
  restart_with({.revision = 3, .jobs = {job_with("s", "BXLM", Status::succeeded, destination())}});
  ASSERT_TRUE(enqueue_install_jobs(context(), {stable("KRNQ")}, std::nullopt).ok());
  // The enqueue above emitted an event, and expect_untouched wants an empty log.
  log.clear();
  struct Case {
    const char* name;
    std::vector<Request> requests;
    std::optional<std::string> token;
    std::string sentence;
    std::function<void(Locks&)> setup = {};
  };
  // Uses a slug without a job in the history, so that only the formats can be what is refused.
  auto with_formats = [](std::vector<std::string> formats, Action action = Action::install) {
    Request request = stable("GRANVEK", action);
    request.formats = std::move(formats);
    return request;
  };
  auto with_beta = [](std::string release) {
    Request request = beta("GRANVEK");
    request.beta_release = std::move(release);
    return request;
  };
  // Each row breaks one rule and expects its sentence. The beta id rows pass a token, or the
  // sign-in sentence would come first. In the row with BXLM and KRNQ the first request is
  // acceptable by itself: one bad request refuses the whole call and nothing of it is queued.
  const std::vector<Case> cases{
      {"poisoned operations lock",
       {stable("GRANVEK")},
       std::nullopt,
       "poisoned lock: another task failed inside",
       [](Locks& l) { test::poison(l.operations); }},
      {"Hub update running",
       {stable("GRANVEK")},
       std::nullopt,
       "Wait for the Hub update to finish.",
       [](Locks& l) { l.desktop.set_updating(true); }},
      {"beta without token", {beta("GRANVEK")}, std::nullopt, "Sign in to install beta releases."},
      {"beta with empty token", {beta("GRANVEK")}, "", "Sign in to install beta releases."},
      {"beta id of 35 characters",
       {with_beta(std::string(beta_id).substr(1))},
       "t",
       "Invalid beta release identifier"},
      {"beta id hyphen misplaced",
       {with_beta("0123abcd4-567-89ef-ABCD-0123456789ab")},
       "t",
       "Invalid beta release identifier"},
      {"beta id letter past F",
       {with_beta("0123abcg-4567-89ef-ABCD-0123456789ab")},
       "t",
       "Invalid beta release identifier"},
      {"poisoned credentials",
       {stable("GRANVEK")},
       std::nullopt,
       "Beta credentials unavailable",
       [](Locks& l) { test::poison(l.credentials); }},
      {"no requests", {}, std::nullopt, "No plugins selected"},
      {"lower-case slug", {stable("granvek")}, std::nullopt, "Invalid plugin identifier"},
      {"slug climbing out", {stable("../../GRANVEK")}, std::nullopt, "Invalid plugin identifier"},
      {"empty slug", {stable("")}, std::nullopt, "Invalid plugin identifier"},
      {"slug named twice", {stable("GRANVEK"), stable("GRANVEK")}, std::nullopt, "GRANVEK is already queued"},
      {"slug already queued", {stable("BXLM"), stable("KRNQ")}, std::nullopt, "KRNQ is already queued"},
      {"no formats", {with_formats({})}, std::nullopt, "Select a supported plugin format"},
      {"upper-case format", {with_formats({"VST3"})}, std::nullopt, "Select a supported plugin format"},
      {"vst3 and au",
       {with_formats({"vst3", "au"})},
       std::nullopt,
       "Audio Units are only supported on macOS"},
      {"uninstall with au",
       {with_formats({"au"}, Action::uninstall)},
       std::nullopt,
       "Audio Units are only supported on macOS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new set for each row, as a poisoned lock or a running update would also refuse the rows
    // after it. The queue is shared, which works because no row changes it.
    Locks locks;
    if (c.setup) c.setup(locks);
    const QueueContext ctx{machine.app(),    *queue,        locks.credentials,
                           locks.operations, locks.desktop, log.sink()};
    const auto before = queue_snapshot(*queue);
    const auto file_before = file_now();
    const auto result = enqueue_install_jobs(ctx, c.requests, c.token);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.sentence);
    expect_untouched(before, file_before);
  }
}

TEST_F(QueueTest, EnqueueSaveFailureRollsBack) {
  restart_with({.revision = 3, .jobs = {job_with("s", "KRNQ", Status::succeeded)}, .notice = "n"});
  const auto before = queue_snapshot(*queue);
  const auto file_before = file_now();
  FaultInjector faults;
  // Saving goes through a temp file that is renamed over the history. Failing the rename leaves
  // the old file whole, so the queue in memory must go back to match it.
  faults.inject(Fault::on(FileOp::rename).at("*install-queue.tmp-*").with(EIO));
  const auto result = enqueue_install_jobs(context(), {stable("GRANVEK")}, std::nullopt);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Could not save install history: Input/output error (os error 5)");
  expect_untouched(before, file_before);
}

TEST_F(QueueTest, EnqueueAcceptsAndPersists) {
  restart_with({.revision = 3, .jobs = {job_with("f", "GRANVEK", Status::failed)}});
  // An uninstall may come without formats and version, while an install without formats is
  // refused.
  Request uninstall = stable("KRNQ", Action::uninstall);
  uninstall.formats.clear();
  uninstall.version.reset();
  // All letters in lower case, beside the mixed case of beta_id in the request after it.
  Request lower_beta = beta("BXLM");
  lower_beta.beta_release = "0123abcd-4567-89ef-abcd-0123456789ab";
  const auto result =
      enqueue_install_jobs(context(), {stable("GRANVEK"), uninstall, lower_beta, beta("PLVQ")}, "tok");
  ASSERT_TRUE(result.ok()) << result.error();
  const Snapshot& snapshot = *result;
  // Four jobs were added in one call, so the revision rises by one, from 3 to 4.
  EXPECT_EQ(snapshot.revision, 4u);
  // The failed GRANVEK job stays in the history and does not block the new one: one old and four
  // new jobs.
  ASSERT_EQ(snapshot.jobs.size(), 5u);
  for (std::size_t i = 1; i < 5; ++i) {
    const Job& job = snapshot.jobs[i];
    EXPECT_EQ(job.status, Status::queued);
    EXPECT_EQ(job.phase, "Queued");
    EXPECT_EQ(job.pct, 0);
    EXPECT_FALSE(job.detail);
    EXPECT_EQ(job.destination, destination());
    EXPECT_EQ(std::count(job.id.begin(), job.id.end(), '-'), 2);
  }
  // The request is stored as given: the empty formats and the absent version are not filled in.
  EXPECT_EQ(snapshot.jobs[2].request, uninstall);
  EXPECT_NE(snapshot.jobs[1].id, snapshot.jobs[2].id);

  // Saved compactly, emitted once, returned; tokens only for the beta jobs.
  EXPECT_EQ(file_now(), *write_json(snapshot));
  const auto events = log.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "install-queue");
  EXPECT_EQ(events[0].payload, to_json(snapshot));
  auto tokens = credentials.take();
  ASSERT_TRUE(tokens);
  EXPECT_EQ(**tokens, (TokenMap{{snapshot.jobs[3].id, "tok"}, {snapshot.jobs[4].id, "tok"}}));
  // The result of take holds the lock while it lives. It has to go before the enqueue below, which
  // takes the same lock on this thread and would wait for ever.
  tokens.reset();

  // Persisted across a restart: the queued jobs come back interrupted, the rest unchanged.
  queue = load_history(machine.queue_file());
  const auto reloaded = queue_snapshot(*queue);
  // The load itself adds one, from 4 to 5, for the jobs it interrupted; the enqueue below then
  // gives 6.
  EXPECT_EQ(reloaded.revision, 5u);
  EXPECT_EQ(reloaded.jobs[0], snapshot.jobs[0]);
  EXPECT_EQ(reloaded.jobs[1].id, snapshot.jobs[1].id);
  EXPECT_EQ(reloaded.jobs[1].phase, "Interrupted");

  // A stable request needs no token, and a slug whose last job failed or succeeded is accepted again.
  log.clear();
  // GRANVEK now has two failed jobs, the stored one and the interrupted one, and neither blocks a
  // new request.
  auto again = enqueue_install_jobs(context(), {stable("GRANVEK")}, std::nullopt);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->revision, 6u);
}

// A clock before 1970 and the same process id at every start, as in a sandbox: the unique ids of one
// start then repeat those of the last, counter and all. A new job never takes the id of a loaded one,
// so each finishes by its own id and the next start reads the history back whole.
TEST_F(QueueTest, ANewJobNeverTakesAnIdOfTheLoadedHistory) {
  if constexpr (!config::test_configuration) GTEST_SKIP() << "the id overrides need the test configuration";
  test::ScopedEnv frozen;
  frozen.set("OSTREVAN_HUB_ID_CLOCK_NS", "-1000");
  frozen.set("OSTREVAN_HUB_ID_PROCESS", "1");
  // The ids the next unique ids of this process would be, whatever the save below takes of them.
  Snapshot stored{.revision = 2};
  // Read before the save below, which may use up ids itself. Eight are laid in store so that the
  // enqueue still meets some of them: with a counter of 5 the history holds 1-0-5 to 1-0-12.
  const std::uint64_t next = id_counter.load();
  for (std::uint64_t counter = next; counter < next + 8; ++counter)
    stored.jobs.push_back(
        job_with("1-0-" + std::to_string(counter), "P" + std::to_string(counter), Status::succeeded));
  restart_with(stored);

  auto queued = enqueue_install_jobs(context(), {stable("GRANVEK"), stable("BXLM")}, std::nullopt);
  ASSERT_TRUE(queued.ok()) << queued.error();
  std::set<std::string> ids;
  for (const Job& job : queued->jobs) ids.insert(job.id);
  // A repeated id would leave the job running for ever: the claims below would then wait for ever.
  ASSERT_EQ(ids.size(), stored.jobs.size() + 2);
  // Shows that the overrides took effect and the new ids have the same form as the stored ones.
  // Without that the test could pass with no chance of a clash.
  EXPECT_TRUE(queued->jobs.back().id.starts_with("1-0-")) << queued->jobs.back().id;

  for (int i = 0; i < 2; ++i) {
    auto claimed = claim_next_job(*queue, std::stop_token());
    ASSERT_TRUE(claimed);
    finish_job(*queue, claimed->id, std::string("done"));
  }
  const Snapshot finished = queue_snapshot(*queue);
  EXPECT_FALSE(has_active_jobs(*queue));
  // Jobs are finished by id, so a shared id would show here as a change to a loaded job.
  for (std::size_t i = 0; i < stored.jobs.size(); ++i) EXPECT_EQ(finished.jobs[i], stored.jobs[i]);

  const Snapshot reloaded = queue_snapshot(*load_history(machine.queue_file()));
  // A notice would mean that the history was not read back as it was saved.
  EXPECT_EQ(reloaded.notice, std::nullopt);
  EXPECT_EQ(reloaded.jobs, finished.jobs);
}

TEST_F(QueueTest, AnExistingTokenIsKeptByEnqueue) {
  auto first = enqueue_install_jobs(context(), {beta("GRANVEK")}, "old");
  ASSERT_TRUE(first.ok());
  const std::string id = first->jobs[0].id;
  // The second call carries another token. It is stored for the new job only, while the job still
  // waiting from the first call keeps the one it was queued with.
  auto second = enqueue_install_jobs(context(), {beta("BXLM")}, "new");
  ASSERT_TRUE(second.ok());
  auto tokens = credentials.take();
  EXPECT_EQ((**tokens).at(id), "old");
  EXPECT_EQ((**tokens).at(second->jobs[1].id), "new");
}

TEST_F(QueueTest, HistoryTrim) {
  Snapshot stored;
  // Odd jobs succeeded and even ones were cancelled, since both kinds count as finished.
  for (std::size_t i = 0; i < 100; ++i) {
    stored.jobs.push_back(job_with("f" + std::to_string(i), "S" + std::to_string(i),
                                   i % 2 ? Status::succeeded : Status::cancelled));
  }
  restart_with(stored);

  // 100 finished jobs: none removed.
  auto first = enqueue_install_jobs(context(), {stable("GRANVEK"), stable("KRNQ")}, std::nullopt);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->jobs.size(), 102u);
  EXPECT_EQ(first->jobs.front().id, "f0");

  // The worker finishes one more (101 finished); the next enqueue removes the oldest finished job and
  // never the queued one, which does not count.
  auto claimed = claim_next_job(*queue, std::stop_token());
  ASSERT_TRUE(claimed);
  finish_job(*queue, claimed->id, std::string("ok"));
  auto second = enqueue_install_jobs(context(), {stable("BXLM")}, std::nullopt);
  ASSERT_TRUE(second.ok()) << second.error();
  // 100 old jobs, GRANVEK and KRNQ make 102. Dropping f0 leaves 101, and BXLM brings it back to
  // 102.
  ASSERT_EQ(second->jobs.size(), 102u);
  EXPECT_EQ(second->jobs.front().id, "f1");
  EXPECT_EQ(std::count_if(second->jobs.begin(), second->jobs.end(),
                          [](const Job& job) { return is_finished(job.status); }),
            100);
  // With f0 gone, f1 to f99 fill places 0 to 98, so GRANVEK is at 99 and KRNQ at 100.
  EXPECT_EQ(second->jobs[99].request.slug, "GRANVEK");
  EXPECT_EQ(second->jobs[100].request.slug, "KRNQ");
  EXPECT_EQ(second->jobs[100].status, Status::queued);
}

TEST_F(QueueTest, Retry) {
  const std::string dest = destination();
  Job old_failed = job_with("a", "GRANVEK", Status::failed, dest);
  Job new_failed = job_with("b", "GRANVEK", Status::failed, dest);
  Job failed_then = job_with("c", "BXLM", Status::failed, dest);
  Job succeeded_after = job_with("d", "BXLM", Status::succeeded, dest);
  // Two slugs, two rules: GRANVEK failed twice and only its latest job is retried; BXLM failed but
  // succeeded later, so it is left alone.
  restart_with({.revision = 10, .jobs = {old_failed, new_failed, failed_then, succeeded_after}});
  auto result = retry_failed_installs(context(), std::nullopt);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->revision, 11u);
  EXPECT_EQ(result->jobs[0].status, Status::failed);
  EXPECT_EQ(result->jobs[1].status, Status::queued);
  EXPECT_EQ(result->jobs[1].phase, "Queued");
  // Retry queues the same job again, with its id and its place in the list, instead of adding a
  // new one.
  EXPECT_EQ(result->jobs[1].id, "b");
  EXPECT_FALSE(result->jobs[1].detail);
  EXPECT_EQ(result->jobs[2].status, Status::failed);
  EXPECT_EQ(file_now(), *write_json(*result));
  EXPECT_EQ(log.named("install-queue").size(), 1u);

  // While a job is queued.
  log.clear();
  // The job that the first retry put back is still queued, and it is what blocks this second call.
  auto busy = retry_failed_installs(context(), std::nullopt);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error(), "Wait for the current queue to finish");
  EXPECT_TRUE(log.events().empty());
}

TEST_F(QueueTest, RetryRefusalsAndTokens) {
  const std::string dest = destination();
  Job beta_job = job_with("b", "GRANVEK", Status::failed, dest);
  beta_job.request = beta("GRANVEK");
  restart_with({.revision = 1, .jobs = {beta_job}});

  // An empty token is refused just like a missing one.
  for (const std::optional<std::string>& token :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto refused = retry_failed_installs(context(), token);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Sign in to retry beta installations.");
  }
  {
    // The inner block ends the hold on the lock before the retry, which needs it.
    auto tokens = credentials.take();
    (**tokens)["b"] = "stale";
  }
  auto result = retry_failed_installs(context(), "fresh");
  ASSERT_TRUE(result.ok()) << result.error();
  // Unlike enqueue, which leaves the tokens of other jobs alone, retry replaces the token of the
  // job it queues again.
  EXPECT_EQ((**credentials.take()).at("b"), "fresh");

  // A changed folder.
  restart_with({.revision = 1, .jobs = {job_with("x", "GRANVEK", Status::failed, "VST3: elsewhere")}});
  auto moved = retry_failed_installs(context(), std::nullopt);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error(),
            "The install folder has changed. Start a new install from the library to use the new location.");

  // A hostile slug from the history is refused before any path is built.
  restart_with({.revision = 1, .jobs = {job_with("x", "../x", Status::failed, dest)}});
  // The stored destination is the right one here, so the slug alone is what can be refused.
  auto hostile = retry_failed_installs(context(), std::nullopt);
  ASSERT_FALSE(hostile.ok());
  EXPECT_EQ(hostile.error(), "Invalid plugin identifier");

  // Nothing to retry still counts as a change.
  restart_with({.revision = 1, .jobs = {job_with("s", "GRANVEK", Status::succeeded, dest)}});
  auto nothing = retry_failed_installs(context(), std::nullopt);
  ASSERT_TRUE(nothing.ok());
  EXPECT_EQ(nothing->revision, 2u);
  EXPECT_EQ(nothing->jobs[0].status, Status::succeeded);
}

TEST_F(QueueTest, CancelAndClear) {
  restart_with({.revision = 1, .jobs = {job_with("s", "KRNQ", Status::succeeded)}, .notice = "old notice"});
  auto queued = enqueue_install_jobs(context(), {beta("GRANVEK"), beta("BXLM"), stable("PLVQ")}, "tok");
  ASSERT_TRUE(queued.ok());
  // Takes GRANVEK, the first queued job, and makes it running. It is at index 1, after the stored
  // KRNQ job; BXLM and PLVQ follow at 2 and 3.
  auto claimed = claim_next_job(*queue, std::stop_token());
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->request.slug, "GRANVEK");
  EXPECT_EQ(claimed->phase, "Starting");
  {
    // A token that belongs to no job, to show that cancelling sweeps out leftovers as well as the
    // tokens of the jobs it cancels.
    auto tokens = credentials.take();
    (**tokens)["stray"] = "x";
  }
  log.clear();
  auto cancelled = cancel_pending_installs(context());
  ASSERT_TRUE(cancelled.ok());
  // Cancelling reaches only jobs that wait. One that the worker has claimed goes on, and needs its
  // token.
  EXPECT_EQ(cancelled->jobs[1].status, Status::running);
  for (std::size_t i : {2u, 3u}) {
    EXPECT_EQ(cancelled->jobs[i].status, Status::cancelled);
    EXPECT_EQ(cancelled->jobs[i].phase, "Cancelled");
    EXPECT_EQ(cancelled->jobs[i].detail, "Stopped before installation started.");
  }
  // Only the running job's token stays.
  EXPECT_EQ(**credentials.take(), (TokenMap{{claimed->id, "tok"}}));
  EXPECT_EQ(log.named("install-queue").size(), 1u);

  // Cancel with nothing queued still counts, saves and emits.
  const auto revision = cancelled->revision;
  auto again = cancel_pending_installs(context());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->revision, revision + 1);
  EXPECT_EQ(file_now(), *write_json(*again));

  // Clear keeps the running job and drops the notice.
  auto cleared = clear_install_history(context());
  ASSERT_TRUE(cleared.ok());
  // The finished KRNQ job and the two cancelled ones are gone.
  ASSERT_EQ(cleared->jobs.size(), 1u);
  EXPECT_EQ(cleared->jobs[0].id, claimed->id);
  EXPECT_FALSE(cleared->notice);
  // One step for the second cancel and one for the clear.
  EXPECT_EQ(cleared->revision, revision + 2);

  // A failed save in clear changes nothing.
  FaultInjector faults;
  // Clear has to save before its change counts: when the rename fails, the queue keeps its jobs
  // and no event goes out.
  faults.inject(Fault::on(FileOp::rename).at("*install-queue.tmp-*").with(EIO));
  const auto before = queue_snapshot(*queue);
  log.clear();
  auto refused = clear_install_history(context());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(queue_snapshot(*queue), before);
  EXPECT_TRUE(log.events().empty());
}

TEST_F(QueueTest, ClaimProgressFinish) {
  auto queued =
      enqueue_install_jobs(context(), {stable("GRANVEK"), stable("BXLM", Action::uninstall)}, std::nullopt);
  ASSERT_TRUE(queued.ok());
  auto first = claim_next_job(*queue, std::stop_token());
  ASSERT_TRUE(first);
  // Taken after the claim, so the count further down starts from a job that is already running.
  const auto revision = queue_snapshot(*queue).revision;

  log.clear();
  report_progress(*queue, log.sink(), "GRANVEK", "Connecting", 2);
  // No running job has this slug. The call still emits its two events, which makes four with the
  // call before it.
  report_progress(*queue, log.sink(), "NOTRUNNING", "Connecting", 2);
  const auto events = log.events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].name, "progress");
  EXPECT_EQ(events[0].payload, json::Value::parse(R"({"slug":"GRANVEK","phase":"Connecting","pct":2})"));
  EXPECT_EQ(events[1].name, "install-queue");
  EXPECT_EQ(events[1].payload["jobs"][0]["phase"], "Connecting");
  EXPECT_EQ(events[2].name, "progress");
  EXPECT_EQ(events[3].payload["revision"], revision + 1);  // the unmatched step changed nothing

  finish_job(*queue, first->id, std::string("done"));
  auto second = claim_next_job(*queue, std::stop_token());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->request.slug, "BXLM");
  finish_job(*queue, second->id, std::string("gone"));
  // An id that no job has is tolerated: no job changes, though the call is counted below.
  finish_job(*queue, "unknown", fail("x"));
  const auto snapshot = queue_snapshot(*queue);
  EXPECT_EQ(snapshot.jobs[0].phase, "Installed");
  EXPECT_EQ(snapshot.jobs[0].pct, 100);
  EXPECT_EQ(snapshot.jobs[0].detail, "done");
  EXPECT_EQ(snapshot.jobs[1].phase, "Removed");
  // The steps since the claim: the matching progress, the finish of the first job, the second
  // claim, its finish, and the finish with the unknown id.
  EXPECT_EQ(snapshot.revision, revision + 1 + 1 + 1 + 1 + 1);
  EXPECT_FALSE(has_active_jobs(*queue));

  // A stop request ends the wait.
  std::stop_source stop;
  // Asked to stop before the call: with nothing queued the claim returns none at once, where it
  // would otherwise wait for a job.
  stop.request_stop();
  EXPECT_FALSE(claim_next_job(*queue, stop.get_token()));
}

TEST_F(QueueTest, ClaimAndFinishSaveFailures) {
  auto queued = enqueue_install_jobs(context(), {stable("GRANVEK"), stable("BXLM")}, std::nullopt);
  ASSERT_TRUE(queued.ok());
  FaultInjector faults;
  // Fails the save inside the claim, as a full disk would.
  faults.inject(Fault::on(FileOp::rename).at("*install-queue.tmp-*").with(ENOSPC));
  auto claimed = claim_next_job(*queue, std::stop_token());
  ASSERT_TRUE(claimed);
  // A claim that cannot be saved still returns the job, but already failed. The caller must look
  // at the status before it starts any work.
  EXPECT_EQ(claimed->status, Status::failed);
  EXPECT_EQ(claimed->phase, "Failed");
  EXPECT_EQ(claimed->detail, "Could not save install history: No space left on device (os error 28)");
  faults.clear_faults();
  auto next = claim_next_job(*queue, std::stop_token());
  ASSERT_TRUE(next);
  // The failed job is not offered again; the next claim moves on to the one after it.
  EXPECT_EQ(next->request.slug, "BXLM");
  faults.inject(Fault::on(FileOp::rename).at("*install-queue.tmp-*").with(ENOSPC));
  // A detail that is not UTF-8 is stored in a form that can be saved later.
  finish_job(*queue, next->id, fail("bad \xff path"));
  const auto snapshot = queue_snapshot(*queue);
  EXPECT_EQ(snapshot.jobs[1].status, Status::failed);
  // The byte FF cannot occur in UTF-8. It is replaced by U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(snapshot.jobs[1].detail, "bad \xEF\xBF\xBD path");
  // The finish keeps the outcome in memory although it could not be saved, and the error is left
  // in the notice, where the next snapshot shows it.
  EXPECT_EQ(snapshot.notice, "Could not save install history: No space left on device (os error 28)");
  faults.clear_faults();
  // With the fault lifted the same snapshot can be written, so the odd detail does not block later
  // saves.
  EXPECT_TRUE(save_history(machine.queue_file(), snapshot).ok());
}

TEST(CredentialsTest, ClearTakeForget) {
  // Each take in the next lines lives only to the end of its statement, which frees the lock for
  // the one after it. Keeping a result in a variable would make the next take wait.
  Credentials credentials;
  (**credentials.take())["a"] = "1";
  (**credentials.take())["b"] = "2";
  EXPECT_EQ(take_beta_token(credentials, "a"), "1");
  // A token can be taken once: the first call removed it.
  EXPECT_EQ(take_beta_token(credentials, "a"), std::nullopt);
  forget_beta_token(credentials, "b");
  EXPECT_TRUE((**credentials.take()).empty());
  (**credentials.take())["c"] = "3";
  clear_beta_credentials(credentials);
  EXPECT_TRUE((**credentials.take()).empty());

  test::poison(credentials);
  // On a poisoned lock clearing and taking throw, so a caller cannot mistake the failure for a job
  // without a token.
  EXPECT_THROW(clear_beta_credentials(credentials), std::logic_error);
  EXPECT_THROW((void)take_beta_token(credentials, "a"), std::logic_error);
  forget_beta_token(credentials, "a");  // never throws
}

// The refused forms are one character short, one too long, a plus sign in place of the last
// hyphen, and a last byte that is no hex digit. The last two keep the length of 36, so it is not
// the length that refuses them.
TEST(BetaReleaseIdentifier, Shapes) {
  EXPECT_TRUE(is_beta_release_identifier("0123abcd-4567-89ef-ABCD-0123456789ab"));
  EXPECT_FALSE(is_beta_release_identifier("0123abcd-4567-89ef-ABCD-0123456789a"));
  EXPECT_FALSE(is_beta_release_identifier("0123abcd-4567-89ef-ABCD-0123456789abc"));
  EXPECT_FALSE(is_beta_release_identifier("0123abcd-4567-89ef-ABCD+0123456789ab"));
  EXPECT_FALSE(is_beta_release_identifier("0123abcd-4567-89ef-ABCD-0123456789a\xff"));
}

}  // namespace
}  // namespace hub::engine
