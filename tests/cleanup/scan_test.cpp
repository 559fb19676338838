/*
 * Checks how the cleanup scan finds plugin copies, tells their product and version, fingerprints
 * them and reports trouble. The smaller functions are tested with tables of cases, while ScanTest
 * builds bundles in a test machine's folders, runs a whole scan and compares its entries and
 * warnings. Trouble with one copy is expected in that copy's entry, trouble with a folder in the
 * scan's warnings. Other tests follow the file descriptors: a budget is taken from the open file
 * limit, scan_share divides it among threads, and a scan of deep trees measures what is really
 * open. Tests that lower the process's limit put it back before they check their results.
 */
#include "cleanup/scan.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cleanup/cleanup_env.h"
#include "platform/crypto/sha256.h"
#include "platform/os/system.h"
#include "support/deep_trees.h"
#include "support/fault_injector.h"

namespace hub::cleanup {
namespace {

namespace fs = std::filesystem;
using test::Fault;
using test::FaultInjector;
using test::granvek_names;

// Keeps an absent text apart from an empty one: the first gives null, the second a pair of quotes.
// A present text that reads null comes out quoted, so it cannot be mistaken for an absent one.
std::string show(const std::optional<std::string>& text) { return text ? "\"" + *text + "\"" : "null"; }

TEST(ProductByBundleName, ExactCaseFoldedAndHistoricalNames) {
  struct Case {
    std::string stem;
    std::optional<ProductMatch> match;
  };
  // The flag is false only for the product's exact bundle name, which need not look like its slug:
  // "Ostrevan Lab" is exact for OSTREVANLAB, so "OstrevanLab" is flagged, and FENNImora is exact
  // where fennimora is not. The stem is compared whole, so a trailing space or a kept extension
  // gives no match.
  const std::vector<Case> cases{
      {"GRANVEK", ProductMatch{"GRANVEK", false}},
      {"Granvek", ProductMatch{"GRANVEK", true}},
      {"granvek", ProductMatch{"GRANVEK", true}},
      {"Ostrevan Lab", ProductMatch{"OSTREVANLAB", false}},
      {"OstrevanLab", ProductMatch{"OSTREVANLAB", true}},
      {"VOSK LAB", ProductMatch{"OSTREVANLAB", true}},
      {"QMX7ZA Native Preview", ProductMatch{"QMX7ZA", true}},
      {"fennimora", ProductMatch{"FENNIMORA", true}},
      {"FENNImora", ProductMatch{"FENNIMORA", false}},
      {"GRANVEK ", std::nullopt},
      {"GRANVEK.vst3", std::nullopt},
      {"Other", std::nullopt},
      {"", std::nullopt},
      {"GRANVE\xC3\x8B", std::nullopt},  // a non-ASCII letter is not folded
  };
  for (const Case& c : cases) EXPECT_EQ(product_by_bundle_name(c.stem), c.match) << c.stem;
}

TEST(BundleVersion, PlistFirstThenModuleInformation) {
  const std::string key = "<key>CFBundleShortVersionString</key>";
  // A file whose text is absent is not written at all, which differs from one written with an
  // empty value.
  struct Case {
    std::string name;
    std::optional<std::string> plist;
    std::optional<std::string> moduleinfo;
    std::optional<std::string> version;
  };
  // A value found in the plist wins even when empty, and is not trimmed. Otherwise moduleinfo.json
  // is used: as strict JSON if it parses, else line by line, where the first line beginning with
  // "Version" decides even if its value is no text. The value then ends at the next colon: in
  // "Version": "1:2" the piece between the first two colons is a space, a quote and 1, which gives
  // 1.
  const std::vector<Case> cases{
      {"plist", key + "\n<string>1.4.2</string>", R"({"Version":"9"})", "1.4.2"},
      {"empty plist value", key + "<string></string>", R"({"Version":"9"})", ""},
      {"untrimmed", key + "<string> 1.0 </string>", std::nullopt, " 1.0 "},
      {"no closing tag", key + "<string>1.5", std::nullopt, "1.5"},
      {"key without string", key + "<integer>1</integer>", R"({"Version":"3.0"})", "3.0"},
      {"no key", "<key>CFBundleVersion</key><string>7</string>", "{\n  \"Version\": \"2.0.1\",\n}", "2.0.1"},
      {"strict", std::nullopt, R"({"Version":"1.0"})", "1.0"},
      {"strict non-text", std::nullopt, R"({"Version":2})", std::nullopt},
      {"first line decides", std::nullopt, "{\n  \"Version\": 2,\n  \"Version\": \"1.0\",\n}", std::nullopt},
      {"CRLF", std::nullopt, "{\r\n  \"Version\": \"3.1\r\n,}", "3.1"},
      {"colon inside", std::nullopt, "{\n \"Version\": \"1:2\",\n}", "1"},
      {"no colon", std::nullopt, "{\n \"Version\" \"1\",\n}", std::nullopt},
      {"Unicode white space", std::nullopt, "\xC2\xA0\xE3\x80\x80\"Version\":\xE2\x80\x83\"4.2\"\n,", "4.2"},
      {"not at the line start", std::nullopt, "{ \"Version\": \"1\", }", std::nullopt},
      {"nothing", std::nullopt, std::nullopt, std::nullopt},
      {"not UTF-8", key + "<string>\xFF</string>", R"({"Version":"5"})", "5"},
  };
  const test::TempDir dir;
  for (const Case& c : cases) {
    // Each case has a bundle of its own, so a file written for one case cannot answer for another.
    const fs::path bundle = dir / c.name / "B.vst3";
    fs::create_directories(bundle / "Contents" / "Resources");
    if (c.plist) dir.write(fs::path(c.name) / "B.vst3/Contents/Info.plist", *c.plist);
    if (c.moduleinfo)
      dir.write(fs::path(c.name) / "B.vst3/Contents/Resources/moduleinfo.json", *c.moduleinfo);
    EXPECT_EQ(show(read_bundle_version(bundle)), show(c.version)) << c.name;
  }
}

TEST(BundleVersion, OnlySmallRegularFilesAreRead) {
  const test::TempDir dir;
  const fs::path bundle = dir / "B.vst3";
  fs::create_directories(bundle / "Contents" / "Resources");
  // Version 2 here marks a plist that was passed over: each expectation of 2 below means that
  // Info.plist was not used, while 1 or 1.1 would come from it.
  dir.write("B.vst3/Contents/Resources/moduleinfo.json", R"({"Version":"2"})");
  // A FIFO would block a plain read for ever; a large file is not read.
  ASSERT_EQ(std::system(("mkfifo '" + (bundle / "Contents" / "Info.plist").string() + "'").c_str()), 0);
  EXPECT_EQ(show(read_bundle_version(bundle)), show("2"));
  fs::remove(bundle / "Contents" / "Info.plist");
  // The key stands at the very start, before 2 MiB of spaces, so reading only the first part would
  // give 1. The expected 2 shows that a file over the size limit is left out whole.
  dir.write("B.vst3/Contents/Info.plist",
            "<key>CFBundleShortVersionString</key><string>1</string>" + std::string(2 * 1024 * 1024, ' '));
  EXPECT_EQ(show(read_bundle_version(bundle)), show("2"));
  // A link to a regular file is followed.
  fs::remove(bundle / "Contents" / "Info.plist");
  dir.write("real.plist", "<key>CFBundleShortVersionString</key><string>1.1</string>");
  fs::create_symlink(dir / "real.plist", bundle / "Contents" / "Info.plist");
  EXPECT_EQ(show(read_bundle_version(bundle)), show("1.1"));
}

class ScanTest : public ::testing::Test {
 public:
  // Tests write straight into the per-user folder, so it is made here. The custom folder is left
  // to the tests that need it, since a missing one is a case of its own.
  ScanTest() { fs::create_directories(machine.user_folder()); }
  // Keeps the scan's order, so comparing the result with a list checks the sorting as well.
  std::vector<std::string> paths(const ScanResult& scan) const {
    std::vector<std::string> out;
    for (const auto& entry : scan.entries) out.push_back(entry.path);
    return out;
  }
  test::Machine machine;
};

// Three of the names differ only in case, so this test needs a file system that tells case apart.
TEST_F(ScanTest, NamesDecideWhatIsListed) {
  const fs::path user = machine.user_folder();
  for (const std::string name :
       {"Granvek.vst3", "GRANVEK.vst3", "granvek.vst3", "Ostrevan Lab.vst3", "OstrevanLab.vst3",
        "Granvek.vst3.bak", ".vst3", "Other.vst3", "GRANVEK\xFF.vst3"})
    test::write_bundle(user / name);
  // A plain file under a product's name is listed like a bundle: it gets a fingerprint but no
  // version.
  std::ofstream(user / "Quilmo.vst3") << "MZ";
  const ScanResult scan = test::scan_machine(machine);
  EXPECT_TRUE(scan.warnings.empty());
  const std::string folder = user.string() + "/";
  // Within one slug the paths sort by byte, so capitals come before small letters and the space in
  // "Ostrevan Lab" before the L of "OstrevanLab". This is an ASSERT because the loop below indexes
  // the entries by these positions.
  ASSERT_EQ(paths(scan), (std::vector<std::string>{folder + "GRANVEK.vst3", folder + "Granvek.vst3",
                                                   folder + "granvek.vst3", folder + "Ostrevan Lab.vst3",
                                                   folder + "OstrevanLab.vst3", folder + "Quilmo.vst3"}));
  // In step with the sorted paths above. "Ostrevan Lab" is the exact name and "OstrevanLab" is
  // not, hence false and then true.
  const std::vector<bool> legacy{false, true, true, false, true, false};
  for (std::size_t i = 0; i < legacy.size(); ++i) {
    const CleanupEntry& entry = scan.entries[i];
    EXPECT_EQ(entry.legacy_name, legacy[i]) << entry.path;
    // The id depends on the path alone, so it stays the same when the copy's contents change.
    EXPECT_EQ(entry.id, crypto::sha256_hex(entry.path));
    EXPECT_EQ(entry.format, "vst3");
    EXPECT_TRUE(entry.fingerprint.has_value()) << entry.path;
    EXPECT_FALSE(entry.problem.has_value());
  }
  EXPECT_EQ(show(scan.entries[0].version), show("1.0.1"));
  EXPECT_EQ(scan.entries[5].version, std::nullopt);
  EXPECT_EQ(scan.entries[5].fingerprint, bundle_fingerprint(user / "Quilmo.vst3").value());
  // The text is compared whole, which fixes the order of the keys and requires an absent version
  // or problem to be written as null, not left out.
  EXPECT_EQ(to_json(scan.entries[5]).dump(),
            R"({"id":")" + scan.entries[5].id + R"(","slug":"QUILMO","format":"vst3","path":")" + folder +
                R"(Quilmo.vst3","version":null,"fingerprint":")" + *scan.entries[5].fingerprint +
                R"(","problem":null,"legacy_name":false})");
}

