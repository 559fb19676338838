// The helper's target side, with the helper run on a thread of this process against a peer that
// speaks the Hub's side of the protocol, so that the file seam can stop it at a named step: there the
// test does what a program of the prefix's owner could do to the folders above the machine-wide folder
// (swap one for a link leading to a root-owned folder elsewhere), and what the helper throws after its
// commit exchange. Whatever happens above the folder, nothing outside it changes, and every operation
// ends with a "done" that says how it ended.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "elevated/framing.h"
#include "elevated/helper_process.h"
#include "elevated/manifest.h"
#include "elevated/plan_validation.h"
#include "elevated_env.h"
#include "engine/engine_env.h"
#include "platform/base/exception_text.h"
#include "platform/net/listener.h"
#include "platform/os/dir_fd.h"
#include "platform/os/file_io.h"
#include "support/fault_injector.h"
#include "support/prefix_owner.h"
#include "support/temp_dir.h"

namespace hub::elevated {
namespace {

namespace fs = std::filesystem;
using test::Fault;
using test::FaultInjector;

const std::string nonce(64, 'c');

// Every file and link below `root` with what it holds (a link: where it leads).
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> seen;
  for (auto entry = fs::recursive_directory_iterator(root); entry != fs::recursive_directory_iterator();
       ++entry) {
    const std::string relative = fs::relative(entry->path(), root).string();
    if (entry->is_symlink()) {
      seen[relative] = "-> " + fs::read_symlink(entry->path()).string();
    } else if (entry->is_regular_file()) {
      seen[relative] = test::read_file(entry->path());
    } else {
      seen[relative] = "/";
    }
  }
  return seen;
}

class HelperTarget : public ::testing::Test {
 public:
  fs::path vst3() const { return machine.system_folder(); }
  fs::path moved_vst3() const { return vst3().parent_path() / "VST3.moved"; }
  // The root-owned folder elsewhere that the swapped names lead to, filled like a staged copy would be.
  fs::path elsewhere() const { return machine.root() / "elsewhere"; }
  fs::path attacker() const { return machine.root() / "attacker"; }

  void SetUp() override {
    fs::create_directories(vst3() / "Ostrevan");
    test::write_tree(source, bundle);
    test::write_tree(elsewhere(), std::map<std::string, std::string>{
                                      {"Contents/x86_64-win/GRANVEK.vst3", "precious executable"},
                                      {"Contents/Resources/moduleinfo.json", "precious info"},
                                      {"Contents/Presets/p000", "precious preset"},
                                      {"Contents/Presets/p005", "precious preset"},
                                      {"unrelated.txt", "precious"}});
    before_elsewhere = snapshot(elsewhere());
  }

  Plan install_plan() const {
    return Plan{
        .slug = "GRANVEK", .source = source, .files = bundle_manifest(source).value(), .vendor_folder = true};
  }
  static Scope install_scope() { return Scope{.slug = "GRANVEK", .install = true, .vendor_folder = true}; }

