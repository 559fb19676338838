#include "elevated/manifest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "elevated/plan_validation.h"
#include "platform/crypto/sha256.h"
#include "platform/os/file_io.h"
#include "platform/os/file_ops.h"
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

std::string why(const Result<Manifest>& result) { return result.ok() ? "ok" : result.error(); }

// What root makes of the copy `bundle` it is about to replace or remove: its refusals, judged through
// the descriptor of the folder holding it.
std::string refusals_of(const fs::path& bundle, const ManifestLimits& limits) {
  const auto refused = bundle_manifest_refusals_at(os::open_folder(bundle.parent_path()).value,
                                                   bundle.filename().string(), limits);
  return refused.ok() ? "ok" : refused.error();
}

// A small bundle: the executable, a resource in a deeper folder and an empty folder.
fs::path make_bundle(const TempDir& temp, const std::string& where = "b/BXLM.vst3") {
  temp.write(where + "/Contents/x86_64-win/BXLM.vst3", "MZ executable");
  temp.write(where + "/Contents/Resources/Snapshots/a b.png", "png");
  temp.write(where + "/desktop.ini", "");
  fs::create_directories(temp / where / "Contents/empty/deeper");
  return temp / where;
}

// make_bundle's manifest.
Manifest small_bundle_manifest() {
  return {
      {"Contents/Resources/Snapshots/a b.png", crypto::sha256_hex("png")},
      {"Contents/x86_64-win/BXLM.vst3", crypto::sha256_hex("MZ executable")},
      {"desktop.ini", crypto::sha256_hex("")},
  };
}

TEST(BundleManifest, ListsEveryFileWithSlashKeysAndLowerCaseDigests) {
  const TempDir temp;
  const fs::path bundle = make_bundle(temp);
  const auto manifest = bundle_manifest(bundle);
  ASSERT_TRUE(manifest.ok()) << manifest.error();
  EXPECT_EQ(*manifest, small_bundle_manifest());
}

// The digests the extraction took are the manifest's, and those files are not read: the manifest says
// what was written, so a copy of a file changed since then no longer matches it. The rest are read, and
// the refusals still hold.
TEST(BundleManifest, KnownDigestsAreTakenWithoutReadingTheirFiles) {
  const TempDir temp;
  const fs::path bundle = make_bundle(temp);
  temp.write("b/BXLM.vst3/Contents/x86_64-win/BXLM.vst3", "changed after the extraction");
  const Manifest known = {{"Contents/x86_64-win/BXLM.vst3", crypto::sha256_hex("MZ executable")},
                          {"not/in/the/bundle", crypto::sha256_hex("x")}};
  const auto manifest = bundle_manifest(bundle, {}, known);
  ASSERT_TRUE(manifest.ok()) << manifest.error();
  EXPECT_EQ(*manifest, small_bundle_manifest());
  fs::create_symlink("/etc/passwd", bundle / "Contents/Resources/passwd");
  EXPECT_EQ(why(bundle_manifest(bundle, {}, known)), "Linked installer paths are not allowed");
}

TEST(BundleManifest, EmptyFoldersDoNotCount) {
  const TempDir temp;
  fs::create_directories(temp / "empty.vst3/a/b");
  EXPECT_TRUE(bundle_manifest(temp / "empty.vst3")->empty());
  const fs::path one = make_bundle(temp, "one/BXLM.vst3");
  const fs::path two = make_bundle(temp, "two/BXLM.vst3");
  fs::create_directories(two / "Extra/Empty");
  EXPECT_EQ(*bundle_manifest(one), *bundle_manifest(two));
}

TEST(BundleManifest, LinksAnywhereAreRefused) {
  const TempDir temp;
  const fs::path bundle = make_bundle(temp);
  fs::create_symlink("/etc/passwd", bundle / "Contents/Resources/passwd");
  EXPECT_EQ(why(bundle_manifest(bundle)), "Linked installer paths are not allowed");

  // The bundle reached through a folder the user linked.
  const test::ActingFor user;
  const fs::path other = make_bundle(temp, "real/BXLM.vst3");
  fs::create_directory_symlink(temp / "real", temp / "via");
  test::give_to_the_user(temp.path());
  EXPECT_EQ(why(bundle_manifest(temp / "via/BXLM.vst3")), "Linked installer paths are not allowed");
  EXPECT_EQ(why(bundle_manifest(other)), "ok");
}

TEST(BundleManifest, SpecialFilesAreRefusedWithoutBeingOpened) {
  const TempDir temp;
  const fs::path bundle = make_bundle(temp);
  // Opening a FIFO without a writer would block; the walk refuses it from its metadata.
  ASSERT_EQ(::mkfifo((bundle / "Contents/pipe").c_str(), 0600), 0);
  EXPECT_EQ(why(bundle_manifest(bundle)), "Reparse points are not allowed in system installs");
  fs::remove(bundle / "Contents/pipe");

  const fs::path socket_path = bundle / "s";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.native().size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.native().size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  EXPECT_EQ(why(bundle_manifest(bundle)), "Reparse points are not allowed in system installs");
}