TEST_F(ScanTest, EachCopyIsListedOnceAndALinkNeverHidesIt) {
  // The custom folder is a link to the per-user folder: one folder, each copy once.
  fs::create_directories(machine.custom_folder().parent_path());
  fs::create_directory_symlink(machine.user_folder(), machine.custom_folder());
  machine.select_custom_folder();
  test::write_bundle(machine.user_folder() / "GRANVEK.vst3");
  const auto folders = approved_cleanup_folders(machine.app());
  // Of the two names for one folder, the custom one stays in the approved list, so the copy below
  // is listed under the link's path.
  EXPECT_EQ(std::count_if(folders.begin(), folders.end(),
                          [&](const auto& f) { return f.path == machine.user_folder(); }),
            0);
  ScanResult scan = test::scan_machine(machine);
  EXPECT_EQ(paths(scan), std::vector<std::string>{(machine.custom_folder() / "GRANVEK.vst3").string()});

  // A link in an earlier folder to the copy in a later one: the real copy is listed.
  fs::remove(machine.custom_folder());
  fs::create_directories(machine.custom_folder());
  // Both paths now lead to the same copy. Keeping whichever is met first would list the link in
  // the custom folder and lose the real path.
  fs::create_directory_symlink(machine.user_folder() / "GRANVEK.vst3",
                               machine.custom_folder() / "GRANVEK.vst3");
  scan = test::scan_machine(machine);
  EXPECT_EQ(paths(scan), std::vector<std::string>{(machine.user_folder() / "GRANVEK.vst3").string()});
  ASSERT_TRUE(scan.entries[0].fingerprint.has_value());

  // A link to nowhere is listed with its problem.
  fs::create_directory_symlink(machine.root() / "gone", machine.custom_folder() / "KAVLUN.vst3");
  scan = test::scan_machine(machine);
  // Two entries, not three: the link to the GRANVEK copy is still in place and still not listed.
  // KAVLUN sorts after GRANVEK, so the dangling link is entry 1.
  ASSERT_EQ(scan.entries.size(), 2u);
  EXPECT_EQ(scan.entries[1].problem, std::string(symbolic_link_sentence));
  EXPECT_EQ(scan.entries[1].fingerprint, std::nullopt);
}