  // What a program of the prefix's owner does: renames the machine-wide folder away and puts a link to a
  // folder of its own in its place, in which every staging and backup name of the real vendor folder
  // leads on, through a link, to the root-owned folder elsewhere.
  void swap_the_folder_for_a_link() const {
    fs::rename(vst3(), moved_vst3());
    fs::create_directories(attacker() / "Ostrevan");
    for (const auto& entry : fs::directory_iterator(moved_vst3() / "Ostrevan")) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".")) fs::create_directory_symlink(elsewhere(), attacker() / "Ostrevan" / name);
    }
    fs::create_directory_symlink(attacker(), vst3());
  }

  // Runs the helper on a thread for one operation of `plan`, answering its commit request with
  // `answer` (`before_answer` runs just before it is sent): its "done", or none when it sent none.
  std::optional<Message> run_one(const Plan& plan, const Scope& scope, const std::string& answer = "commit",
                                 const std::function<void()>& before_answer = {}) {
    const test::TempDir sockets;
    auto listener = net::Listener::open_private(sockets / "channel", "hub.sock");
    EXPECT_TRUE(listener.ok());
    if (!listener.ok()) return std::nullopt;
    test::listen_for_the_acting_user(listener.value.fd());
    std::optional<Result<void>> ended;
    std::thread helper([&] {
      try {
        ended = run_helper(listener.value.socket_path().string(), nonce, timeouts());
      } catch (...) {
        ended = fail("thrown: " + exception_text(std::current_exception()));
      }
    });
    std::optional<Message> done;
    [&] {
      auto accepted = listener.value.accept(std::chrono::steady_clock::now() + std::chrono::seconds(60),
                                            std::chrono::milliseconds(10));
      ASSERT_EQ(accepted.end, net::AcceptEnd::connection);
      const int fd = accepted.stream.fd();
      ASSERT_TRUE(configure_helper_stream(fd, std::chrono::seconds(60)).ok());
      auto hello = read_helper_message(fd);
      ASSERT_TRUE(hello.ok()) << hello.error();
      ASSERT_TRUE(write_helper_begin(fd, Begin{.nonce = nonce, .scopes = {scope}}).ok());
      auto ready = read_helper_message(fd);
      ASSERT_TRUE(ready.ok()) << ready.error();
      ASSERT_EQ(ready->state, "ready");
      ASSERT_TRUE(write_helper_operation(fd, Operation{.nonce = nonce, .plan = plan}).ok());
      while (true) {
        auto message = read_helper_message(fd);
        if (!message) return;  // the helper ended without its "done"
        if (message->state == "commit") {
          if (before_answer) before_answer();
          ASSERT_TRUE(write_helper_message(fd, Message{.nonce = nonce, .state = answer}).ok());
          continue;
        }
        done = std::move(*message);
        return;
      }
    }();
    helper.join();
    return done;
  }

  static ProtocolTimeouts timeouts() {
    ProtocolTimeouts t;
    t.helper_begin = t.helper_operation = t.helper_idle = std::chrono::seconds(60);
    return t;
  }

  // The bundle in the real vendor folder (after a swap: under its new name), its version marker.
  static std::string version_at(const fs::path& bundle) {
    return test::read_file(bundle / "Contents/x86_64-win/GRANVEK.vst3");
  }

  test::Machine machine;
  const fs::path source = machine.root() / "dl" / "GRANVEK.vst3";
  std::map<std::string, std::string> bundle = [] {
    auto files = test::bundle_files("GRANVEK", "2");
    for (int i = 0; i < 20; ++i)
      files["Contents/Presets/p" + std::string(i < 10 ? "00" : "0") + std::to_string(i)] = "preset";
    return files;
  }();
  std::map<std::string, std::string> before_elsewhere;
};

// The machine-wide folder is swapped for a link while the staging copy writes its first file: root
// goes on writing into the folder it opened, under its new name, and nothing outside it changes.
TEST_F(HelperTarget, ALinkPutAboveTheFolderWhileTheCopyRunsLeadsNowhere) {
  FaultInjector faults;
  faults.inject(
      Fault::on(os::FileOp::create_exclusive).at("*/.GRANVEK.vst3.stage-*").on_call(1).running([this] {
        swap_the_folder_for_a_link();
      }));
  const auto done = run_one(install_plan(), install_scope());
  faults.clear_faults();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->state, "done");
  EXPECT_EQ(done->error, std::nullopt);
  EXPECT_EQ(snapshot(elsewhere()), before_elsewhere);
  for (const auto& entry : fs::directory_iterator(attacker() / "Ostrevan")) EXPECT_TRUE(entry.is_symlink());
  EXPECT_EQ(version_at(moved_vst3() / "Ostrevan/GRANVEK.vst3"), "MZ GRANVEK 2");
  EXPECT_TRUE(test::dot_entries(moved_vst3() / "Ostrevan").empty());
}

// The same swap while the helper deletes the staging copy of a failed copy: it deletes its own copy,
// in the folder it opened, and nothing of the root-owned folder the names now lead to.
TEST_F(HelperTarget, ALinkPutAboveTheFolderWhileAFailedCopyIsDeletedLeadsNowhere) {
  test::write_tree(vst3() / "Ostrevan/GRANVEK.vst3", test::bundle_files("GRANVEK", "1"));
  FaultInjector faults;
  faults.inject(Fault::on(os::FileOp::write_all).at("*.stage-*/Contents/x86_64-win/GRANVEK.vst3").with(EIO));
  faults.inject(Fault::on(os::FileOp::remove).at("*.stage-*").on_call(1).running([this] {
    swap_the_folder_for_a_link();
  }));
  const auto done = run_one(install_plan(), install_scope());
  faults.clear_faults();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->error, "could not prepare " + (vst3() / "Ostrevan/GRANVEK.vst3").string() +
                             ": Input/output error (os error 5). Previous installation preserved.");
  EXPECT_EQ(snapshot(elsewhere()), before_elsewhere);
  EXPECT_EQ(version_at(moved_vst3() / "Ostrevan/GRANVEK.vst3"), "MZ GRANVEK 1");
  EXPECT_TRUE(test::dot_entries(moved_vst3() / "Ostrevan").empty());
}

