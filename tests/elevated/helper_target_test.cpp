// The helper's target side, with the helper run on a thread of this process against a peer that
// speaks the Hub's side of the protocol, so that the file seam can stop it at a named step: there the
// test does what a program of the prefix's owner could do to the folders above the machine-wide folder
// (swap one for a link leading to a root-owned folder elsewhere), and what the helper throws after its
// commit exchange. Whatever happens above the folder, nothing outside it changes, and every operation
// ends with a "done" that says how it ended.
#include <gtest/gtest.h>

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
#include "elevated_env.h"
#include "engine/engine_env.h"
#include "platform/base/exception_text.h"
#include "platform/net/listener.h"
#include "support/fault_injector.h"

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
    auto listener = net::Listener::open_loopback();
    EXPECT_TRUE(listener.ok());
    if (!listener.ok()) return std::nullopt;
    std::optional<Result<void>> ended;
    std::thread helper([&] {
      try {
        ended = run_helper(std::to_string(listener.value.port()), nonce, timeouts());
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

}  // namespace
}  // namespace hub::elevated