TEST_F(ScanTest, CopiesThatDifferOnlyInAnInvalidByteOfANameHaveAProblemAndNoFingerprint) {
  fs::create_directories(machine.custom_folder());
  machine.select_custom_folder();
  // Neither 0xFF nor 0xFE can occur in UTF-8. If both were replaced by the same character, the two
  // different trees would hash alike and pass for equal copies, so no fingerprint is given.
  for (const auto& [folder, name] :
       {std::pair{machine.user_folder(), "a\xFF"}, {machine.custom_folder(), "a\xFE"}}) {
    test::write_bundle(folder / "GRANVEK.vst3");
    std::ofstream(folder / "GRANVEK.vst3" / name) << "same";
  }
  const ScanResult scan = test::scan_machine(machine);
  ASSERT_EQ(scan.entries.size(), 2u);
  for (const CleanupEntry& entry : scan.entries) {
    EXPECT_EQ(entry.fingerprint, std::nullopt) << entry.path;
    EXPECT_EQ(entry.problem, std::string(non_utf8_name_sentence)) << entry.path;
  }
}

TEST_F(ScanTest, FolderFailuresBecomeWarnings) {
  // A missing folder is silent; a file where the custom folder should be is one warning.
  std::ofstream(machine.root() / "plugins") << "not a folder";
  machine.select_custom_folder();
  ScanResult scan = test::scan_machine(machine);
  EXPECT_EQ(scan.warnings, std::vector<std::string>{"Could not inspect " + machine.custom_folder().string() +
                                                    ": Not a directory (os error 20)"});
  // The custom folder stays selected but is now missing, which is silent, so the scans below show
  // only the warnings of the injected faults.
  fs::remove(machine.root() / "plugins");

  for (const std::string name : {"GRANVEK.vst3", "KAVLUN.vst3", "QUILMO.vst3", "BXLM.vst3"})
    test::write_bundle(machine.user_folder() / name);
  {
    FaultInjector faults;
    // The listing fails before its first entry, so the warning names the folder and nothing is
    // listed.
    faults.inject(Fault::on(os::FileOp::list_directory).at(machine.user_folder().string()).with(EACCES));
    scan = test::scan_machine(machine);
    EXPECT_EQ(scan.warnings, std::vector<std::string>{"Could not inspect " + machine.user_folder().string() +
                                                      ": Permission denied (os error 13)"});
    EXPECT_TRUE(scan.entries.empty());
  }
  {
    FaultInjector faults;
    // The listing breaks off after two of the four copies. Those two are kept, and the warning is
    // the system's text without the folder's path. Which two come first is up to the file system,
    // so only their number is checked.
    faults.inject(
        Fault::on(os::FileOp::list_directory).at(machine.user_folder().string()).after_entries(2).with(EIO));
    scan = test::scan_machine(machine);
    EXPECT_EQ(scan.warnings, std::vector<std::string>{"Input/output error (os error 5)"});
    EXPECT_EQ(scan.entries.size(), 2u);
  }
}