TEST(BundleManifest, NamesThatCannotBeKeysAreRefused) {
  const TempDir temp;
  {
    const fs::path bundle = make_bundle(temp, "slash/BXLM.vst3");
    temp.write("slash/BXLM.vst3/Contents/a\\b.txt", "x");
    EXPECT_EQ(why(bundle_manifest(bundle)), "Unsupported bundle filename");
  }
  {
    const fs::path bundle = make_bundle(temp, "folder/BXLM.vst3");
    temp.write("folder/BXLM.vst3/Con\\tents/x.txt", "x");
    EXPECT_EQ(why(bundle_manifest(bundle)), "Unsupported bundle filename");
  }
  {
    const fs::path bundle = make_bundle(temp, "utf8/BXLM.vst3");
    temp.write("utf8/BXLM.vst3/Contents/\xff.txt", "x");
    EXPECT_EQ(why(bundle_manifest(bundle)), "Unsupported bundle filename");
  }
  {
    const fs::path bundle = make_bundle(temp, "ok/BXLM.vst3");
    temp.write("ok/BXLM.vst3/Contents/Ünïcödé ☃.txt", "x");
    EXPECT_EQ(why(bundle_manifest(bundle)), "ok");
  }
}

TEST(BundleManifest, FileCountLimit) {
  const TempDir temp;
  for (int i = 0; i < 3; ++i) temp.write("n.vst3/f" + std::to_string(i), "x");
  EXPECT_EQ(why(bundle_manifest(temp / "n.vst3", {.max_files = 3})), "ok");
  temp.write("n.vst3/sub/f3", "x");
  EXPECT_EQ(why(bundle_manifest(temp / "n.vst3", {.max_files = 3})),
            "Bundle exceeds system installer limits");
}

