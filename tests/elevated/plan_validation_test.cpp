/*
 * Checks the rules for system-wide installs at three levels: a batch of scopes, the plan for one
 * product, and the path on disk. The batch and plan tests build plain values and compare the
 * answer with an exact sentence, mostly in tables whose rows depart from an accepted value in one
 * place. The plan helpers start from install(), so a change to that plan reaches the rows built on
 * it. Where several rules are broken at once, the order of the checks decides the sentence, so
 * moving a rule can fail a row about another one. The path tests put real folders, links and
 * special files in a temporary folder and run check_no_links over them.
 */
#include "elevated/plan_validation.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/products.h"
#include "platform/os/io_error.h"
#include "support/fault_injector.h"
#include "support/prefix_owner.h"
#include "support/temp_dir.h"

namespace hub::elevated {
namespace {

namespace fs = std::filesystem;
using test::Fault;
using test::FaultInjector;
using test::TempDir;

// Folds both outcomes into one string, so a single comparison covers success and the exact
// refusal, and a failing test prints the sentence that came back.
std::string why(const Result<void>& result) { return result.ok() ? "ok" : result.error(); }

// --- validate_batch_scopes -----------------------------------------------------------------------

std::vector<Scope> every_product() {
  // Gives the largest batch that can pass: a slug may appear once per batch, so one scope for each
  // known product is the ceiling.
  std::vector<Scope> scopes;
  for (const auto& product : engine::products) {
    scopes.push_back(Scope{.slug = std::string(product.slug), .install = true, .vendor_folder = true});
  }
  return scopes;
}

TEST(ValidateBatchScopes, CountsFromOneToTwentyTwo) {
  auto scopes = every_product();
  // 22 is both the number of products and the largest batch accepted. A product added to the list
  // stops the test here, before the size checks below lose their meaning.
  ASSERT_EQ(scopes.size(), 22u);
  EXPECT_EQ(why(validate_batch_scopes(scopes)), "ok");
  // The 23rd scope also repeats a slug, which is a scope error of its own. The size sentence is
  // expected, so the count is judged before any scope is looked at.
  scopes.push_back(Scope{.slug = "BXLM", .install = true});
  EXPECT_EQ(why(validate_batch_scopes(scopes)), "Invalid installer batch size");
  EXPECT_EQ(why(validate_batch_scopes({})), "Invalid installer batch size");
}

TEST(ValidateBatchScopes, EachScopeMustFollowTheRules) {
  struct Row {
    const char* why;
    std::vector<Scope> scopes;
    std::string expected;
  };
  const std::string refused = "Invalid installer batch scope";
  // Slugs must match exactly, case included, and are unique by themselves: the two BXLM scopes
  // differ in install and still clash. Migration needs both install and the vendor folder, and
  // require_absent needs install. The last row puts its empty slug third, so a check that stopped
  // after the first good scope would fail it.
  const std::vector<Row> table = {
      {"install into the vendor folder", {{.slug = "BXLM", .install = true, .vendor_folder = true}}, "ok"},
      {"removal at the legacy place", {{.slug = "BXLM"}}, "ok"},
      {"migration", {{.slug = "BXLM", .install = true, .vendor_folder = true, .migrate_legacy = true}}, "ok"},
      {"restore", {{.slug = "BXLM", .install = true, .require_absent = true}}, "ok"},
      {"unknown slug", {{.slug = "NOPE", .install = true}}, refused},
      {"slug in lower case", {{.slug = "bxlm", .install = true}}, refused},
      {"same slug twice, other flags", {{.slug = "BXLM", .install = true}, {.slug = "BXLM"}}, refused},
      {"migration outside the vendor folder",
       {{.slug = "BXLM", .install = true, .migrate_legacy = true}},
       refused},
      {"migration without install",
       {{.slug = "BXLM", .vendor_folder = true, .migrate_legacy = true}},
       refused},
      {"require_absent without install", {{.slug = "BXLM", .require_absent = true}}, refused},
      {"a bad scope after good ones", {{.slug = "BXLM"}, {.slug = "KRNQ"}, {.slug = ""}}, refused},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a failure, and row.why tells which
  // one failed.
  for (const auto& row : table) EXPECT_EQ(why(validate_batch_scopes(row.scopes)), row.expected) << row.why;
}

// --- validate_install_plan -----------------------------------------------------------------------

const std::string digest(64, 'a');
// Built from the bundle's name, which has a space and mixed case, and not from the slug
// OSTREVANLAB.
const std::string exe_key = "Contents/x86_64-win/Ostrevan Lab.vst3";

// A plan that passes every check. Its source is never created on disk, so validation has to judge
// the path by its text alone.
Plan install() {
  return Plan{.slug = "OSTREVANLAB",
              .source = fs::path("/tmp/x/Ostrevan Lab.vst3"),
              .files = {{exe_key, digest}, {"Contents/Resources/moduleinfo.json", digest}},
              .vendor_folder = true};
}

Plan with_source(const std::string& source) {
  Plan plan = install();
  plan.source = fs::path(source);
  return plan;
}

// The valid entries stay in place, so the executable is still found and only the added key can
// cause a refusal.
Plan with_key(const std::string& key) {
  Plan plan = install();
  plan.files.emplace(key, digest);
  return plan;
}

// Overwrites the executable's digest and leaves its key, so the refusal comes from the digest's
// form and not from a missing entry.
Plan with_digest(const std::string& value) {
  Plan plan = install();
  plan.files[exe_key] = value;
  return plan;
}

// The second product shows that the name cannot be derived from the slug by changing case:
// FENNIMORA becomes FENNImora.
TEST(ValidateInstallPlan, ExecutableKeyFollowsTheBundleName) {
  EXPECT_EQ(executable_manifest_key("OSTREVANLAB"), exe_key);
  EXPECT_EQ(executable_manifest_key("FENNIMORA"), "Contents/x86_64-win/FENNImora.vst3");
}

TEST(ValidateInstallPlan, ChecksInOrderFirstFailureAnswers) {
  struct Row {
    const char* why;
    Plan plan;
    std::string expected;
  };
  // Neither this plan nor the next has a source. Without require_absent or migrate_legacy they
  // would be ordinary removals, which the table accepts, so the flag alone brings the refusal.
  Plan restore_without_source{.slug = "BXLM", .require_absent = true};
  Plan migration_without_source{.slug = "BXLM", .vendor_folder = true, .migrate_legacy = true};
  // Keeps its source, so only the rule about the vendor folder can refuse it.
  Plan migration_outside = install();
  migration_outside.migrate_legacy = true;
  migration_outside.vendor_folder = false;
  Plan unknown = install();
  unknown.slug = "ostrevanlab";
  Plan removal_with_files{.slug = "BXLM", .source = {}, .files = {{"a", digest}}};
  Plan no_executable = install();
  // The other file stays listed, so the plan is refused for lacking the executable and not for an
  // empty manifest.
  no_executable.files.erase(exe_key);
  // Restore is checked before the product: the first rule wins.
  Plan restore_unknown{.slug = "NOPE", .require_absent = true};
  // A source that is absent differs from one that is empty: the first with files is an unexpected
  // payload, the second is not a local path. System folders are matched after . and .. are
  // resolved and by whole first part, so /tmp/../proc is refused while /procfs and /tmp/proc pass.
  // The NUL row needs its length of 28, or the string would end at /tmp/a; resolving its .. would
  // drop the part holding the NUL, yet it must still be refused.
  const std::vector<Row> table = {
      {"install", install(), "ok"},
      {"removal in the vendor folder", Plan{.slug = "BXLM", .vendor_folder = true}, "ok"},
      {"removal at the legacy place", Plan{.slug = "BXLM"}, "ok"},
      {"restore without source", restore_without_source, "Invalid restore operation"},
      {"restore of an unknown product", restore_unknown, "Invalid restore operation"},
      {"migration without source", migration_without_source, "Invalid legacy migration"},
      {"migration outside the vendor folder", migration_outside, "Invalid legacy migration"},
      {"unknown product", unknown, "Unknown system-install product"},
      {"removal with files", removal_with_files, "Unexpected uninstall payload"},
      {"relative source", with_source("tmp/Ostrevan Lab.vst3"), "Only local drive sources are allowed"},
      {"network-style source", with_source("//server/share/Ostrevan Lab.vst3"),
       "Only local drive sources are allowed"},
      {"under /proc", with_source("/proc/1/root/Ostrevan Lab.vst3"), "Only local drive sources are allowed"},
      {"under /dev", with_source("/dev/shm/Ostrevan Lab.vst3"), "Only local drive sources are allowed"},
      {"under /sys", with_source("/sys/Ostrevan Lab.vst3"), "Only local drive sources are allowed"},
      {"into /proc through ..", with_source("/tmp/../proc/Ostrevan Lab.vst3"),
       "Only local drive sources are allowed"},
      {"into /dev through .", with_source("/./dev/Ostrevan Lab.vst3"),
       "Only local drive sources are allowed"},
      {"NUL in the source", with_source(std::string("/tmp/a\0/../Ostrevan Lab.vst3", 28)),
       "Only local drive sources are allowed"},
      {"empty source", with_source(""), "Only local drive sources are allowed"},
      {"a folder named proc deeper down", with_source("/tmp/proc/Ostrevan Lab.vst3"), "ok"},
      {"a folder named procfs", with_source("/procfs/Ostrevan Lab.vst3"), "ok"},
      {"name differs in case", with_source("/tmp/x/ostrevan lab.vst3"), "Unexpected source bundle"},
      {"another product's name", with_source("/tmp/x/BXLM.vst3"), "Unexpected source bundle"},
      {"trailing slash", with_source("/tmp/x/Ostrevan Lab.vst3/"), "Unexpected source bundle"},
      {"the root", with_source("/"), "Unexpected source bundle"},
      {"executable missing", no_executable, "Missing validated VST3 executable"},
      {"key starting with /", with_key("/etc/passwd"), "Invalid bundle manifest"},
      {"key with ..", with_key("Contents/../../x"), "Invalid bundle manifest"},
      {"key with .", with_key("./Contents/x"), "Invalid bundle manifest"},
      {"two slashes in a row", with_key("Contents//x"), "Invalid bundle manifest"},
      {"empty last part", with_key("Contents/"), "Invalid bundle manifest"},
      {"empty key", with_key(""), "Invalid bundle manifest"},
      {"part ending in a dot", with_key("Contents./x"), "Invalid bundle manifest"},
      {"part ending in a space", with_key("Contents/x "), "Invalid bundle manifest"},
      {"colon", with_key("Contents/a:b"), "Invalid bundle manifest"},
      {"backslash", with_key("Contents\\x"), "Invalid bundle manifest"},
      {"dots inside a part are fine", with_key("Contents/a..b.txt"), "ok"},
      {"digest of 63 digits", with_digest(std::string(63, 'a')), "Invalid bundle manifest"},
      {"digest of 65 digits", with_digest(std::string(65, 'a')), "Invalid bundle manifest"},
      {"digest with a letter beyond f", with_digest(std::string(63, 'a') + "g"), "Invalid bundle manifest"},
      {"digest in upper case", with_digest(std::string(64, 'F')), "ok"},
  };
  for (const auto& row : table) EXPECT_EQ(why(validate_install_plan(row.plan)), row.expected) << row.why;
}

TEST(ValidateInstallPlan, TenThousandEntriesPassOneMoreIsRefused) {
  Plan plan = install();
  // The bound is the map's size and not i, because install() already brings two entries: the loop
  // adds 9,998, f0 to f9997.
  for (int i = 0; plan.files.size() < 10'000; ++i)
    plan.files.emplace("Contents/f" + std::to_string(i), digest);
  EXPECT_EQ(why(validate_install_plan(plan)), "ok");
  plan.files.emplace("Contents/one-more", digest);
  // Entry 10,001 is answered with the missing-executable sentence although that entry is still in
  // the plan; the count and the executable share one answer.
  EXPECT_EQ(why(validate_install_plan(plan)), "Missing validated VST3 executable");
}

// --- check_no_links ------------------------------------------------------------------------------

// A listening Unix socket bound at `path`; the node stays after the descriptor is closed.
void make_socket_node(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, because the copy below takes one byte more than the path's length for the
  // closing NUL.
  ASSERT_LT(path.native().size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

// A target that is yet to be made has to pass, so the missing tail of a path is no error.
TEST(CheckNoLinks, PlainFoldersAndPathsThatDoNotExistYetPass) {
  const TempDir temp;
  fs::create_directories(temp / "a/b");
  EXPECT_EQ(why(check_no_links(temp / "a/b")), "ok");
  EXPECT_EQ(why(check_no_links(temp / "a/b/not/yet/here.vst3")), "ok");
  EXPECT_EQ(why(check_no_links("/")), "ok");
}

TEST(CheckNoLinks, AMountPointIsAPlainFolder) {
  EXPECT_EQ(why(check_no_links("/proc")), "ok");
  // A missing path passes check_no_links too, so without this guard the check could succeed and
  // prove nothing about mount points.
  if (fs::exists("/dev/shm")) {
    EXPECT_EQ(why(check_no_links("/dev/shm")), "ok");
  }
}

// The user's own links: the folder holding them is the user's.
TEST(CheckNoLinks, ALinkAnywhereOnThePathIsRefused) {
  const TempDir temp;
  const test::ActingFor user;
  fs::create_directories(temp / "real/inner");
  fs::create_directory_symlink(temp / "real", temp / "link");
  // Its target is never created. A check that followed the link would find nothing there and pass
  // it as a path yet to be made.
  fs::create_symlink(temp / "nowhere", temp / "dangling");
  // Run as root, the temporary folder would be root's and closed to others, where links are
  // followed; handing it to the user is what makes the refusals below hold.
  test::give_to_the_user(temp.path());
  EXPECT_EQ(why(check_no_links(temp / "link")), "Linked installer paths are not allowed");
  EXPECT_EQ(why(check_no_links(temp / "link/inner")), "Linked installer paths are not allowed");
  EXPECT_EQ(why(check_no_links(temp / "link/inner/missing")), "Linked installer paths are not allowed");
  // With a trailing slash even lstat follows the link and reports a folder, so the link has to be
  // examined under its bare name.
  EXPECT_EQ(why(check_no_links(temp / "link/")), "Linked installer paths are not allowed");
  EXPECT_EQ(why(check_no_links(temp / "real/../link/inner")), "Linked installer paths are not allowed");
  EXPECT_EQ(why(check_no_links(temp / "dangling")), "Linked installer paths are not allowed");
}

TEST(CheckNoLinks, FifosSocketsAndDevicesAreRefused) {
  const TempDir temp;
  ASSERT_EQ(::mkfifo((temp / "fifo").c_str(), 0600), 0);
  make_socket_node(temp / "sock");
  EXPECT_EQ(why(check_no_links(temp / "fifo")), "Reparse points are not allowed in system installs");
  EXPECT_EQ(why(check_no_links(temp / "sock")), "Reparse points are not allowed in system installs");
  EXPECT_EQ(why(check_no_links("/dev/null")), "Reparse points are not allowed in system installs");
  // Below a special file nothing exists, so the walk reaches it as an ancestor.
  EXPECT_EQ(why(check_no_links(temp / "fifo/x")), "Reparse points are not allowed in system installs");
}

TEST(CheckNoLinks, AnUnreadableEntryGivesItsErrorText) {
  const TempDir temp;
  fs::create_directories(temp / "a/b");
  FaultInjector faults;
  // The pattern matches the folder a but not a/b below it, so the error arises at an ancestor. It
  // must be reported and not taken for a part that does not exist.
  faults.inject(Fault::on(os::FileOp::status).at("*/a").with(EIO));
  EXPECT_EQ(why(check_no_links(temp / "a/b/c")), os::io_error_text(EIO));
  // Pins the wording itself; the comparison above would still hold if io_error_text changed.
  EXPECT_EQ(why(check_no_links(temp / "a/b/c")), "Input/output error (os error 5)");
}

}  // namespace
}  // namespace hub::elevated