// A throw at the first step after the Hub's answer: with "rollback" the previous release is back in
// place, with "commit" the new one stays (its backup retained and named); either way the helper
// answers "done" with a sentence, and the batch ends normally.
TEST_F(HelperTarget, AThrowAfterTheCommitExchangeStillEndsWithADoneAndOneCompleteRelease) {
  struct Case {
    std::string answer;
    std::string version;
    std::function<void(const Message& done, const std::vector<std::string>& leftovers)> check;
  };
  const std::vector<Case> cases{
      {"rollback", "MZ GRANVEK 1",
       [](const Message& done, const std::vector<std::string>& leftovers) {
         EXPECT_EQ(done.error, std::string(not_committed_sentence) + ". Previous installation preserved.");
         EXPECT_TRUE(leftovers.empty());
       }},
      {"commit", "MZ GRANVEK 2",
       [this](const Message& done, const std::vector<std::string>& leftovers) {
         EXPECT_EQ(done.error, std::nullopt);
         ASSERT_EQ(leftovers.size(), 1u);
         EXPECT_EQ(done.warnings, std::vector<std::string>{"Old backup retained at " +
                                                           (vst3() / "Ostrevan" / leftovers[0]).string() +
                                                           ": disk on fire"});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    fs::remove_all(vst3() / "Ostrevan");
    test::write_tree(vst3() / "Ostrevan/GRANVEK.vst3", test::bundle_files("GRANVEK", "1"));
    std::atomic<bool> answered{false};
    FaultInjector faults;
    faults.inject(Fault::any_step().at("*/Ostrevan/*").running([&answered] {
      if (answered.exchange(false)) throw std::runtime_error("disk on fire");
    }));
    const auto done = run_one(install_plan(), install_scope(), c.answer, [&answered] { answered = true; });
    faults.clear_faults();
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->state, "done");
    EXPECT_EQ(version_at(vst3() / "Ostrevan/GRANVEK.vst3"), c.version);
    c.check(*done, test::dot_entries(vst3() / "Ostrevan"));
  }
}

// --- The helper as root for the prefix's owner -------------------------------------------------------

// The prefix and the download folder are the prefix owner's, who asked for the approval (PKEXEC_UID);
// every attacking step is one that user may take in folders of its own. The machine's own folder is
// root's and closed to others, as the folders above a home are.
class ForTheOwner : public HelperTarget {
 public:
  void SetUp() override {
    if (!test::runs_as_root()) GTEST_SKIP() << test::skipped(test::gives_files_away);
    HelperTarget::SetUp();
    test::give_to(machine.root() / "wine", test::prefix_owner);
    test::give_to(machine.root() / "dl", test::prefix_owner);
  }
  fs::path installed() const { return vst3() / "Ostrevan/GRANVEK.vst3"; }
  // The prefix owner's copy in the vendor folder, as a user's own earlier install would have left it.
  void users_copy() const {
    test::write_tree(installed(), test::bundle_files("GRANVEK", "1"));
    test::give_to(installed(), test::prefix_owner);
  }
  static Plan removal_plan() { return Plan{.slug = "GRANVEK", .vendor_folder = true}; }
  static Scope removal_scope() { return Scope{.slug = "GRANVEK", .install = false, .vendor_folder = true}; }

  test::ActingFor user{test::prefix_owner};
};

// The prefix owner's link in the prefix's way, to a root-owned folder elsewhere or into another user's
// closed prefix: no install and no removal follows it, and nothing there changes. Before, root made
// VST3/Ostrevan/GRANVEK.vst3 with the plan's files in the folder the link led to, and deleted and
// replaced the other user's bundle.
TEST_F(ForTheOwner, TheOwnersLinkInThePrefixIsFollowedByNoOperation) {
  const fs::path common = vst3().parent_path();
  const fs::path theirs = machine.root() / "other-home";
  test::write_tree(theirs / "wine/Common Files/VST3/Ostrevan/GRANVEK.vst3",
                   test::bundle_files("GRANVEK", "theirs"));
  test::give_to(theirs, test::other_user);
  fs::permissions(theirs, fs::perms::owner_all);
  const auto before_theirs = snapshot(theirs);
  struct Case {
    std::string name;
    fs::path leads_to;
    bool install;
  };
  const std::vector<Case> cases{
      {"a root-owned folder elsewhere, install", elsewhere(), true},
      {"another user's prefix, removal", theirs / "wine/Common Files", false},
      {"another user's prefix, install", theirs / "wine/Common Files", true},
  };
  fs::rename(common, common.parent_path() / "Common Files.real");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::link_as(test::prefix_owner, c.leads_to, common);
    const auto done =
        c.install ? run_one(install_plan(), install_scope()) : run_one(removal_plan(), removal_scope());
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->state, "done");
    EXPECT_EQ(done->error, std::string(linked_path_sentence));
    EXPECT_EQ(snapshot(elsewhere()), before_elsewhere);
    EXPECT_EQ(snapshot(theirs), before_theirs);
    fs::remove(common);
  }
}

