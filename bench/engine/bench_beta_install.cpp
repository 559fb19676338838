// One beta install of a ~150 MiB plugin archive in four parts from the beta stand-in over loopback HTTPS,
// from the signed plan's request to the finished install (plan, the parts with their digests, the whole
// digest, archive inspection, extraction, placement and verification), against the stable install of the
// same archive from the same site in the same run, the rounds alternating which goes first. Prints the
// ratio of the median wall times (goal: the beta install at most 1.1 times the stable one), the median of
// each step, the beta install's peak memory (goal: at most the archive's size plus one part plus 64 MiB)
// and the machine's load.
// Usage: bench_beta_install [archive MiB, default 150] [rounds, default 5]; HUB_BENCH_INSTALL_MIB sets the
// size.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "account/beta_road.h"
#include "bench_support.h"
#include "engine/queue_records.h"
#include "hub/build_config.h"
#include "install_bench.h"
#include "platform/crypto/sha256.h"
#include "support/account_service.h"
#include "support/beta_service.h"
#include "support/https_server.h"

namespace {

namespace fs = std::filesystem;
using hub::bench::HubRun;

constexpr const char* kUser = "bench@ostrevan.test";
constexpr const char* kSlug = "GRANVEK";
// The parent publishes the release under these constants and the child builds its request from
// them, so both sides name the same slug, release and version.
constexpr const char* kReleaseId = "7a6b5c4d-3e2f-4a1b-9c8d-7e6f5a4b3c2d";
constexpr const char* kVersion = "3.0.0-beta";
// Used both to publish the archive and to work out the memory budget, so the goal follows a change
// of the part count.
constexpr std::size_t kParts = 4;

// What the parent hands to a child process. The fields are filled by position, in main from the
// servers and again from argv, so their order must match the argument list in run_install.
struct Settings {
  std::string site_origin;
  std::string account_url;
  std::string verification_key;
  std::string ca_file;
  std::string token;
};

// Shared by both children, so the two roads run with the same origin, trust file and temp folder
// layout.
hub::engine::RunnerConfig runner_config(const std::string& origin, const std::string& ca_file,
                                        const fs::path& work) {
  hub::engine::RunnerConfig config;
  config.origin = origin;
  config.extra_ca_file = ca_file;
  config.temp_folder = work / "hub-tmp";
  return config;
}

// The stable install, in a fresh process: see StepClock::print for its line.
int child_stable(const Settings& settings, const fs::path& work) {
  if (!hub::bench::prepare_hub_folders(work)) return 1;
  hub::bench::NoElevatedBatch batch;
  hub::account::BetaRoad beta;  // never asked
  hub::bench::StepClock clock;
  const hub::engine::RunnerContext context{
      .app = hub::AppData(work / "app"),
      .progress = clock.hook(),
      .batch = batch,
      .beta = beta,
      .config = runner_config(settings.site_origin, settings.ca_file, work)};
  // Without a version and a plan the runner takes the stable road; child_beta passes both.
  auto result = hub::engine::run_install_job(context, kSlug, {"vst3"}, std::nullopt, std::nullopt);
  if (!result) {
    std::fprintf(stderr, "stable install failed: %s\n", result.error().c_str());
    return 1;
  }
  // The line is printed only after a successful install; a failure leaves a message on stderr and
  // exit code 1.
  clock.print();
  return 0;
}

// The beta install as the worker runs it, in a fresh process: the signed plan, then the job.
int child_beta(const Settings& settings, const fs::path& work) {
  if (!hub::bench::prepare_hub_folders(work)) return 1;
  hub::bench::NoElevatedBatch batch;
  hub::account::BetaOptions options;
  options.site_origin = settings.site_origin;
  options.account_url = settings.account_url;
  // The same build-time key that main gives to the account and beta services, so client and
  // servers agree on it.
  options.publishable_key = std::string(hub::config::account_publishable_key);
  options.verification_key = settings.verification_key;
  options.extra_ca_file = settings.ca_file;
  // One object serves both halves: it prepares the plan here and is then handed to the runner
  // through the context.
  hub::account::BetaRoad beta(options);
  // Created before the plan is requested, because the plan belongs to the measured time;
  // print_steps labels that first step "plan".
  hub::bench::StepClock clock;
  const hub::engine::Request job{.slug = kSlug,
                                 .name = kSlug,
                                 .action = hub::engine::Action::install,
                                 .formats = {"vst3"},
                                 .version = kVersion,
                                 .beta_release = kReleaseId,
                                 .beta_sha256 = std::nullopt};
  auto plan = beta.prepare_beta_download(job, settings.token);
  if (!plan) {
    std::fprintf(stderr, "beta plan refused: %s\n", plan.error().c_str());
    return 1;
  }
  const hub::engine::RunnerContext context{
      .app = hub::AppData(work / "app"),
      .progress = clock.hook(),
      .batch = batch,
      .beta = beta,
      .config = runner_config(settings.site_origin, settings.ca_file, work)};
  // The version repeats the one in the request above, and the plan may be dereferenced because a
  // refusal has already returned.
  auto result = hub::engine::run_install_job(context, kSlug, {"vst3"}, std::string(kVersion), *plan);
  if (!result) {
    std::fprintf(stderr, "beta install failed: %s\n", result.error().c_str());
    return 1;
  }
  clock.print();
  return 0;
}

// Seven arguments plus the program name make the argc of 8 that main tests for; the work folder
// comes last, at argv[7].
HubRun run_install(const char* kind, const Settings& settings, const fs::path& work) {
  return hub::bench::run_child({kind, settings.site_origin, settings.account_url, settings.verification_key,
                                settings.ca_file, settings.token, work.string()});
}

// Each median is taken on its own over the rounds, so the steps need not add up to the printed
// total. first_step names the connect span, which covers different work on the two roads.
void print_steps(const char* label, const std::vector<HubRun>& runs, const char* first_step) {
  using hub::bench::median_of;
  std::printf("%s total %.3f s (%s %.3f, download+checks %.3f, extract %.3f, place+verify %.3f)\n", label,
              median_of(runs, [](const HubRun& r) { return r.total; }), first_step,
              median_of(runs, [](const HubRun& r) { return r.connect; }),
              median_of(runs, [](const HubRun& r) { return r.download; }),
              median_of(runs, [](const HubRun& r) { return r.extract; }),
              median_of(runs, [](const HubRun& r) { return r.place; }));
}

}  // namespace

