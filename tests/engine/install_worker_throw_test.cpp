// The install worker when a job's road throws: whatever is thrown, even when no memory is left to make
// the job's sentence out of it, the job is failed with a sentence and the worker goes on with the next.
// A binary of its own, since it replaces the global operator new (support/allocation_watch.cpp).
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/credentials.h"
#include "engine/install_queue.h"
#include "engine/install_worker.h"
#include "engine_env.h"
#include "fake_batch.h"
#include "support/allocation_watch.h"

namespace hub::engine {
namespace {

// Made before any allocation is refused: throwing a copy of it allocates nothing, while taking its text
// into a std::string does (it is longer than a string keeps inline).
const std::runtime_error long_failure("the batch could not be brought up to date");

// The elevated batch, whose update for a claimed job throws what the job's slug asks for.
class ThrowingBatch final : public ElevatedBatch {
 public:
  explicit ThrowingBatch(std::map<std::string, std::function<void()>> throws) : throws_(std::move(throws)) {}
  void resolve(const Job& claimed, const Snapshot&) override { throws_.at(claimed.request.slug)(); }
  std::optional<std::string> stop_text(const Job&) override { return std::nullopt; }
  Result<Warnings> plan_system_install(std::string_view, const std::optional<std::filesystem::path>&,
                                       const std::filesystem::path&, bool, const CommitWork&) override {
    return fail("not asked for");
  }
  void close() override {}

 private:
  std::map<std::string, std::function<void()>> throws_;
};

TEST(WorkerThrows, EveryJobEndsWithASentenceWhateverItsRoadThrew) {
  const struct {
    const char* slug;
    std::function<void()> raise;
    std::string sentence;
  } cases[] = {
      {"GRANVEK",
       [] {
         test::fail_next_allocations_of_this_thread(1);
         throw long_failure;
       },
       "The operation stopped unexpectedly: std::bad_alloc. Check your plugin folders, then retry."},
      {"BXLM", [] { throw 7; },
       "The operation stopped unexpectedly: unknown error. Check your plugin folders, then retry."},
      {"VOLTERN", [] { throw long_failure; },
       "The operation stopped unexpectedly: the batch could not be brought up to date. Check your plugin "
       "folders, then retry."},
  };
  test::Machine machine;
  machine.select_custom_folder();
  test::EventLog log;
  auto queue = load_history(machine.queue_file());
  auto credentials = std::make_shared<Credentials>();
  OperationsLock operations;
  Desktop desktop;
  std::map<std::string, std::function<void()>> throws;
  std::vector<Request> requests;
  for (const auto& c : cases) {
    throws[c.slug] = c.raise;
    requests.push_back(
        Request{.slug = c.slug, .name = c.slug, .action = Action::install, .formats = {"vst3"}});
  }
  auto worker = start_install_worker(WorkerContext{.app = machine.app(),
                                                   .queue = queue,
                                                   .credentials = credentials,
                                                   .events = log.sink(),
                                                   .batch = std::make_unique<ThrowingBatch>(throws),
                                                   .beta = std::make_unique<test::FakeBetaRoad>()});
  const auto queued =
      enqueue_install_jobs(QueueContext{machine.app(), *queue, *credentials, operations, desktop, log.sink()},
                           requests, std::nullopt);
  ASSERT_TRUE(queued.ok()) << queued.error();
  ASSERT_TRUE(log.wait_until([&](const std::vector<test::Event>&) { return !has_active_jobs(*queue); }));
  const auto jobs = queue_snapshot(*queue).jobs;
  ASSERT_EQ(jobs.size(), std::size(cases));
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE(cases[i].slug);
    EXPECT_EQ(jobs[i].request.slug, cases[i].slug);
    EXPECT_EQ(jobs[i].status, Status::failed);
    EXPECT_EQ(jobs[i].detail, cases[i].sentence);
  }
}

}  // namespace
}  // namespace hub::engine