TEST(BundleManifest, TenThousandFilesPassAndTheNextIsRefused) {
  const TempDir temp;
  fs::create_directories(temp / "many.vst3");
  for (int i = 0; i < 10'000; ++i) {
    const int fd =
        ::open((temp / "many.vst3" / std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  const auto manifest = bundle_manifest(temp / "many.vst3");
  ASSERT_TRUE(manifest.ok()) << manifest.error();
  EXPECT_EQ(manifest->size(), 10'000u);
  temp.write("many.vst3/one-more", "");
  EXPECT_EQ(why(bundle_manifest(temp / "many.vst3")), "Bundle exceeds system installer limits");
}

// A folder wider than any bundle the installer takes (its folders and files at their limits) is refused
// by every walk of a bundle as soon as its listing goes past them, however few files it holds: a walk
// never lists such a folder whole. One entry fewer passes.
TEST(BundleManifest, AFolderWiderThanAnyBundleIsRefusedByEveryWalk) {
  const TempDir temp;
  const fs::path bundle = make_bundle(temp, "w/BXLM.vst3");
  const ManifestLimits limits{.max_files = 3};
  // The bundle already holds its root, six folders and three files.
  const std::size_t room = max_bundle_entries(limits) - 1 - 6 - 3;
  for (std::size_t i = 0; i < room; ++i) fs::create_directory(bundle / "Contents/empty" / std::to_string(i));
  const auto judge_all = [&] {
    return std::vector<std::string>{why(bundle_manifest(bundle, limits)), refusals_of(bundle, limits)};
  };
  EXPECT_EQ(judge_all(), std::vector<std::string>(2, "ok"));
  fs::create_directory(bundle / "Contents/empty/one-more");
  EXPECT_EQ(judge_all(), std::vector<std::string>(2, "Bundle exceeds system installer limits"));
}

TEST(BundleManifest, ByteLimit) {
  const TempDir temp;
  temp.write("b.vst3/a", "12345");
  temp.write("b.vst3/c/d", "67890");
  EXPECT_EQ(why(bundle_manifest(temp / "b.vst3", {.max_bytes = 10})), "ok");
  temp.write("b.vst3/e", "!");
  EXPECT_EQ(why(bundle_manifest(temp / "b.vst3", {.max_bytes = 10})),
            "Bundle exceeds system installer limits");
}

TEST(BundleManifest, AnOversizedFileIsRefusedBeforeItIsRead) {
  const TempDir temp;
  fs::create_directories(temp / "big.vst3");
  // Sparse: 1 GiB and one byte of size without the disk space.
  fs::resize_file(temp.write("big.vst3/huge.bin", ""), max_manifest_bytes + 1);
  EXPECT_EQ(why(bundle_manifest(temp / "big.vst3")), "Bundle exceeds system installer limits");
}

TEST(BundleManifest, FailuresGiveTheSystemText) {
  const TempDir temp;
  EXPECT_EQ(why(bundle_manifest(temp / "missing.vst3")), os::io_error_text(ENOENT));
  temp.write("file.vst3", "not a folder");
  EXPECT_EQ(why(bundle_manifest(temp / "file.vst3")), os::io_error_text(ENOTDIR));

  const fs::path bundle = make_bundle(temp);
  FaultInjector faults;
  faults.inject(Fault::on(os::FileOp::status).at("*/Snapshots/a b.png").with(EIO));
  EXPECT_EQ(why(bundle_manifest(bundle)), "Input/output error (os error 5)");
}

// The check of a copy about to be replaced answers exactly as its manifest would, refusal for refusal.
TEST(BundleManifest, TheRefusalsAloneAnswerAsTheManifestDoes) {
  struct Case {
    const char* name;
    void (*spoil)(const TempDir& temp, const fs::path& bundle);
  };
  const Case cases[] = {
      {"sound", [](const TempDir&, const fs::path&) {}},
      {"link",
       [](const TempDir&, const fs::path& bundle) {
         fs::create_symlink("/etc/passwd", bundle / "Contents/Resources/passwd");
       }},
      {"fifo",
       [](const TempDir&, const fs::path& bundle) {
         ASSERT_EQ(::mkfifo((bundle / "Contents/pipe").c_str(), 0600), 0);
       }},
      {"backslash",
       [](const TempDir&, const fs::path& bundle) { std::ofstream(bundle / "Contents/a\\b.txt") << "x"; }},
      {"unreadable entry", [](const TempDir&, const fs::path&) {}},
      {"missing", [](const TempDir&, const fs::path& bundle) { fs::remove_all(bundle); }},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    const TempDir temp;
    const fs::path bundle = make_bundle(temp);
    item.spoil(temp, bundle);
    FaultInjector faults;
    // The judging walk knows folders by their names alone, so the pattern starts at the folder's name.
    if (std::string(item.name) == "unreadable entry")
      faults.inject(Fault::on(os::FileOp::status).at("*Snapshots/a b.png").with(EIO));
    const std::string expected = why(bundle_manifest(bundle, {.max_files = 3}));
    EXPECT_EQ(refusals_of(bundle, {.max_files = 3}), expected);
  }
  // And at the limits.
  const TempDir temp;
  const fs::path bundle = make_bundle(temp);
  temp.write("b/BXLM.vst3/fourth", "x");
  EXPECT_EQ(refusals_of(bundle, {.max_files = 3}), "Bundle exceeds system installer limits");
}

// A file of the judged copy changed once the walk listed it, before it is read: a large one or a small
// one is read to its listed size and no further, and the earliest entry in walk order answers.
TEST(BundleManifestRefusalsAt, EachFileIsReadToItsListedSizeAndTheEarliestFailureAnswers) {
  struct Case {
    std::string name;
    std::string file;  // as the walk, which knows folders by their names, shows it
    std::function<void(const fs::path& bundle)> before;
    std::function<void(const fs::path& bundle)> change;
    std::string expected;
  };
  const auto nothing = [](const fs::path&) {};
  const std::vector<Case> cases{
      {"untouched", "Contents/big", nothing, nothing, "ok"},
      {"a large file grown", "Contents/big", nothing,
       [](const fs::path& bundle) { fs::resize_file(bundle / "Contents/big", (5u << 20) + 1); },
       std::string(bundle_changed_sentence)},
      {"a large file shrunk", "Contents/big", nothing,
       [](const fs::path& bundle) { fs::resize_file(bundle / "Contents/big", 1); },
       std::string(bundle_changed_sentence)},
      {"a small file grown sparse", "Contents/small", nothing,
       [](const fs::path& bundle) { fs::resize_file(bundle / "Contents/small", std::uint64_t{4} << 30); },
       std::string(bundle_changed_sentence)},
      {"a large file grown before a link", "Contents/big",
       [](const fs::path& bundle) { fs::create_symlink("/etc/passwd", bundle / "Contents/z/link"); },
       [](const fs::path& bundle) { fs::resize_file(bundle / "Contents/big", 1); },
       std::string(bundle_changed_sentence)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir temp;
    const fs::path bundle = temp / "B.vst3";
    temp.write("B.vst3/Contents/big", std::string(5u << 20, 'b'));
    temp.write("B.vst3/Contents/small", "s");
    temp.write("B.vst3/Contents/z/last", "z");
    c.before(bundle);
    FaultInjector faults;
    faults.inject(Fault::on(os::FileOp::status).at(c.file).on_call(1).running([&] { c.change(bundle); }));
    const auto judged = bundle_manifest_refusals_at(os::open_folder(temp.path()).value, "B.vst3");
    EXPECT_EQ(judged.ok() ? "ok" : judged.error(), c.expected);
  }
}

}  // namespace
}  // namespace hub::elevated