// The program plays two parts. Called with a child switch it does one install and exits, so each
// install's peak memory is that of a process of its own. Otherwise it is the parent: it starts the
// servers, publishes the same archive on both roads, runs the children round by round and prints
// the medians.
int main(int argc, char** argv) {
  if (argc == 8 && (std::string(argv[1]) == "--child-stable" || std::string(argv[1]) == "--child-beta")) {
    const Settings settings{argv[2], argv[3], argv[4], argv[5], argv[6]};
    return std::string(argv[1]) == "--child-beta" ? child_beta(settings, argv[7])
                                                  : child_stable(settings, argv[7]);
  }
  double target_mib = 150;
  // The argument is read after the variable and overrides it.
  if (const char* env = std::getenv("HUB_BENCH_INSTALL_MIB")) target_mib = std::atof(env);
  if (argc > 1) target_mib = std::atof(argv[1]);
  // Written as a negation so that NaN is refused along with zero, negative numbers and text, which
  // atof turns into 0.
  if (!(target_mib > 0)) {
    std::fprintf(stderr, "usage: bench_beta_install [archive MiB] [rounds]\n");
    return 2;
  }
  // A count of 0 or a word becomes one round, so the medians have at least one run to work on.
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const fs::path root = hub::bench::make_bench_root("hub-bench-beta-install");
  if (root.empty()) return 1;

  std::uint64_t archive_size = 0;
  std::vector<HubRun> stable_runs;
  std::vector<HubRun> beta_runs;
  const std::string load_before = hub::bench::load_average();
  bool ok = true;
  {
    // The servers live in this block so that they are gone before root, which holds the service's
    // keys, is removed. The service is built on the other two, so it is declared last and
    // destroyed first.
    hub::test::HttpsServer site;
    hub::test::AccountService accounts(std::string(hub::config::account_publishable_key));
    hub::test::BetaService service(site, accounts, std::string(hub::config::account_publishable_key),
                                   root / "keys");
    Settings settings{site.base_url(), accounts.base_url(), service.public_key(),
                      (root / "trust.pem").string(), accounts.issue_access_token(kUser)};
    {
      // A child takes a single CA file but talks to two servers, so both certificates are joined
      // in one. The inner block closes the stream, which flushes the file before a child reads it.
      std::ofstream trust(settings.ca_file, std::ios::binary);
      for (const auto& ca : {site.ca_file(), accounts.ca_file()}) {
        std::ifstream in(ca, std::ios::binary);
        trust << in.rdbuf();
      }
    }
    {
      std::string archive = hub::bench::build_archive(target_mib);
      // The size is kept here because the archive is moved into the service below; the stable
      // release and its digest have to be made before that move too.
      archive_size = archive.size();
      // Both roads' servers write in the same steps: storage in the stand-in's own, unscripted.
      hub::bench::serve_stable_release(site, archive, hub::crypto::sha256_hex(archive),
                                       hub::test::Reply{}.chunk_size);
      service.publish({.slug = kSlug,
                       .release_id = kReleaseId,
                       .version = kVersion,
                       .archive = std::move(archive),
                       .part_count = kParts,
                       .revision = 1,
                       .formats = {"vst3"},
                       .platforms = {"win"},
                       .name = {}});
    }
    service.grant(kUser, kSlug);

    // A failed round ends the loop, and no medians are computed after it.
    for (int round = 0; round < rounds && ok; ++round) {
      const fs::path stable_work = root / ("stable" + std::to_string(round));
      const fs::path beta_work = root / ("beta" + std::to_string(round));
      fs::create_directories(stable_work);
      fs::create_directories(beta_work);
      HubRun stable;
      HubRun beta;
      // With five rounds the stable install goes first in rounds 0, 2 and 4 and the beta install
      // in rounds 1 and 3, which spreads any advantage of running second.
      if (round % 2 == 0) {
        stable = run_install("--child-stable", settings, stable_work);
        beta = run_install("--child-beta", settings, beta_work);
      } else {
        beta = run_install("--child-beta", settings, beta_work);
        stable = run_install("--child-stable", settings, stable_work);
      }
      ok = stable.ok && beta.ok;
      stable_runs.push_back(stable);
      beta_runs.push_back(beta);
      // Removed after every round, so disk use does not grow with the number of rounds.
      fs::remove_all(stable_work);
      fs::remove_all(beta_work);
    }
  }
  fs::remove_all(root);
  if (!ok) {
    std::fprintf(stderr, "a run failed\n");
    return 1;
  }

  using hub::bench::median_of;
  const double stable_total = median_of(stable_runs, [](const HubRun& r) { return r.total; });
  const double beta_total = median_of(beta_runs, [](const HubRun& r) { return r.total; });
  const double mib = 1024.0 * 1024.0;
  // The goal is tested on the unrounded ratio: 2.208 s against 2.000 s is 1.104, which prints as
  // 1.10 and is still MISSED.
  const double ratio = beta_total / stable_total;
  // The peaks are taken as KiB, so one division gives MiB. The largest peak of the rounds is used,
  // not the median, because the goal is an upper bound.
  const double peak_mib = static_cast<double>(hub::bench::largest_peak(beta_runs)) / 1024.0;
  const double stable_peak_mib = static_cast<double>(hub::bench::largest_peak(stable_runs)) / 1024.0;
  // Rounded up to the largest part: 10 bytes in 4 parts give (10 + 3) / 4 = 3. For an archive of
  // exactly 150 MiB a part is 37.5 MiB and the budget 150 + 37.5 + 64 = 251.5 MiB.
  const double part_mib = static_cast<double>((archive_size + kParts - 1) / kParts) / mib;
  const double budget_mib = static_cast<double>(archive_size) / mib + part_mib + 64;
  std::printf("archive: %.1f MiB in %zu parts, rounds: %d (medians, order alternated)\n",
              static_cast<double>(archive_size) / mib, kParts, rounds);
  std::printf("load average: %s before, %s after\n", load_before.c_str(), hub::bench::load_average().c_str());
  print_steps("beta:  ", beta_runs, "plan");
  print_steps("stable:", stable_runs, "catalog");
  std::printf("ratio beta/stable: %.2f (goal <= 1.10) %s\n", ratio, ratio <= 1.1 ? "met" : "MISSED");
  std::printf(
      "peak memory of the beta install: %.1f MiB, stable %.1f MiB (goal <= %.1f MiB: archive + one "
      "part + 64 MiB) %s\n",
      peak_mib, stable_peak_mib, budget_mib, peak_mib <= budget_mib ? "met" : "MISSED");
  // Missed goals are only reported in the output; the exit code tells whether the runs themselves
  // worked.
  return 0;
}
