// Two helper batches on one machine-wide folder, as two users sharing a root-owned prefix or two Hubs
// on two data folders run them: the real executable as both helpers, the Hubs' ends driven by the test.
// The second batch starts while the first holds hidden copies there (its staging copy, or its backup
// while it waits for its commit answer); neither may delete, restore or rename the other's copies. And
// the settling at a batch's start leaves another maker's hidden copies of the same name form alone.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "elevated/batch_client.h"
#include "elevated/helper_process.h"
#include "elevated/manifest.h"
#include "elevated/protocol.h"
#include "elevated_env.h"
#include "engine/engine_env.h"
#include "engine/placement.h"
#include "engine/products.h"
#include "support/file_digest.h"

namespace hub::elevated {
namespace {

namespace fs = std::filesystem;

using Tree = std::map<std::string, test::FileDigest>;

// Every file of the tree at `root` by its relative path, with its digest, and with `folders` every
// folder too; empty when there is no tree.
Tree tree_of(const fs::path& root, bool folders = false) {
  Tree entries;
  std::error_code error;
  for (fs::recursive_directory_iterator entry(root, error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string relative = entry->path().lexically_relative(root).generic_string();
    if (entry->is_directory()) {
      if (folders) entries[relative] = test::FileDigest{0, "(folder)"};
    } else {
      entries[relative] = entry->is_regular_file() ? test::digest_of(test::read_file(entry->path()))
                                                   : test::FileDigest{0, "(not a file)"};
    }
  }
  return entries;
}

// The tree that the bundle files `files` (relative path -> bytes) make.
Tree tree_of(const std::map<std::string, std::string>& files) {
  Tree tree;
  for (const auto& [path, bytes] : files) tree[path] = test::digest_of(bytes);
  return tree;
}

// GRANVEK's bundle of `version` with an executable of `megabytes` MiB (a small one for 0), each piece of
// it naming the version, so that two releases differ all through.
std::map<std::string, std::string> granvek_files(const std::string& version, std::size_t megabytes) {
  auto files = test::bundle_files("GRANVEK", version);
  if (megabytes == 0) return files;
  const std::string piece = "MZ GRANVEK " + version + " ";
  std::string executable;
  executable.reserve(megabytes << 20);
  while (executable.size() + piece.size() <= (megabytes << 20)) executable += piece;
  files["Contents/x86_64-win/GRANVEK.vst3"] = std::move(executable);
  files["Contents/Resources/samples.bin"] = std::string(megabytes << 18, version.back());
  return files;
}

// A process stopped with SIGSTOP, let go on by go_on() or, should the case end before, at the end.
// NOTE: it is continued once only: a SIGCONT that came while the sanitizer's leak check at its exit
// stops its threads would cancel that stop and leave the process spinning for ever.
struct Stopped {
  pid_t pid = -1;
  void go_on() {
    if (pid > 0) ::kill(pid, SIGCONT);
    pid = -1;
  }
  ~Stopped() { go_on(); }
};

// What the first batch does while the second one starts.
enum class First { update, removal };
// The moment the second batch starts at.
enum class Moment {
  commit_asked,  // the first has sent its commit request and waits for the answer
  staging,       // the first has begun its staging copy (its copy seen in the folder) and is held there
};

class SharedFolderTest : public ::testing::Test {
 public:
  fs::path vendor() const { return machine.system_folder() / "Ostrevan"; }
  fs::path bundle(std::string_view slug) const { return vendor() / engine::bundle_file_name(slug); }

  // A plan that places `files` as the bundle of `slug`, copied from a download folder of its own.
  Plan install_plan(const std::string& slug, const std::map<std::string, std::string>& files) {
    const fs::path source = machine.root() / ("dl-" + slug) / engine::bundle_file_name(slug);
    fs::remove_all(source);
    test::write_tree(source, files);
    auto manifest = bundle_manifest(source);
    EXPECT_TRUE(manifest.ok()) << manifest.error();
    return Plan{.slug = slug,
                .source = source,
                .files = manifest.ok() ? *manifest : Manifest{},
                .vendor_folder = true};
  }
  static Plan removal_plan(const std::string& slug) { return Plan{.slug = slug, .vendor_folder = true}; }
  static Scope scope_of(const Plan& plan) {
    return Scope{.slug = plan.slug, .install = plan.source.has_value(), .vendor_folder = true};
  }

  // The helper's next message on `session` when it is `state` (else a failure naming what came instead).
  static std::optional<Message> expect_message(HelperSession& session, std::string_view state) {
    auto message = read_helper_message(session.fd());
    EXPECT_TRUE(message.ok()) << message.error();
    if (!message) return std::nullopt;
    EXPECT_EQ(message->state, state) << message->error.value_or("");
    if (message->state != state) return std::nullopt;
    return *message;
  }
  static void answer(HelperSession& session, std::string_view state) {
    auto sent =
        write_helper_message(session.fd(), Message{.nonce = session.nonce(), .state = std::string(state)});
    EXPECT_TRUE(sent.ok()) << sent.error();
  }

  // The names of the hidden copies in the vendor folder, sorted.
  std::vector<std::string> hidden_copies() const {
    auto names = test::dot_entries(vendor());
    std::sort(names.begin(), names.end());
    return names;
  }

  bool bundle_holds(std::string_view slug, const std::map<std::string, std::string>& files) const {
    return tree_of(bundle(slug)) == tree_of(files);
  }

  // Waits (at most a minute) until a hidden copy of GRANVEK is in the vendor folder.
  bool granvek_copy_seen() const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& name : test::dot_entries(vendor()))
        if (name.starts_with(".GRANVEK.vst3.")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  test::Machine machine;
  test::RecordingElevator elevator;
  BatchClientConfig config = test::test_batch_config();
};

// The first batch's operation on GRANVEK and the moment the second batch (an install of BXLM) starts; the
// first's answer; what the first's "done" says and what GRANVEK's place holds once both are over. The
// second's Operation is sent before the first is answered and read only after the first's "done": a
// second helper that waits for the folder, as it may, is never answered before the first has ended.
TEST_F(SharedFolderTest, ASecondBatchNeverUndoesTheCopiesOfABatchStillRunningInTheFolder) {
  struct Case {
    const char* label;
    First first;
    std::size_t megabytes;  // the size of the new release's executable
    Moment moment;
    std::string_view answer;
    std::optional<std::string> error;  // the first's "done"
    bool old_release_after;            // else the new one, or nothing for a removal
  };
  const std::vector<Case> cases = {
      {"an update answered rollback", First::update, 0, Moment::commit_asked, states::rollback,
       std::string(not_committed_sentence) + std::string(engine::preserved_suffix), true},
      {"a removal answered commit", First::removal, 0, Moment::commit_asked, states::commit, std::nullopt,
       false},
      {"a large update during its staging copy", First::update, 48, Moment::staging, states::commit,
       std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(vendor());
    const auto old_files = granvek_files("1", 0);
    const auto new_files = granvek_files("2", c.megabytes);
    test::write_tree(bundle("GRANVEK"), old_files);
    const Plan first_plan =
        c.first == First::update ? install_plan("GRANVEK", new_files) : removal_plan("GRANVEK");
    const auto second_files = test::bundle_files("BXLM", "1");
    const Plan second_plan = install_plan("BXLM", second_files);

    auto first = start_helper_batch({scope_of(first_plan)}, config);
    ASSERT_TRUE(first.ok()) << first.error();
    Stopped stopped;
    ASSERT_TRUE(
        write_helper_operation(first->fd(), Operation{.nonce = first->nonce(), .plan = first_plan}).ok());
    if (c.moment == Moment::commit_asked) {
      ASSERT_TRUE(expect_message(*first, states::commit));
    } else {
      // Held where it is as soon as its staging copy shows: the second batch then starts while the first
      // holds its copy, whichever step that copy has reached.
      ASSERT_TRUE(granvek_copy_seen()) << "the first batch made no copy";
      stopped.pid = first->process().pid();
      ASSERT_TRUE(test::stop_and_wait(stopped.pid));
      std::cout << (bundle_holds("GRANVEK", old_files)
                        ? "the first helper was stopped during its staging copy"
                        : "the first helper was stopped after its swap")
                << "\n";
    }
    ASSERT_FALSE(hidden_copies().empty());
    const Tree held = tree_of(vendor(), true);

    auto second = start_helper_batch({scope_of(second_plan)}, config);
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(tree_of(vendor(), true), held) << "the second batch's start touched the first's copies";
    ASSERT_TRUE(
        write_helper_operation(second->fd(), Operation{.nonce = second->nonce(), .plan = second_plan}).ok());

    if (c.moment == Moment::staging) {
      stopped.go_on();
      ASSERT_TRUE(expect_message(*first, states::commit));
    }
    answer(*first, c.answer);
    const auto first_done = expect_message(*first, states::done);
    ASSERT_TRUE(first_done);
    EXPECT_EQ(first_done->error, c.error);
    EXPECT_TRUE(first_done->warnings.empty()) << first_done->warnings.front();
    EXPECT_EQ(test::wait_for_exit(first->process()), 0);

    ASSERT_TRUE(expect_message(*second, states::commit));
    answer(*second, states::commit);
    const auto second_done = expect_message(*second, states::done);
    ASSERT_TRUE(second_done);
    EXPECT_EQ(second_done->error, std::nullopt);
    EXPECT_TRUE(second_done->warnings.empty()) << second_done->warnings.front();
    EXPECT_EQ(test::wait_for_exit(second->process()), 0);

    if (c.old_release_after) {
      EXPECT_EQ(tree_of(bundle("GRANVEK")), tree_of(old_files)) << "the old release is not back whole";
    } else if (c.first == First::update) {
      EXPECT_EQ(tree_of(bundle("GRANVEK")), tree_of(new_files)) << "the new release did not land whole";
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(bundle("GRANVEK")))) << "the removed bundle is back";
    }
    EXPECT_EQ(tree_of(bundle("BXLM")), tree_of(second_files));
    EXPECT_TRUE(test::dot_entries(vendor()).empty());
  }
}

// Another maker's bundles in the machine-wide folder (and, as unlikely, in the brand subfolder), with
// hidden copies named as the Hub names its own: a lone backup, and a stage and a backup beside a bundle.
// The settling at a batch's start puts GRANVEK's lone backup back and leaves every one of them as it was.
TEST_F(SharedFolderTest, ABatchStartLeavesAnotherMakersHiddenCopiesAlone) {
  const std::vector<std::string> foreign = {".Lone.vst3.backup-1-2-3", ".Other.vst3.stage-1-2-3",
                                            ".Other.vst3.backup-1-2-3", "Other.vst3"};
  for (const fs::path& folder : {machine.system_folder(), vendor()}) {
    for (const auto& name : foreign)
      test::write_tree(folder / name, {{"Contents/x86_64-win/Other.vst3", "MZ other maker " + name}});
  }
  test::write_tree(vendor() / ".GRANVEK.vst3.backup-1-2-3", test::bundle_files("GRANVEK", "1"));

  const Plan plan = install_plan("BXLM", test::bundle_files("BXLM", "1"));
  auto session = start_helper_batch({scope_of(plan)}, config);
  ASSERT_TRUE(session.ok()) << session.error();
  auto outcome = run_helper_operation(*session, plan, [] { return Result<void>(ok()); });
  EXPECT_EQ(outcome.kind, OperationOutcome::Kind::done) << outcome.sentence;
  EXPECT_EQ(test::wait_for_exit(session->process()), 0);

  EXPECT_EQ(tree_of(bundle("GRANVEK")), tree_of(test::bundle_files("GRANVEK", "1")))
      << "the settling did not run";
  for (const fs::path& folder : {machine.system_folder(), vendor()}) {
    SCOPED_TRACE(folder.string());
    for (const auto& name : foreign) {
      const std::map<std::string, std::string> files{
          {"Contents/x86_64-win/Other.vst3", "MZ other maker " + name}};
      EXPECT_EQ(tree_of(folder / name), tree_of(files)) << name;
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "Lone.vst3")));
  }
}

}  // namespace
}  // namespace hub::elevated