TEST_F(ScanTest, EntriesSortBySlugThenPathWithStableIds) {
  // The custom folder is scanned before the per-user one, but zz sorts after it, so the two
  // GRANVEK copies must come out in the opposite order to the scan's.
  machine.select_folder(machine.root() / "zz");
  test::write_bundle(machine.root() / "zz" / "GRANVEK.vst3");
  test::write_bundle(machine.root() / "zz" / "BXLM.vst3");
  test::write_bundle(machine.user_folder() / "GRANVEK.vst3");
  test::write_bundle(machine.user_folder() / "KAVLUN.vst3");
  const ScanResult first = test::scan_machine(machine);
  EXPECT_EQ(paths(first), (std::vector<std::string>{(machine.root() / "zz" / "BXLM.vst3").string(),
                                                    (machine.user_folder() / "GRANVEK.vst3").string(),
                                                    (machine.root() / "zz" / "GRANVEK.vst3").string(),
                                                    (machine.user_folder() / "KAVLUN.vst3").string()}));
  // Whole entries are compared, so neither the ids nor the order may depend on which thread
  // finishes first.
  EXPECT_EQ(test::scan_machine(machine).entries, first.entries);
  // Equal trees fingerprint equally wherever they lie.
  EXPECT_EQ(first.entries[1].fingerprint, first.entries[2].fingerprint);
}

