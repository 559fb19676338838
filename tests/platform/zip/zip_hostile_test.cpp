// Hostile archives: each is refused with its sentence and writes nothing outside the destination; every
// prefix and every single-byte corruption of a valid archive gives success or a sentence, never a crash.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "platform/zip/zip.h"
#include "support/temp_dir.h"
#include "zip_writer/zip_writer.h"

namespace hub::zip {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::ZipEntry;
using test::ZipWriter;

// Sentences are compared in full, so a change of wording in the library must be repeated here.
constexpr const char* kUnsafe = "The plugin archive contains an unsafe path.";
constexpr const char* kLink = "The plugin archive contains an unsupported symbolic link.";

// Gives a plain entry; each case then changes only the fields it wants to be false or unusual.
ZipEntry entry(std::string name, std::string data = "payload") {
  ZipEntry e;
  e.name = std::move(name);
  e.data = std::move(data);
  return e;
}

// Every path below `root`, relative to it, sorted.
std::vector<std::string> tree(const fs::path& root) {
  // The iterator lists links to folders but does not enter them, and its order is unspecified,
  // hence the sort.
  std::vector<std::string> out;
  for (const auto& it : fs::recursive_directory_iterator(root))
    out.push_back(fs::relative(it.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

// The archive comes from a function, so it is built only when its case runs and the large ones are
// not all in memory together.
struct HostileCase {
  const char* label;
  std::function<std::string()> build;
  std::string sentence;
  std::uint64_t limit = kDefaultExtractLimit;
};

// The harmless entry goes first, so a case may leave good.txt behind before the hostile entry is
// refused.
std::string one(ZipEntry e) { return ZipWriter().add(entry("good.txt", "fine")).add(std::move(e)).finish(); }

std::vector<HostileCase> hostile_cases() {
  std::vector<HostileCase> cases;
  // Covers parent steps, absolute paths, drive letters and backslashes. "a/.." would stay inside
  // the destination and "dir\evil.txt" has no parent step, yet both are refused: the form of the
  // name decides, not only where it leads.
  for (const char* name : {"../evil.txt", "a/../../evil.txt", "/tmp/evil.txt", "C:/evil.txt", "c:evil.txt",
                           "a\\..\\..\\evil.txt", "dir\\evil.txt", "\\\\server\\share\\evil.txt", "a/.."}) {
    cases.push_back({name, [name] { return one(entry(name)); }, kUnsafe});
  }
  // The length 4 + 1 + 4 = 9 keeps the null inside the name; a C file call would stop there and
  // see just "evil".
  cases.push_back({"nul in name", [] { return one(entry(std::string("evil\0.txt", 9))); }, kUnsafe});
  cases.push_back({"symbolic link",
                   [] {
                     ZipEntry e = entry("Bundle.vst3/link", "../../../etc/passwd");
                     // 0120000 is the Unix file type of a symbolic link and 0777 its permissions;
                     // the entry's data is the link's target.
                     e.unix_mode = 0120777;
                     return one(e);
                   },
                   kLink});
  cases.push_back({"fifo",
                   [] {
                     ZipEntry e = entry("pipe", "");
                     // 010000 is the Unix file type of a fifo, with permissions 0644.
                     e.unix_mode = 010644;
                     return one(e);
                   },
                   "The plugin archive contains pipe, which is neither a file nor a folder."});
  cases.push_back({"declared-size overflow",
                   [] {
                     ZipEntry a = entry("a.bin", "x");
                     // Each size is 2^64 - 16 and so below the limit of UINT64_MAX. Their 64-bit
                     // sum wraps to 2^64 - 32, still below it, so comparing the sum after adding
                     // would miss the overflow. A size this large needs the ZIP64 form.
                     a.central_size = 0xFFFFFFFFFFFFFFF0ull;
                     a.zip64 = true;
                     ZipEntry b = a;
                     b.name = "b.bin";
                     return ZipWriter().add(a).add(b).finish();
                   },
                   "The plugin archive is too large.", UINT64_MAX});
  cases.push_back({"declared total above 1 GiB",
                   [] {
                     ZipEntry a = entry("a.bin", "x");
                     // One entry of 600 MiB would pass, but two declare 1200 MiB against 1024. The
                     // real data is one byte each, so the refusal rests on the declared sizes.
                     a.central_size = 600u << 20;
                     ZipEntry b = a;
                     b.name = "b.bin";
                     return ZipWriter().add(a).add(b).finish();
                   },
                   "The extracted plugin archive exceeds the 1 GB limit."});
  cases.push_back({"bomb understating its size (deflate)",
                   [] {
                     // 20 MiB of zeros pack into very little, while the directory admits to 1000
                     // bytes; the output has to be held to the recorded size, not to what the data
                     // unpacks to.
                     ZipEntry e = entry("bomb.bin", std::string(20u << 20, '\0'));
                     e.central_size = 1000;
                     e.local_size = 0;
                     return one(e);
                   },
                   "The plugin archive is damaged: bomb.bin does not match its recorded size or checksum."});
  cases.push_back({"bomb understating its size (zstd, streamed)",
                   [] {
                     // The same false size with zstd, so that the streamed way of decoding is held
                     // to the recorded size as well.
                     ZipEntry e = entry("bomb.bin", std::string(20u << 20, '\0'));
                     e.method = kZstd;
                     e.central_size = 1000;
                     return one(e);
                   },
                   "The plugin archive is damaged: bomb.bin does not match its recorded size or checksum."});
  cases.push_back({"size overstated",
                   [] {
                     // The opposite error: the data ends after 5000 bytes although 6000 are
                     // recorded, so a clean end of the stream is not enough.
                     ZipEntry e = entry("short.bin", std::string(5000, 'a'));
                     e.method = kBzip2;
                     e.central_size = 6000;
                     return one(e);
                   },
                   "The plugin archive is damaged: short.bin does not match its recorded size or checksum."});
  for (const std::uint16_t method : {kStored, kDeflate, kXz}) {
    cases.push_back({method == kStored    ? "crc mismatch (stored)"
                     : method == kDeflate ? "crc mismatch (deflate)"
                                          : "crc mismatch (xz)",
                     [method] {
                       ZipEntry e = entry("crc.bin", "checked contents");
                       e.method = method;
                       // Flips the lowest bit of the correct checksum. Sizes and data still agree,
                       // so only the checksum comparison can notice it.
                       e.crc = test::zip_crc32(e.data) ^ 1;
                       return one(e);
                     },
                     "The plugin archive is damaged: crc.bin does not match its recorded size or checksum."});
  }
  cases.push_back({"encrypted entry",
                   [] {
                     ZipEntry e = entry("secret.txt");
                     e.encrypted = true;
                     return one(e);
                   },
                   "The plugin archive entry secret.txt is encrypted, which is not supported."});
  cases.push_back(
      {"unknown method",
       [] {
         ZipEntry e = entry("imploded.txt");
         e.method = 6;
         e.payload = "????";
         return one(e);
       },
       "The plugin archive entry imploded.txt uses compression method 6, which is not supported."});
  cases.push_back(
      {"invalid compressed data",
       [] {
         ZipEntry e = entry("garbage.bin", "whatever");
         // As deflate data, the first 0xff announces a final block of the reserved type 3, so
         // decoding fails at its first step.
         e.payload = std::string("\xff\xff\xff\xff\xff\xff", 6);
         return one(e);
       },
       "The plugin archive is damaged: garbage.bin does not match its recorded size or checksum."});
  cases.push_back({"invalid compressed data, streamed",
                   [] {
                     ZipEntry e = entry("garbage.bin", "whatever");
                     e.method = kBzip2;
                     // "BZh9" is a valid bzip2 stream header, so the decoder starts and fails on
                     // what follows. The streamed way has its own sentence for this, unlike the
                     // case above.
                     e.payload = "BZh9garbage";
                     return one(e);
                   },
                   "The plugin archive is damaged: garbage.bin cannot be decompressed."});
  // Both names lead to the same file once "./" is dropped, so comparing the raw names would miss
  // it. The sentence quotes the second name as written.
  cases.push_back({"duplicate file",
                   [] { return ZipWriter().add(entry("a.txt")).add(entry("./a.txt")).finish(); },
                   "The plugin archive is damaged: ./a.txt appears more than once."});
  cases.push_back({"damaged local header",
                   [] {
                     std::string bytes = one(entry("second.txt"));
                     // Searching from 1 skips the signature at the start of the archive and finds
                     // the header of the second entry, whose fourth signature byte is then
                     // spoiled.
                     const auto at = bytes.find("PK\x03\x04", 1);
                     bytes[at + 3] = 'X';
                     return bytes;
                   },
                   "The plugin archive is damaged: the local header of second.txt is missing or invalid."});
  cases.push_back({"data past the archive",
                   [] {
                     ZipEntry e = entry("long.bin", "data");
                     // The directory claims 1 MiB of compressed data in an archive far smaller
                     // than that, so the entry's range would run past the end.
                     e.central_compressed_size = 1u << 20;
                     return one(e);
                   },
                   "The plugin archive is damaged: the local header of long.bin is missing or invalid."});
  return cases;
}

TEST(HostileArchives, EachIsRefusedWithItsSentenceAndWritesNothingOutside) {
  for (const HostileCase& c : hostile_cases()) {
    SCOPED_TRACE(c.label);
    TempDir sandbox;
    // The destination sits one level down, so a path that climbs out by one step lands in the
    // sandbox, where tree() sees it.
    const fs::path destination = sandbox / "download";
    fs::create_directory(destination);
    const std::string bytes = c.build();
    auto archive = Archive::open(bytes);
    // These archives open without complaint; their faults must be caught by the extraction.
    ASSERT_TRUE(archive.ok()) << archive.error();
    auto done = archive->extract_all(destination, {.limit_bytes = c.limit});
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), c.sentence);
    // Nothing beside the destination; inside it at most the harmless first entry.
    const auto files = tree(sandbox.path());
    for (const auto& f : files) EXPECT_TRUE(f == "download" || f == "download/good.txt") << f;
  }
}

TEST(HostileArchives, ALinkPlacedInTheDestinationIsNeverFollowed) {
  TempDir sandbox;
  const fs::path destination = sandbox / "download";
  const fs::path outside = sandbox / "outside";
  fs::create_directories(destination);
  fs::create_directories(outside);
  // The entry's own name is harmless, so a check of names alone would let it through; the link
  // already on disk is what would lead the write outside.
  fs::create_directory_symlink(outside, destination / "sub");
  const std::string bytes = ZipWriter().add(entry("sub/x.txt")).finish();
  auto archive = Archive::open(bytes);
  ASSERT_TRUE(archive.ok());
  auto done = archive->extract_all(destination);
  ASSERT_FALSE(done.ok());
  // rfind from position 0 tests for a prefix; the reason after the colon is left open.
  EXPECT_EQ(done.error().rfind("Could not extract sub/x.txt: ", 0), 0u) << done.error();
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST(HostileArchives, ArchivesThatDoNotOpen) {
  const std::string valid = ZipWriter().add(entry("a.txt")).finish();
  struct Case {
    const char* label;
    std::string bytes;
    const char* sentence;
  };
  std::string bad_count = valid;
  // Without a comment the end record is the last 22 bytes. Its two entry counts are at offsets 8
  // and 10, which is 14 and 12 from the end, low byte first.
  bad_count[bad_count.size() - 14] = 0x7f;  // the end record claims 127 entries
  bad_count[bad_count.size() - 12] = 0x7f;
  std::string zip64_missing = valid;
  // Offset 16 of the same record, 6 from the end, holds the four-byte position of the central
  // directory.
  zip64_missing.replace(zip64_missing.size() - 6, 4, "\xff\xff\xff\xff");  // offset says ZIP64, no records
  const Case cases[] = {
      {"empty", "", "The plugin archive is damaged: its end record is missing."},
      {"not a zip", std::string(1000, 'x'), "The plugin archive is damaged: its end record is missing."},
      {"truncated", valid.substr(0, valid.size() / 2),
       "The plugin archive is damaged: its end record is missing."},
      {"count beyond the directory", bad_count,
       "The plugin archive is damaged: its central directory is incomplete or out of bounds."},
      {"offset out of bounds", zip64_missing,
       "The plugin archive is damaged: its central directory is incomplete or out of bounds."},
  };
  for (const Case& c : cases) {
    auto archive = Archive::open(c.bytes);
    // Must stop here on success, because the next check reads the error of a failed result.
    ASSERT_FALSE(archive.ok()) << c.label;
    EXPECT_EQ(archive.error(), c.sentence) << c.label;
  }
}

// Open, list, read and extract whatever opens; the result must be a value, never a crash.
void exercise(const std::string& bytes, const fs::path& destination) {
  auto archive = Archive::open(bytes);
  if (!archive) {
    EXPECT_FALSE(archive.error().empty());
    return;
  }
  // Reading into memory is tried as well as extraction, and a failed entry does not stop the loop,
  // so the later ones are reached too. The 1 MiB cap keeps a corrupted size from asking for huge
  // amounts of memory.
  for (std::size_t i = 0; i < archive->entry_count(); ++i) {
    auto data = archive->read_entry(i, 1u << 20);
    if (!data) {
      EXPECT_FALSE(data.error().empty());
    }
  }
  // Created only once the archive has opened and removed at the end, so each round starts empty
  // and the early return leaves nothing behind.
  fs::create_directory(destination);
  // One thread is enough for such small archives, and this runs several times for each byte of the
  // fixture.
  auto done = archive->extract_all(destination, {.limit_bytes = 1u << 20, .threads = 1});
  if (!done) {
    EXPECT_FALSE(done.error().empty());
  }
  fs::remove_all(destination);
}

// Mixes a folder, deflated, stored and xz entries, ZIP64 end records and a comment, so the sweeps
// below damage each of these structures. The comment also moves the end record away from the last
// 22 bytes, so it has to be searched for.
std::string sweep_fixture() {
  ZipWriter writer;
  writer.folder("Bundle.vst3/");
  writer.file("Bundle.vst3/a.txt", "some text that deflates, some text that deflates");
  writer.file("Bundle.vst3/b.bin", "stored", kStored);
  ZipEntry x = entry("Bundle.vst3/c.xz", "xz contents");
  x.method = kXz;
  x.level = 0;  // a small dictionary keeps the sweep quick
  writer.add(x);
  return writer.finish({.zip64_end = true, .comment = "sweep"});
}

TEST(HostileArchives, EveryPrefixGivesSuccessOrASentence) {
  const std::string valid = sweep_fixture();
  TempDir sandbox;
  // Includes both ends: n = 0 passes no bytes at all, and n = size passes the valid archive.
  for (std::size_t n = 0; n <= valid.size(); ++n) exercise(valid.substr(0, n), sandbox / "out");
  // Each round removes its own output folder, so anything left here was written beside it.
  EXPECT_TRUE(fs::is_empty(sandbox.path()));
}

TEST(HostileArchives, EveryCorruptedByteGivesSuccessOrASentence) {
  const std::string valid = sweep_fixture();
  TempDir sandbox;
  for (std::size_t i = 0; i < valid.size(); ++i) {
    // The masks flip the lowest bit, the highest bit and all bits: 'P', 0x50, becomes 0x51, 0xD0
    // and 0xAF. None is zero, so the byte does change each time.
    for (const char flip : {'\x01', '\x80', '\xff'}) {
      // A fresh copy each time, so exactly one byte differs from the valid archive.
      std::string bytes = valid;
      bytes[i] = static_cast<char>(bytes[i] ^ flip);
      exercise(bytes, sandbox / "out");
    }
  }
  EXPECT_TRUE(fs::is_empty(sandbox.path()));
}

}  // namespace
}  // namespace hub::zip