// A link that root made above the prefix, in a folder only root may change (a distribution's
// /home -> /var/home), still leads there: the install lands in the real folder.
TEST_F(ForTheOwner, ARootMadeLinkAboveThePrefixStillWorks) {
  fs::create_directory_symlink(machine.root(), machine.root() / "home");
  machine.env().set("WINEPREFIX", (machine.root() / "home/wine").string());
  const auto done = run_one(install_plan(), install_scope());
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->error, std::nullopt);
  EXPECT_EQ(version_at(installed()), "MZ GRANVEK 2");
}

// Between the source's walk and its copy, the owner swaps its download folder for a link to a root-only
// folder whose bundle has the walk's names and sizes and the plan's digests: the copy reads what the walk
// held, so the source has changed and nothing of the root-only folder is copied. Before, root copied the
// root-only files into the machine-wide folder at mode 0644.
TEST_F(ForTheOwner, TheSourceIsCopiedThroughTheFolderItsWalkHeld) {
  const fs::path download = machine.root() / "dl/job";
  const fs::path secret = machine.root() / "secret";
  std::map<std::string, std::string> secrets;
  for (const auto& [key, contents] : bundle) secrets[key] = std::string(contents.size(), 'S');
  test::write_tree(secret / "GRANVEK.vst3", secrets);
  fs::permissions(secret, fs::perms::owner_all);
  test::write_tree(download / "GRANVEK.vst3", bundle);
  test::give_to(download, test::prefix_owner);
  Plan plan = install_plan();
  plan.source = download / "GRANVEK.vst3";
  plan.files = bundle_manifest(secret / "GRANVEK.vst3").value();  // the guess of the secret's contents
  FaultInjector faults;
  faults.inject(Fault::on(os::FileOp::list_folder).at("*/job/GRANVEK.vst3/Contents/x86_64-win").running([&] {
    fs::rename(download, download.parent_path() / "decoy");
    test::link_as(test::prefix_owner, secret, download);
  }));
  const auto done = run_one(plan, install_scope());
  faults.clear_faults();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->error, std::string(source_changed_sentence));
  EXPECT_FALSE(fs::exists(installed()));
  EXPECT_TRUE(test::dot_entries(vst3() / "Ostrevan").empty());
}

// What the owner does to the copy being replaced once its walk has listed a file, before root reads it:
// a link put in the middle of its path, the file grown (sparse) past what any bundle holds, shrunk, or
// turned into a FIFO. Root reads what the walk holds, no further than the listed size. Before, root
// followed the link (opening the FIFO it led to), and read a grown file to its end.
TEST_F(ForTheOwner, TheReplacedCopyIsJudgedThroughTheDescriptorsItsWalkHeld) {
  const fs::path rootonly = machine.root() / "rootonly";
  fs::create_directories(rootonly);
  ASSERT_EQ(::mkfifo((rootonly / "moduleinfo.json").c_str(), 0600), 0);
  fs::permissions(rootonly, fs::perms::owner_all);
  const fs::path info = installed() / "Contents/Resources/moduleinfo.json";
  struct Case {
    std::string name;
    std::function<void()> attack;
    std::optional<std::string> error;  // none: the install goes on
  };
  const std::vector<Case> cases{
      {"a link in the middle",
       [&] {
         fs::rename(installed() / "Contents/Resources", installed() / "Contents/Resources.moved");
         test::link_as(test::prefix_owner, rootonly, installed() / "Contents/Resources");
       },
       std::nullopt},
      {"grown to 4 GiB", [&] { fs::resize_file(info, std::uint64_t{4} << 30); },
       std::string(bundle_changed_sentence)},
      {"shrunk", [&] { fs::resize_file(info, 1); }, std::string(bundle_changed_sentence)},
      {"a FIFO",
       [&] {
         fs::remove(info);
         ASSERT_EQ(::mkfifo(info.c_str(), 0600), 0);
         test::give_to(info, test::prefix_owner);
       },
       std::string(special_file_sentence)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(installed());
    users_copy();
    const Plan plan = install_plan();
    FaultInjector faults;
    // The listing's own look at the file, in the copy that is replaced (judged before the source is
    // walked): the walk has its size, nothing has read it yet.
    faults.inject(
        Fault::on(os::FileOp::status).at("*Resources/moduleinfo.json").on_call(1).running(c.attack));
    const auto done = run_one(plan, install_scope());
    faults.clear_faults();
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->error, c.error);
    EXPECT_EQ(version_at(installed()), c.error ? "MZ GRANVEK 1" : "MZ GRANVEK 2");
    EXPECT_TRUE(test::dot_entries(vst3() / "Ostrevan").empty());
    EXPECT_TRUE(fs::is_fifo(rootonly / "moduleinfo.json"));
  }
}