// A copy holding a comb `levels` deep: a folder "d" and a file "z" at each level, so that each walk
// comes back to every level.
void write_comb(const fs::path& bundle, int levels) {
  fs::path at = bundle;
  fs::create_directories(at);
  for (int i = 0; i < levels; ++i) {
    at /= "d";
    fs::create_directory(at);
    // The file holds its level's number, so levels differ within a comb while combs of equal depth
    // are the same tree. The test of deep copies relies on this when it expects equal
    // fingerprints.
    std::ofstream(at / "z") << i;
  }
}

// The descriptors open in this process; 0 when even the count's own cannot be opened.
std::size_t open_descriptors() {
  // The error_code forms are used because this runs inside an injected action during a scan:
  // running out of descriptors ends the count instead of throwing into the walk.
  std::error_code error;
  std::size_t count = 0;
  for (fs::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error))
    ++count;
  return count;
}

TEST(ScanShare, AScansThreadsTogetherStayWithinItsDescriptorsWhateverTheCoreCount) {
  for (const std::size_t cores : {1u, 2u, 16u, 64u, 1'024u}) {
    for (const std::size_t copies : {0u, 1u, 20u, 10'000u}) {
      const ScanShare share = scan_share(cores, copies);
      SCOPED_TRACE(std::to_string(cores) + " cores, " + std::to_string(copies) + " copies");
      EXPECT_GE(share.threads, 1u);
      // There are no more threads than cores or copies, yet one remains even for 0 copies: 16
      // cores with 1 copy allow 1 thread, and so do 16 cores with none.
      EXPECT_LE(share.threads, std::max<std::size_t>(1, std::min(cores, copies)));
      EXPECT_GE(share.walk_folders, min_walk_folders);
      // Each thread is charged for the folders its walk may hold open and for two descriptors
      // more.
      EXPECT_LE(share.threads * (share.walk_folders + 2), scan_open_files);
    }
  }
  // A single thread would satisfy all the bounds above, so this line makes sure that an ordinary
  // scan does run in parallel.
  EXPECT_GT(scan_share(16, 20).threads, 1u);
}

// Whatever few descriptors a scan has, it runs on fewer threads rather than pass them: each thread's walk
// keeps at least the checkpoints' folders open while the descriptors allow one such thread, and 2 at least.
TEST(ScanShare, FewDescriptorsMeanFewerThreadsNeverMoreDescriptors) {
  for (const std::size_t descriptors : {0u, 3u, 4u, 10u, 17u, 18u, 35u, 36u, 54u, 100u, 256u}) {
    for (const std::size_t cores : {1u, 16u, 64u}) {
      const ScanShare share = scan_share(cores, 16, descriptors);
      SCOPED_TRACE(std::to_string(descriptors) + " descriptors, " + std::to_string(cores) + " cores");
      EXPECT_GE(share.threads, 1u);
      EXPECT_GE(share.walk_folders, 2u);
      // The least a scan can do with is one thread and a walk of 2 folders, which costs 1 * (2 +
      // 2) = 4. Budgets of 0 and 3 are therefore exceeded, but by no more than that.
      EXPECT_LE(share.threads * (share.walk_folders + 2), std::max<std::size_t>(descriptors, 4));
      if (descriptors >= min_walk_folders + 2) EXPECT_GE(share.walk_folders, min_walk_folders);
    }
  }
  // Three threads have 18 of the 54 descriptors each, at most 16 folders and the 2 others; a
  // fourth would leave only 13 for each.
  EXPECT_EQ(scan_share(16, 16, 54).threads, 3u);
  EXPECT_EQ(scan_share(16, 16, 17).threads, 1u);
}

// A scan takes half of what the soft limit of open files leaves, and scan_open_files at most.
TEST(ScanShare, TheBudgetIsHalfOfWhatTheOpenFileLimitLeaves) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The limit is set relative to what is open already, so left is the number of descriptors still
  // free. Half of 60 is 30, half of 511 rounds down to 255, and scan_open_files caps the larger
  // ones.
  const auto open = os::open_descriptor_count();
  ASSERT_TRUE(open.ok());
  for (const rlim_t left : {0u, 1u, 60u, 511u, 512u, 2'000u}) {
    // The soft limit cannot be raised above the hard one, so steps that do not fit on this machine
    // are skipped.
    if (open.value + left > saved.rlim_max) continue;
    rlimit lowered = saved;
    lowered.rlim_cur = open.value + left;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    // With 0 left, no new file can be opened in the whole process, so the budget is only stored
    // here and is checked after the limit is back.
    const std::size_t budget = scan_descriptor_budget();
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(budget, std::min<std::size_t>(left / 2, scan_open_files)) << left << " left";
  }
}

// 20 deep copies of one product at the common soft limit of 1,024 open files: every walk of the scan
// runs at once on a machine of many cores, and together they hold no more than the scan's budget.
TEST_F(ScanTest, DeepCopiesAreAllFingerprintedWithinTheScansDescriptors) {
  // If all 20 walks kept every level open, they would need about 4,000 descriptors, far beyond the
  // limit of 1,024 set below.
  constexpr int levels = 200;
  const std::vector<std::string> names = granvek_names(20);
  for (const std::string& name : names) write_comb(machine.user_folder() / name, levels);
  std::atomic<std::size_t> most{0};
  FaultInjector faults;
  // Counted before each listing, on whichever thread lists.
  faults.inject(Fault::on(os::FileOp::list_folder).running([&most] {
    const std::size_t now = open_descriptors();
    std::size_t seen = most.load();
    // Raises the maximum without a lock. A failed exchange loads the current value into seen, so
    // the loop ends as soon as another thread has stored a count at least as high.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
  }));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  // Lowered to 1,024 even where more is allowed, and to the hard limit where that is smaller,
  // since setrlimit would refuse a higher value.
  lowered.rlim_cur = std::min<rlim_t>(1'024, saved.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  // Descriptors that the test process holds anyway are counted before the scan and subtracted at
  // the end.
  const std::size_t before = open_descriptors();
  const ScanResult scan = test::scan_machine(machine);
  ::setrlimit(RLIMIT_NOFILE, &saved);

  ASSERT_EQ(scan.entries.size(), names.size());
  for (const CleanupEntry& entry : scan.entries) {
    EXPECT_EQ(show(entry.problem), "null") << entry.path;
    // The copies are identical, so a walk that lost a level without reporting a problem would
    // stand out by its fingerprint.
    EXPECT_EQ(entry.fingerprint, scan.entries.front().fingerprint) << entry.path;
  }
  // The count itself holds one descriptor while it lists /proc/self/fd.
  EXPECT_LE(most.load() - before, scan_open_files + 1);
}

// A throw while a copy is read, on the scan's own thread or any helper: the copy is listed with the
// exception's text as its problem, and the scan goes on with the others.
TEST_F(ScanTest, AThrowWhileACopyIsReadBecomesItsProblemOnEveryThread) {
  const std::vector<std::string> names = granvek_names(12);
  for (const std::string& name : names) test::write_bundle(machine.user_folder() / name);
  // The pattern below does not match this copy, so it shows that the scan still finishes the
  // others.
  test::write_bundle(machine.user_folder() / "KAVLUN.vst3");
  FaultInjector faults;
  // Every GRANVEK copy's own listing: the root of its walk, known by its path.
  faults.inject(Fault::on(os::FileOp::list_folder).at("*/[Gg][Rr]*.vst3").running([] {
    // An exception that leaves a std::thread's function ends the process, so it has to be caught
    // on the thread where the copy is read.
    throw std::runtime_error("the disk went away");
  }));
  const ScanResult scan = test::scan_machine(machine);
  ASSERT_EQ(scan.entries.size(), names.size() + 1);
  for (const CleanupEntry& entry : scan.entries) {
    if (entry.slug == "KAVLUN") {
      EXPECT_TRUE(entry.fingerprint.has_value()) << show(entry.problem);
      continue;
    }
    EXPECT_EQ(show(entry.problem), show("the disk went away")) << entry.path;
    EXPECT_FALSE(entry.fingerprint.has_value()) << entry.path;
    // The version does not come from the walk that throws, so it is still reported beside the
    // problem.
    EXPECT_EQ(show(entry.version), show("1.0.1")) << entry.path;
  }
}

}  // namespace
}  // namespace hub::cleanup
