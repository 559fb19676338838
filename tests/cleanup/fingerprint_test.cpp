#include "cleanup/fingerprint.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/crypto/sha256.h"
#include "platform/os/file_ops.h"
#include "platform/os/io_error.h"
#include "support/allocation_watch.h"
#include "support/deep_trees.h"
#include "support/fault_injector.h"
#include "support/temp_dir.h"

namespace hub::cleanup {
namespace {

namespace fs = std::filesystem;
using test::Fault;
using test::FaultInjector;
using test::TempDir;

std::string why(const Result<std::string>& result) { return result.ok() ? "ok" : result.error(); }

std::string u64_le(std::uint64_t value) {
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i)
    bytes[static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes;
}

// The stream records written out by hand, to pin the format to the byte.
std::string folder_record(const std::string& relative) {
  return u64_le(relative.size()) + relative + "directory";
}
std::string file_record(const std::string& relative, const std::string& content) {
  return u64_le(relative.size()) + relative + "file" + u64_le(content.size()) + content;
}

// A bundle with nested folders, an empty folder and a few files.
fs::path make_bundle(const TempDir& temp, const std::string& where) {
  temp.write(where + "/Contents/x86_64-win/X.vst3", "MZ\x90 executable");
  temp.write(where + "/Contents/Resources/info.json", "{}");
  temp.write(where + "/desktop.ini", "");
  fs::create_directories(temp / where / "Contents/empty");
  return temp / where;
}

TEST(BundleFingerprint, MatchesTheWrittenOutStream) {
  const TempDir temp;
  temp.write("one/a.txt", "abc");
  const std::string stream = folder_record("") + file_record("a.txt", "abc");
  ASSERT_EQ(stream.size(), 45u);
  EXPECT_EQ(*bundle_fingerprint(temp / "one"), crypto::sha256_hex(stream));

  // A single-file bundle.
  temp.write("Single.vst3", "0123456789");
  EXPECT_EQ(*bundle_fingerprint(temp / "Single.vst3"), crypto::sha256_hex(file_record("", "0123456789")));

  // An empty folder.
  fs::create_directory(temp / "empty.vst3");
  EXPECT_EQ(*bundle_fingerprint(temp / "empty.vst3"), crypto::sha256_hex(u64_le(0) + "directory"));
}

TEST(BundleFingerprint, WalksDepthFirstInByteOrderJoiningWithBackslashes) {
  const TempDir temp;
  for (const char* name : {"ab", "a.b", "a-b", "a", "B"}) temp.write(std::string("t/") + name, name);
  temp.write("t/a-b.d/inner", "i");  // a folder sorts among its siblings; its children come before the next
  const std::string stream = folder_record("") + file_record("B", "B") + file_record("a", "a") +
                             file_record("a-b", "a-b") + folder_record("a-b.d") +
                             file_record("a-b.d\\inner", "i") + file_record("a.b", "a.b") +
                             file_record("ab", "ab");
  EXPECT_EQ(*bundle_fingerprint(temp / "t"), crypto::sha256_hex(stream));
}

TEST(BundleFingerprint, NamesWithoutATextOfTheirOwnInTheStreamAreRefused) {
  const TempDir temp;
  // Joined with backslashes, a folder "a" holding "b" and a file "a\b" would write the same stream;
  // repaired to U+FFFD, "a\xFF" and "a\xFE" would.
  temp.write("folders/a/b", "same");
  const std::string folders_stream = folder_record("") + folder_record("a") + file_record("a\\b", "same");
  EXPECT_EQ(*bundle_fingerprint(temp / "folders"), crypto::sha256_hex(folders_stream));
  temp.write("accented/caf\xC3\xA9", "same");  // valid UTF-8 is written as it is
  EXPECT_EQ(*bundle_fingerprint(temp / "accented"),
            crypto::sha256_hex(folder_record("") + file_record("caf\xC3\xA9", "same")));

  const std::string backslash = "Contains a file name with a backslash; review manually.";
  const std::string not_utf8 = "Contains a file name that is not valid UTF-8; review manually.";
  struct Row {
    const char* why;
    std::string file;    // written with the same content in each bundle
    std::string folder;  // a folder on the way to it, also walked on its own as a node; empty: none
    std::string sentence;
  };
  const Row rows[] = {
      {"a file name holding a backslash", "flat/a\\b", "", backslash},
      {"a folder's name deeper down", "deep/x/y\\z/f", "deep/x/y\\z", backslash},
      {"a file name with the byte FF", "ff/a\xFF", "", not_utf8},
      {"the same name with the byte FE", "fe/a\xFE", "", not_utf8},
      {"a folder's name with a lone continuation byte", "lone/x/\x80y/f", "lone/x/\x80y", not_utf8},
      {"an encoded surrogate", "surrogate/\xED\xA0\x80", "", not_utf8},
      {"an overlong form", "overlong/\xC0\xAF", "", not_utf8},
      {"a sequence cut short", "short/a\xE2\x82", "", not_utf8},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    temp.write(row.file, "same");
    const std::string bundle = row.file.substr(0, row.file.find('/'));
    EXPECT_EQ(why(bundle_fingerprint(temp / bundle)), row.sentence);
    if (row.folder.empty()) continue;
    FingerprintWalk walk;
    const auto node = fingerprint_tree_node(temp / bundle, temp / row.folder, walk);
    ASSERT_FALSE(node.ok());
    EXPECT_EQ(node.error(), row.sentence);
    EXPECT_EQ(walk.nodes, 0u);
  }

  // The bundle's own name is not part of the stream.
  for (const char* own : {"own\\name.vst3", "own\xFF.vst3"}) {
    temp.write(std::string(own) + "/f", "f");
    EXPECT_EQ(*bundle_fingerprint(temp / own), crypto::sha256_hex(folder_record("") + file_record("f", "f")));
  }
}

TEST(BundleFingerprint, StableAcrossNamesAndLocations) {
  const TempDir temp;
  const auto first = bundle_fingerprint(make_bundle(temp, "a/X.vst3"));
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(*bundle_fingerprint(make_bundle(temp, "quarantine/1234/bundle.disabled")), *first);
  // Times and permission bits are not part of the tree's content.
  const fs::path touched = make_bundle(temp, "c/X.vst3");
  fs::last_write_time(touched / "desktop.ini", fs::file_time_type::clock::now() - std::chrono::hours(48));
  fs::permissions(touched / "Contents/Resources/info.json", fs::perms::owner_read);
  fs::permissions(touched / "Contents/empty", fs::perms::owner_all | fs::perms::group_read);
  EXPECT_EQ(*bundle_fingerprint(touched), *first);
  // fingerprint_tree_node on the root is the same walk.
  FingerprintWalk walk;
  ASSERT_TRUE(fingerprint_tree_node(touched, touched, walk).ok());
  EXPECT_EQ(walk.sha.finish_hex(), *first);
  EXPECT_EQ(walk.nodes, 8u);
  EXPECT_EQ(walk.bytes, 14u + 2u);
}

TEST(BundleFingerprint, ChangesWithEveryChangeInside) {
  const TempDir temp;
  const std::string base = *bundle_fingerprint(make_bundle(temp, "base/X.vst3"));
  struct Row {
    const char* why;
    std::function<void(const fs::path&)> change;
  };
  const std::vector<Row> table = {
      {"one byte", [&](const fs::path& b) { temp.write(fs::relative(b / "desktop.ini", temp.path()), "x"); }},
      {"a file added",
       [&](const fs::path& b) { temp.write(fs::relative(b / "Contents/new", temp.path()), ""); }},
      {"an empty folder added", [](const fs::path& b) { fs::create_directory(b / "Contents/empty/more"); }},
      {"an empty folder removed", [](const fs::path& b) { fs::remove(b / "Contents/empty"); }},
      {"a name", [](const fs::path& b) { fs::rename(b / "desktop.ini", b / "desktop.txt"); }},
      {"a name's case", [](const fs::path& b) { fs::rename(b / "desktop.ini", b / "Desktop.ini"); }},
      {"a file turned into a folder",
       [](const fs::path& b) {
         fs::remove(b / "desktop.ini");
         fs::create_directory(b / "desktop.ini");
       }},
      {"a file moved to another folder",
       [](const fs::path& b) { fs::rename(b / "desktop.ini", b / "Contents/desktop.ini"); }},
  };
  int index = 0;
  for (const auto& row : table) {
    const fs::path bundle = make_bundle(temp, "changed" + std::to_string(index++) + "/X.vst3");
    row.change(bundle);
    const auto changed = bundle_fingerprint(bundle);
    ASSERT_TRUE(changed.ok()) << row.why << ": " << changed.error();
    EXPECT_NE(*changed, base) << row.why;
  }
}

TEST(BundleFingerprint, NodeLimitCountsTheRoot) {
  const TempDir temp;
  temp.write("n/a", "");
  temp.write("n/b", "");
  EXPECT_EQ(why(bundle_fingerprint(temp / "n", {.max_nodes = 3})), "ok");
  fs::create_directory(temp / "n/c");
  EXPECT_EQ(why(bundle_fingerprint(temp / "n", {.max_nodes = 3})), "Too many files to inspect safely.");
}

// A folder wider than what the node limit leaves is refused as soon as its listing shows one entry more:
// the status of none of its entries is read, so its width costs neither memory nor time.
TEST(BundleFingerprint, AFolderWiderThanTheNodeLimitIsRefusedWithoutReadingItsEntries) {
  const TempDir temp;
  for (int i = 0; i < 1'000; ++i) temp.write("w/Contents/" + std::to_string(i), "");
  temp.write("w/Info", "");
  FaultInjector faults;
  EXPECT_EQ(why(bundle_fingerprint(temp / "w", {.max_nodes = 100})), "Too many files to inspect safely.");
  // The bundle's own status and those of its two entries.
  EXPECT_EQ(faults.count(os::FileOp::status), 3u);
  // Within the limit the same folder is read whole.
  EXPECT_EQ(why(bundle_fingerprint(temp / "w", {.max_nodes = 1'003})), "ok");
  EXPECT_EQ(why(bundle_fingerprint(temp / "w", {.max_nodes = 1'002})), "Too many files to inspect safely.");
}

// Every node's whole relative path enters the stream, so the path texts of one walk are bounded: at the
// limit the fingerprint is the one without it, one byte more is refused.
TEST(BundleFingerprint, PathTextsPassAtTheirLimitAndAreRefusedOneByteMore) {
  const TempDir temp;
  temp.write("p/a", "1");
  temp.write("p/cc/d", "2");
  // "", "a", "cc" and "cc\d": 7 bytes.
  const auto whole = bundle_fingerprint(temp / "p");
  ASSERT_TRUE(whole.ok());
  const auto at_limit = bundle_fingerprint(temp / "p", {.max_path_bytes = 7});
  ASSERT_TRUE(at_limit.ok()) << at_limit.error();
  EXPECT_EQ(*at_limit, *whole);
  EXPECT_EQ(why(bundle_fingerprint(temp / "p", {.max_path_bytes = 6})),
            "Contains paths too long to inspect safely; review manually.");
}

// A chain of 255-byte names 2,500 folders deep holds some 800 MB of path texts; hashing them all took
// the walk seconds. It is refused once they pass their limit, still within the node limit.
TEST(BundleFingerprint, AChainOfLongNamesIsRefusedOnceItsPathsPassTheirLimit) {
  const TempDir home;
  test::DeepTrees trees(home.path());
  trees.make("Long.vst3", 2'500, test::DeepShape::chain, std::string(255, 'n'));
  EXPECT_EQ(why(bundle_fingerprint(trees.folder() / "Long.vst3")),
            "Contains paths too long to inspect safely; review manually.");
}

TEST(BundleFingerprint, ByteLimitPassesAtTheLimitAndRefusesOneMore) {
  const TempDir temp;
  temp.write("b/a", "12345");
  temp.write("b/c/d", "67890");
  EXPECT_EQ(why(bundle_fingerprint(temp / "b", {.max_bytes = 10})), "ok");
  temp.write("b/e", "!");
  EXPECT_EQ(why(bundle_fingerprint(temp / "b", {.max_bytes = 10})), "Bundle exceeds the inspection limit.");
}

TEST(BundleFingerprint, DefaultByteLimitRefusesBeforeReading) {
  const TempDir temp;
  fs::create_directory(temp / "big");
  // Sparse: 2 GiB and one byte of size without the disk space; refused before a byte is read.
  fs::resize_file(temp.write("big/huge.bin", ""), max_fingerprint_bytes + 1);
  EXPECT_EQ(why(bundle_fingerprint(temp / "big")), "Bundle exceeds the inspection limit.");
}

TEST(BundleFingerprint, ALinkAnywhereIsRefused) {
  const TempDir temp;
  const fs::path inside = make_bundle(temp, "inside/X.vst3");
  fs::create_symlink("desktop.ini", inside / "Contents/alias");
  EXPECT_EQ(why(bundle_fingerprint(inside)), "Contains a symbolic link; review manually.");

  const fs::path dangling = make_bundle(temp, "dangling/X.vst3");
  fs::create_symlink(temp / "nowhere", dangling / "Contents/Resources/gone");
  EXPECT_EQ(why(bundle_fingerprint(dangling)), "Contains a symbolic link; review manually.");

  // The bundle path itself, even when its target would be harmless.
  const fs::path real = make_bundle(temp, "real/X.vst3");
  fs::create_directory_symlink(real, temp / "Linked.vst3");
  EXPECT_EQ(why(bundle_fingerprint(temp / "Linked.vst3")), "Contains a symbolic link; review manually.");
}

TEST(BundleFingerprint, SpecialFilesAreRefusedWithoutOpeningThem) {
  const TempDir temp;
  const fs::path bundle = make_bundle(temp, "fifo/X.vst3");
  // Opening a FIFO without a writer would block the walk for good.
  ASSERT_EQ(::mkfifo((bundle / "Contents/pipe").c_str(), 0600), 0);
  EXPECT_EQ(why(bundle_fingerprint(bundle)), "Contains a special file; review manually.");
}

TEST(BundleFingerprint, FailuresGiveTheSystemText) {
  const TempDir temp;
  EXPECT_EQ(why(bundle_fingerprint(temp / "missing.vst3")), os::io_error_text(ENOENT));
  const fs::path bundle = make_bundle(temp, "x/X.vst3");
  FaultInjector faults;
  // The fingerprint builds no full paths: the seam knows a folder below the bundle by its name.
  faults.inject(Fault::on(os::FileOp::status).at("Resources/info.json").with(EIO));
  EXPECT_EQ(why(bundle_fingerprint(bundle)), "Input/output error (os error 5)");
  faults.clear_faults();
  faults.inject(Fault::on(os::FileOp::list_folder).at("x86_64-win").with(EACCES));
  EXPECT_EQ(why(bundle_fingerprint(bundle)), "Permission denied (os error 13)");
}

TEST(BundleFingerprint, DeepTreesDoNotExhaustTheStack) {
  const TempDir temp;
  fs::path deep = temp / "deep";
  for (int i = 0; i < 500; ++i) deep /= "d";
  fs::create_directories(deep);
  const auto fingerprint = bundle_fingerprint(temp / "deep");
  ASSERT_TRUE(fingerprint.ok()) << fingerprint.error();
  EXPECT_EQ(fingerprint->size(), 64u);
}

// The soft limit of open files lowered for the guard's life (the hard one stays), as many systems set it.
class SoftFileLimit {
 public:
  explicit SoftFileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(soft, saved_.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~SoftFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  SoftFileLimit(const SoftFileLimit&) = delete;
  SoftFileLimit& operator=(const SoftFileLimit&) = delete;

 private:
  rlimit saved_{};
};

// Deeper than the open-file limit, to the byte of the stream written out by hand, in memory that grows
// with the depth: the fingerprint keeps one relative text, the current entry's, and the walk per level
// only its name and the rest of its listing (counted through operator new, support/allocation_watch.h).
TEST(BundleFingerprint, ABundleDeeperThanTheOpenFileLimitIsFingerprintedInMemoryOfItsDepth) {
  const TempDir temp;
  // As deep as a path may name (PATH_MAX), so that the fixture can be written by paths.
  constexpr int levels = 1'900;
  // Each level holds the next one and a file after it, so the walk comes back to every level.
  std::string stream = folder_record("");
  std::string relative;
  std::string at = "deep.vst3";
  fs::create_directory(temp / at);
  std::vector<std::string> files;
  for (int i = 1; i <= levels; ++i) {
    at += "/d";
    fs::create_directory(temp / at);
    relative += relative.empty() ? "d" : "\\d";
    temp.write(at + "/z", std::to_string(i));
    stream += folder_record(relative);
    files.push_back(file_record(relative + "\\z", std::to_string(i)));
  }
  for (auto file = files.rbegin(); file != files.rend(); ++file) stream += *file;

  const std::string expected = crypto::sha256_hex(stream);

  const SoftFileLimit limit(1'024);
  test::reset_peak_allocated();
  const std::size_t before = test::allocated_now();
  const auto fingerprint = bundle_fingerprint(temp / "deep.vst3");
  const std::size_t held = test::peak_allocated() - before;
  ASSERT_TRUE(fingerprint.ok()) << fingerprint.error();
  EXPECT_EQ(*fingerprint, expected);
  // Well under a kibibyte per level; a text or a path kept per level costs a hundred times that here.
  EXPECT_LE(held, levels * 1'024u);
}

}  // namespace
}  // namespace hub::cleanup