// A copy 2,300 levels deep, past what a path can name, that root installed: it is judged, replaced and
// removed. Before, both ended with "File name too long (os error 36)" and the copy stayed.
TEST_F(ForTheOwner, ACopyDeeperThanAPathCanNameIsReplacedAndRemoved) {
  constexpr std::size_t depth = 2'300;
  const auto make_deep_copy = [&] {
    test::write_tree(installed(), test::bundle_files("GRANVEK", "1"));
    auto at = os::open_folder(installed() / "Contents").value;
    for (std::size_t level = 0; level < depth; ++level) {
      ASSERT_FALSE(os::file_ops().create_directory_at(at, "d"));
      at = os::open_folder_at(at, "d").value;
    }
    auto file = os::file_ops().create_exclusive_at(at, "z");
    ASSERT_TRUE(file.ok());
    ASSERT_FALSE(os::file_ops().write_all(file.value, "deep"));
  };
  make_deep_copy();
  auto done = run_one(install_plan(), install_scope());
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->error, std::nullopt);
  EXPECT_EQ(version_at(installed()), "MZ GRANVEK 2");
  EXPECT_FALSE(fs::exists(installed() / "Contents/d"));

  fs::remove_all(installed());
  make_deep_copy();
  done = run_one(removal_plan(), removal_scope());
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->error, std::nullopt);
  EXPECT_FALSE(fs::exists(installed()));
  EXPECT_TRUE(test::dot_entries(vst3() / "Ostrevan").empty());
}

// The owner moves a folder of its own, holding a folder and a file of another user (which the owner may
// not delete), into its old copy: before the removal, or once root has judged the copy (at the commit
// request, into the backup). Root deletes nothing of the other user's. Before, the removal deleted it.
TEST_F(ForTheOwner, NothingOfAnotherUserIsDeleted) {
  const fs::path carried = vst3() / "carried";
  const fs::path theirs = carried / "theirs/file.txt";
  struct Case {
    std::string name;
    bool at_commit;
  };
  for (const Case& c : {Case{"before the removal", false}, Case{"at the commit request", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(installed());
    users_copy();
    fs::remove_all(carried);
    test::write_tree(carried / "theirs", {{"file.txt", "theirs"}});
    test::give_to(carried, test::prefix_owner);
    test::give_to(carried / "theirs", test::other_user);
    const auto carry_into = [&](const fs::path& copy) { fs::rename(carried, copy / "Contents/carried"); };
    std::optional<Message> done;
    if (c.at_commit) {
      done = run_one(removal_plan(), removal_scope(), "commit", [&] {
        const auto backups = test::dot_entries(vst3() / "Ostrevan");
        ASSERT_EQ(backups.size(), 1u);
        carry_into(vst3() / "Ostrevan" / backups[0]);
      });
    } else {
      carry_into(installed());
      done = run_one(removal_plan(), removal_scope());
    }
    ASSERT_TRUE(done.has_value());
    const auto left = test::dot_entries(vst3() / "Ostrevan");
    if (c.at_commit) {
      EXPECT_EQ(done->error, std::nullopt);
      ASSERT_EQ(left.size(), 1u);
      EXPECT_EQ(done->warnings, std::vector<std::string>{"Old backup retained at " +
                                                         (vst3() / "Ostrevan" / left[0]).string() + ": " +
                                                         std::string(foreign_owner_sentence)});
      EXPECT_EQ(test::read_file(vst3() / "Ostrevan" / left[0] / "Contents/carried/theirs/file.txt"),
                "theirs");
      fs::rename(vst3() / "Ostrevan" / left[0] / "Contents/carried", carried);
      fs::remove_all(vst3() / "Ostrevan" / left[0]);
    } else {
      EXPECT_EQ(done->error, std::string(foreign_owner_sentence));
      EXPECT_EQ(test::read_file(installed() / "Contents/carried/theirs/file.txt"), "theirs");
      EXPECT_TRUE(left.empty());
    }
  }
}

}  // namespace
}  // namespace hub::elevated
