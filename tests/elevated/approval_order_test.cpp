// When the approval is asked on the worker road: only for a protected job whose download, archive,
// layout and plan have passed every check of the Hub. A job the Hub refuses asks for nothing and leaves
// nothing behind that holds the worker; a declined approval stops the rest of the batch before any of
// its downloads.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/job_runner.h"
#include "queue_env.h"

namespace hub::elevated {
namespace {

std::string archive_path(const std::string& slug) { return "/downloads/hub/" + slug + "-win.zip"; }

// Archives that the Hub refuses after their download, before any plan: each row's sentence is the
// job's detail.
struct RefusedArchive {
  std::string name;
  std::string archive;
  std::string sentence;
};

std::vector<RefusedArchive> refused_archives(const std::string& slug) {
  const std::string name = engine::product_display_name(slug);
  return {
      {"no executable",
       test::ZipWriter()
           .folder(name + ".vst3/")
           .file(name + ".vst3/Contents/Resources/moduleinfo.json", "{}")
           .finish(),
       std::string(engine::missing_executable_sentence)},
      {"no bundle folder", test::ZipWriter().file("Other.vst3/readme.txt", "x").finish(),
       engine::missing_bundle_sentence(name + ".vst3")},
  };
}

// A batch of three protected jobs whose first archive the Hub refuses, and an approval the user
// declines: the prompt comes only once the second job's plan is sound, and once it is declined no
// further archive of the batch is downloaded.
TEST_F(QueueBatchTest, TheApprovalFollowsTheHubsChecksAndADeclineStopsTheBatchBeforeItsDownloads) {
  elevator.writable = false;
  elevator.pkexec = test::RecordingElevator::Pkexec::dismiss;
  const std::vector<std::string> slugs{"GRANVEK", "BXLM", "KRNQ"};
  std::mutex mutex;
  std::vector<std::map<std::string, int>> at_prompt;  // archive requests per slug, at each prompt
  elevator.rewrite = [&](std::vector<std::string> argv) {
    std::map<std::string, int> requested;
    for (const auto& slug : slugs) requested[slug] = server.requests(archive_path(slug));
    const std::lock_guard lock(mutex);
    at_prompt.push_back(requested);
    return argv;
  };

  for (const RefusedArchive& refused : refused_archives("GRANVEK")) {
    SCOPED_TRACE(refused.name);
    std::map<std::string, int> before;
    for (const auto& slug : slugs) before[slug] = server.requests(archive_path(slug));
    {
      const std::lock_guard lock(mutex);
      at_prompt.clear();
    }
    publish_archive("GRANVEK", "1.0.0", refused.archive);
    publish("BXLM", "1.0.0");
    publish("KRNQ", "1.0.0");
    auto jobs = run({request("GRANVEK", Action::install, "1.0.0"), request("BXLM", Action::install, "1.0.0"),
                     request("KRNQ", Action::install, "1.0.0")});
    ASSERT_EQ(jobs.size(), 3u);
    EXPECT_EQ(jobs[0].status, Status::failed);
    EXPECT_EQ(jobs[0].detail, refused.sentence);
    for (std::size_t i = 1; i < jobs.size(); ++i) {
      EXPECT_EQ(jobs[i].status, Status::failed);
      EXPECT_EQ(jobs[i].detail, approval_cancelled_sentence);
    }
    server.wait_until_idle();

    const std::lock_guard lock(mutex);
    ASSERT_EQ(at_prompt.size(), 1u) << "one prompt for the batch";
    // The prompt belongs to the job whose plan passed: BXLM, downloaded before it.
    EXPECT_EQ(at_prompt[0]["GRANVEK"] - before["GRANVEK"], 1);
    EXPECT_EQ(at_prompt[0]["BXLM"] - before["BXLM"], 1) << "the approval was asked before BXLM's checks";
    // Declined: nothing of the batch is downloaded afterwards.
    for (const auto& slug : slugs) {
      EXPECT_EQ(server.requests(archive_path(slug)), at_prompt[0][slug])
          << slug << "'s archive was downloaded after the approval was declined";
    }
    EXPECT_TRUE(records().empty());
    EXPECT_FALSE(fs::exists(vendor()));
    EXPECT_TRUE(fs::is_empty(machine.temp_folder()));
  }
}

// A refused protected job while an approval prompt would stay open: nothing is launched or asked, the
// queue is idle at once and the worker stops without waiting for any prompt.
TEST_F(QueueBatchTest, ARefusedJobWithThePromptHeldOpenLaunchesNothingAndTheWorkerStopsAtOnce) {
  elevator.writable = false;
  elevator.pkexec = test::RecordingElevator::Pkexec::dismiss;
  std::promise<void> answer;
  const std::shared_future<void> answered = answer.get_future().share();
  std::future<void> stopped;
  // Answered whatever happens (before `stopped` is waited for at its end), so that a worker held by a
  // prompt ends with the test.
  struct Answer {
    std::promise<void>& promise;
    ~Answer() { promise.set_value(); }
  } answer_at_end{answer};
  std::mutex mutex;
  int prompts = 0;
  elevator.rewrite = [&](std::vector<std::string> argv) {
    {
      const std::lock_guard lock(mutex);
      ++prompts;
    }
    answered.wait();  // the prompt stays open until the test answers it
    return argv;
  };

  for (const RefusedArchive& refused : refused_archives("GRANVEK")) {
    SCOPED_TRACE(refused.name);
    publish_archive("GRANVEK", "1.0.0", refused.archive);
    auto jobs = run({request("GRANVEK", Action::install, "1.0.0")});
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].status, Status::failed);
    EXPECT_EQ(jobs[0].detail, refused.sentence);
  }
  EXPECT_FALSE(engine::has_active_jobs(*queue));

  stopped = std::async(std::launch::async, [this] { worker->stop(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::minutes(1)), std::future_status::ready)
      << "the worker waits for an approval prompt";
  const std::lock_guard lock(mutex);
  EXPECT_EQ(prompts, 0);
  EXPECT_TRUE(elevator.launches().empty());
  EXPECT_TRUE(fs::is_empty(machine.temp_folder()));
}

}  // namespace
}  // namespace hub::elevated
