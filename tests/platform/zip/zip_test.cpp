// The ZIP reader: every method round-trips through open_entry, read_entry and extract_all; names, modes,
// kinds and ZIP64 records are read as the archivers write them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <vector>

#include "platform/crypto/sha256.h"
#include "platform/zip/inflate64.h"
#include "platform/zip/zip.h"
#include "support/seven_zip.h"
#include "support/temp_dir.h"
#include "zip_writer/zip_writer.h"

namespace hub::zip {
namespace {

using test::TempDir;
using test::ZipEntry;
using test::ZipWriter;

// Turns read_entry's bytes into a string so that they can be compared with the contents a test
// wrote.
std::string as_string(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Reads an entry through the streaming reader in deliberately odd pieces.
std::string stream_entry(const Archive& archive, std::size_t index, std::size_t piece) {
  auto reader = archive.open_entry(index);
  // gtest's ASSERT_ macros need a function that returns void, so this helper records a failure
  // with EXPECT_ and returns what it has. The caller's comparison then fails as well, unless the
  // expected content is empty.
  EXPECT_TRUE(reader.ok()) << (reader ? "" : reader.error());
  if (!reader) return {};
  std::string out;
  std::vector<std::uint8_t> buffer(piece);
  for (;;) {
    // A result of 0 is the end of the entry. A read may fill less than the buffer, so only the
    // first n bytes are appended; the rest can still hold bytes of an earlier piece.
    auto n = reader->read(buffer);
    EXPECT_TRUE(n.ok()) << (n ? "" : n.error());
    if (!n || *n == 0) break;
    out.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  return out;
}

// One row of the round trip. The label becomes the suffix of the test's name, so it must be unique
// among the rows.
struct MethodCase {
  const char* label;
  std::uint16_t method;
  // Handed on to the writer; only the two LZMA rows differ in it, one with the end marker and one
  // without.
  bool lzma_end_marker;
};

class MethodRoundTrip : public ::testing::TestWithParam<MethodCase> {};

// Writes one entry per size into a single archive, then reads every entry back in three ways:
// extract_all to disk, read_entry into memory and the streaming reader. Each result is held
// against the contents kept here, and the reported digest against a hash of the same contents.
TEST_P(MethodRoundTrip, EverySizeDecodesStreamsAndExtracts) {
  const MethodCase c = GetParam();
  // 0 bytes, small, past the 64 KiB window, and a few MB.
  const std::vector<std::size_t> sizes = {0, 517, 70'000, 2'500'000};
  std::vector<std::string> contents;
  ZipWriter writer;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // The contents stay here as the reference for later comparisons, because the entry that
    // carries the copy is moved into the writer.
    contents.push_back(test::binary_like_bytes(sizes[i], i + 1));
    ZipEntry e;
    e.name = "Bundle.vst3/Contents/part" + std::to_string(i) + ".bin";
    e.data = contents.back();
    e.method = c.method;
    e.level = 1;
    e.lzma_end_marker = c.lzma_end_marker;
    writer.add(std::move(e));
  }
  const std::string bytes = writer.finish();
  auto archive = Archive::open(bytes);
  ASSERT_TRUE(archive.ok()) << archive.error();
  ASSERT_EQ(archive->entry_count(), sizes.size());

  TempDir dir;
  // The digests of what was written, one per file, heard on the extraction threads.
  std::mutex digests_mutex;
  std::map<std::string, std::string> digests;
  ExtractOptions options;
  // The callback can run on several extraction threads at once, so the map is filled under the
  // lock. emplace refuses a key it already holds, which makes .second false when a path is
  // reported twice.
  options.on_file_digest = [&](const std::string& path, std::string sha256) {
    const std::lock_guard lock(digests_mutex);
    EXPECT_TRUE(digests.emplace(path, std::move(sha256)).second) << path;
  };
  ASSERT_TRUE(archive->extract_all(dir.path(), options).ok());
  // Read without the lock, which relies on no callback running once extract_all has returned.
  EXPECT_EQ(digests.size(), sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::string& expected = contents[i];
    // For a path that was never reported, operator[] inserts an empty string. That can't equal a
    // hex digest, so a missing report shows up as a mismatch.
    EXPECT_EQ(digests[archive->entry(i).name], crypto::sha256_hex(expected)) << "digest " << i;
    const EntryInfo& info = archive->entry(i);
    EXPECT_EQ(info.method, c.method);
    EXPECT_EQ(info.uncompressed_size, sizes[i]);
    EXPECT_FALSE(info.is_dir);
    EXPECT_TRUE(info.enclosed);
    // The limit is 64 MiB, 67,108,864 bytes, far above the largest entry of 2,500,000, so it plays
    // no part here.
    auto whole = archive->read_entry(i, 64u << 20);
    ASSERT_TRUE(whole.ok()) << whole.error();
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data; the
    // index in the message tells which size failed.
    EXPECT_TRUE(as_string(*whole) == expected) << "read_entry " << i;
    // 4097 is one more than 4096, so the ends of the pieces drift away from power-of-two
    // boundaries, and the last piece of an entry is usually a short one.
    EXPECT_TRUE(stream_entry(*archive, i, 4097) == expected) << "stream " << i;
    EXPECT_TRUE(test::read_file(dir / info.name) == expected) << "extract " << i;
  }
}

// Every row runs as a test of its own, named by its label. A new method needs only a new row here,
// provided that the writer can produce it.
INSTANTIATE_TEST_SUITE_P(Methods, MethodRoundTrip,
                         ::testing::Values(MethodCase{"stored", kStored, false},
                                           MethodCase{"deflate", kDeflate, false},
                                           MethodCase{"bzip2", kBzip2, false},
                                           MethodCase{"lzma_eos", kLzma, true},
                                           MethodCase{"lzma_no_eos", kLzma, false},
                                           MethodCase{"zstd", kZstd, false}, MethodCase{"xz", kXz, false}),
                         [](const auto& info) { return std::string(info.param.label); });

// A file that fails its check is never reported: neither the damaged entry nor one left unwritten.
TEST(Entries, NoDigestForAFileThatFailed) {
  ZipWriter writer;
  writer.file("B.vst3/good.bin", test::binary_like_bytes(9'000'000, 3));
  ZipEntry bad;
  bad.name = "B.vst3/bad.bin";
  bad.data = test::binary_like_bytes(6'000'000, 4);
  // Only the recorded CRC is set by hand; the data itself is left alone. The entry therefore fails
  // at the checksum and not while it is being decoded.
  bad.crc = 12345;
  writer.add(std::move(bad));
  const std::string bytes = writer.finish();
  auto archive = Archive::open(bytes);
  ASSERT_TRUE(archive.ok()) << archive.error();
  // Runs on one thread and on four, each time into a fresh directory, so that the second run finds
  // no files of the first.
  for (const unsigned threads : {1u, 4u}) {
    TempDir dir;
    std::mutex digests_mutex;
    std::vector<std::string> reported;
    ExtractOptions options;
    options.threads = threads;
    options.on_file_digest = [&](const std::string& path, std::string) {
      const std::lock_guard lock(digests_mutex);
      reported.push_back(path);
    };
    EXPECT_FALSE(archive->extract_all(dir.path(), options).ok());
    // Asks only that nothing but good.bin is reported. An empty list passes too, because the
    // failure may end the extraction before good.bin is finished.
    for (const std::string& path : reported) EXPECT_EQ(path, "B.vst3/good.bin") << threads;
  }
}

// Whatever an extraction thread meets, an exception of any type included, ends the extraction with the
// sentence of the first failing entry in archive order; the process goes on.
TEST(Entries, AnExceptionOnAnExtractionThreadBecomesTheEntrysSentence) {
  ZipWriter writer;
  writer.file("B.vst3/a.bin", test::binary_like_bytes(3'000'000, 5));
  // The callback throws for each file that is reported, and this second file is the smaller one,
  // so on two threads it may fail first in time. The expected sentence names a.bin all the same,
  // since archive order decides.
  writer.file("B.vst3/b.bin", test::binary_like_bytes(2'000'000, 6));
  const std::string bytes = writer.finish();
  auto archive = Archive::open(bytes);
  ASSERT_TRUE(archive.ok()) << archive.error();
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string expected;
  };
  // An int has no what(), so its sentence ends in the fixed words "unknown error". For the
  // runtime_error, the text of what() is put after the entry's name.
  const std::vector<Case> cases{
      {"not a std::exception", [] { throw 7; }, "Could not extract B.vst3/a.bin: unknown error"},
      {"std::exception", [] { throw std::runtime_error("no room"); },
       "Could not extract B.vst3/a.bin: no room"},
  };
  for (const Case& c : cases) {
    for (const unsigned threads : {1u, 2u}) {
      SCOPED_TRACE(std::string(c.name) + " on " + std::to_string(threads) + " threads");
      TempDir dir;
      ExtractOptions options;
      options.threads = threads;
      // The exception starts in the caller's own callback, so the extraction has to catch more
      // than the errors of its own code.
      options.on_file_digest = [&](const std::string&, std::string) { c.raise(); };
      auto extracted = archive->extract_all(dir.path(), options);
      ASSERT_FALSE(extracted.ok());
      EXPECT_EQ(extracted.error(), c.expected);
    }
  }
}

// Contents that make 7-Zip use Deflate64's long distances and lengths: repeats further back than 32 KiB.
std::string long_distance_bytes(std::size_t size) {
  // 48,000 lies between plain deflate's reach of 32,768 bytes and Deflate64's 65,536. A repeat of
  // the whole block can therefore be encoded as a match only by Deflate64.
  const std::string block = test::binary_like_bytes(48'000, 99);
  std::string out;
  while (out.size() < size) out += block;
  // Cuts the last block to the size asked for: 300,000 bytes need seven blocks, 336,000 bytes, of
  // which the last 36,000 are dropped. Up to 48,000 bytes the result is a plain prefix of the
  // block, with no repeat of it.
  out.resize(size);
  return out;
}

// The pair holds the method name given to 7-Zip and the method number that the archive's entries
// must then show.
class SevenZipMethod : public ::testing::TestWithParam<std::pair<const char*, std::uint16_t>> {};

TEST_P(SevenZipMethod, ArchivesOf7ZipDecode) {
  // GTEST_SKIP returns from the test body, so a machine without 7-Zip reports a skipped test and
  // not a failure.
  if (test::find_7zip().empty()) GTEST_SKIP() << "7-Zip is not installed";
  const auto [method_name, method] = GetParam();
  const std::vector<std::pair<std::string, std::string>> files = {
      {"small.txt", "a few words of text, a few words of text"},
      {"long.bin", long_distance_bytes(300'000)},
      {"dir/big.bin", test::binary_like_bytes(1'200'000, 7)},
  };
  const std::string bytes = test::seven_zip_archive(files, method_name);
  auto archive = Archive::open(bytes);
  ASSERT_TRUE(archive.ok()) << archive.error();
  TempDir dir;
  ASSERT_TRUE(archive->extract_all(dir.path()).ok());
  std::size_t checked = 0;
  for (std::size_t i = 0; i < archive->entry_count(); ++i) {
    const EntryInfo& info = archive->entry(i);
    // files lists no folders, so an entry for "dir/" would have nothing to be compared with.
    if (info.is_dir) continue;
    // Entries are looked up by name because the archive need not keep the order of the list.
    const auto expected =
        std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.first == info.name; });
    // This has to be an ASSERT: the lines below dereference expected, which is not allowed for
    // end().
    ASSERT_NE(expected, files.end()) << info.name;
    // Leaves out small.txt with its 40 bytes; the other two files, of 300,000 and 1,200,000 bytes,
    // must really use the method under test.
    if (expected->second.size() > 1000) {
      EXPECT_EQ(info.method, method) << info.name;  // 7-Zip stores tiny files as they are
    }
    EXPECT_TRUE(stream_entry(*archive, i, 1000) == expected->second) << info.name;
    EXPECT_TRUE(test::read_file(dir / info.name) == expected->second) << info.name;
    ++checked;
  }
  // Without this count, an archive that lacks a file, or holds none at all, would pass the loop
  // unnoticed.
  EXPECT_EQ(checked, files.size());
}

INSTANTIATE_TEST_SUITE_P(SevenZip, SevenZipMethod,
                         ::testing::Values(std::pair{"Deflate64", kDeflate64}, std::pair{"LZMA", kLzma}),
                         [](const auto& info) { return std::string(info.param.first); });

// Our inflater in plain-deflate mode against zlib's encoder: stored, fixed and dynamic blocks, any piece
// size of output.
TEST(Inflater, DecodesWhatZlibEncodes) {
  // Level 0 makes zlib write stored blocks, while 1 and 9 compress. Size 0 covers a stream that
  // ends before it gives any output.
  for (const int level : {0, 1, 9}) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{300}, std::size_t{200'000}}) {
      const std::string data = long_distance_bytes(size);
      const std::string packed = test::zip_compress(kDeflate, data, level);
      for (const std::size_t piece : {std::size_t{1}, std::size_t{777}, std::size_t{65536}}) {
        // One byte at a time is tried only up to 300 bytes; at 200,000 it would take as many calls
        // for each level.
        if (piece == 1 && size > 300) continue;
        Inflater inflater(std::span(reinterpret_cast<const std::uint8_t*>(packed.data()), packed.size()),
                          Inflater::Format::deflate);
        std::string out;
        std::vector<std::uint8_t> buffer(piece);
        for (;;) {
          // Three results matter: no value means invalid data, 0 means the stream has ended, and
          // any other number is the count of bytes now at the front of the buffer.
          auto n = inflater.inflate(buffer);
          ASSERT_TRUE(n.has_value()) << "level " << level << " size " << size;
          if (*n == 0) break;
          out.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        EXPECT_TRUE(out == data) << "level " << level << " size " << size << " piece " << piece;
      }
    }
  }
}

TEST(Inflater, RefusesTruncatedAndInvalidData) {
  const std::string packed = test::zip_compress(kDeflate, long_distance_bytes(50'000), 6);
  std::vector<std::uint8_t> buffer(100'000);
  // Cuts the stream to nothing, to one byte, to half and to all but its last byte. The last case
  // matters most, since nearly all of the output can be produced before the end is missed.
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, packed.size() / 2, packed.size() - 1}) {
    Inflater inflater(std::span(reinterpret_cast<const std::uint8_t*>(packed.data()), cut),
                      Inflater::Format::deflate);
    std::optional<std::size_t> n;
    std::size_t total = 0;
    while ((n = inflater.inflate(buffer)) && *n > 0) total += *n;
    // The loop stops on 0 as well as on no value. A cut stream must end with no value, because 0
    // would pass the partial output off as complete.
    EXPECT_FALSE(n.has_value()) << "cut at " << cut << " after " << total;
  }
  // Block type 3 does not exist; a distance before the first byte is invalid.
  const std::array<std::uint8_t, 1> bad_type = {0x07};
  // 0x07 is 111 in binary, and deflate reads from the lowest bit: the first 1 marks the last
  // block, and the next two bits give type 3.
  EXPECT_FALSE(Inflater(bad_type, Inflater::Format::deflate64).inflate(buffer).has_value());
}

// Going up is fine as long as the path never rises above its top: a/../b.txt goes down one level
// and back, while a/../../b ends one level above. Absolute paths, drive letters and server shares
// are refused with either kind of slash.
TEST(Names, EnclosedNameTable) {
  struct Case {
    const char* name;
    bool enclosed;
  };
  const Case cases[] = {
      {"Bundle.vst3/Contents/x86_64-win/Bundle.vst3", true},
      {"a/../b.txt", true},
      {"./a/./b", true},
      {"dir/", true},
      {"", false},
      {"../b", false},
      {"a/../../b", false},
      {"..", false},
      {"/etc/passwd", false},
      {"\\windows\\system32", false},
      {"//server/share/x", false},
      {"\\\\server\\share\\x", false},
      {"C:/x", false},
      {"c:x", false},
      {"a\\..\\..\\b", false},
      {"a\\b", true},  // enclosed, yet extraction refuses the backslash
  };
  for (const Case& c : cases) EXPECT_EQ(is_enclosed_name(c.name), c.enclosed) << c.name;
  // The length is given explicitly because a string_view built from the bare literal would stop at
  // the NUL and test only "a".
  EXPECT_FALSE(is_enclosed_name(std::string_view("a\0b", 3)));
}

TEST(Names, ExtractionPathResolvesInsideTheTop) {
  EXPECT_EQ(extraction_path("a/../b.txt"), "b.txt");
  EXPECT_EQ(extraction_path("./a//b/"), "a/b");
  // An empty path is the top folder itself and is a valid result; nullopt is kept for names that
  // are refused.
  EXPECT_EQ(extraction_path("a/.."), "");
  // is_enclosed_name accepts this very name, so passing that check alone does not mean that an
  // entry can be extracted.
  EXPECT_EQ(extraction_path("a\\b"), std::nullopt);
  EXPECT_EQ(extraction_path("../x"), std::nullopt);
}

TEST(Names, Cp437AndUtf8AreDecoded) {
  ZipWriter writer;
  // A \x escape takes in every hex digit that follows it. Here "/", the next backslash and "." end
  // the escapes, so the literal needs no splitting.
  writer.file("caf\x82/\x80\x81\xE1.txt", "cp437");  // "café/Çüß.txt" in code page 437
  ZipEntry utf8;
  utf8.name = "Grüße/ü.txt";
  utf8.data = "utf-8";
  utf8.utf8 = true;
  writer.add(utf8);
  ZipEntry broken;
  // The byte 0xFF never occurs in UTF-8. It is replaced by U+FFFD, and the archive with this entry
  // must still open and extract.
  broken.name = "bad\xFF.txt";
  broken.data = "x";
  broken.utf8 = true;
  writer.add(broken);
  const std::string bytes = writer.finish();
  auto archive = Archive::open(bytes);
  ASSERT_TRUE(archive.ok()) << archive.error();
  EXPECT_EQ(archive->entry(0).name, "café/Çüß.txt");
  EXPECT_EQ(archive->entry(1).name, "Grüße/ü.txt");
  EXPECT_EQ(archive->entry(2).name, "bad\uFFFD.txt");
  EXPECT_EQ(cp437_to_utf8("\xB0\xDB\xFE"), "░█■");

  TempDir dir;
  ASSERT_TRUE(archive->extract_all(dir.path()).ok());
  EXPECT_EQ(test::read_file(dir / "café/Çüß.txt"), "cp437");
  EXPECT_EQ(test::read_file(dir / "Grüße/ü.txt"), "utf-8");
}

// The Info-ZIP Unicode Path extra field: version 1, the CRC-32 of the stored name, the UTF-8 name.
std::string unicode_path_field(std::string_view stored, std::string_view utf8_name) {
  std::string field;
  // Appends a number lowest byte first, as ZIP stores its numbers: 0x7075 becomes the bytes 0x75,
  // 0x70.
  const auto put = [&field](std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) field += static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  put(0x7075, 2);
  // The size counts what follows it: one version byte, four CRC bytes and the name. "Über
  // Pad.vstpreset" takes 19 bytes in UTF-8, so the field says 24 and is 28 bytes long with its
  // header.
  put(5 + utf8_name.size(), 2);
  put(1, 1);
  // The CRC ties the field to the stored name. A tool that renames the entry but leaves the field
  // in place makes the two disagree, and the field must then be ignored.
  put(test::zip_crc32(stored), 4);
  field += utf8_name;
  return field;
}

// One entry of the project's writer with the name bytes, flag, host byte and extra fields given.
std::string written(std::string stored, bool utf8_flag, std::uint8_t host, std::string extra = "") {
  ZipEntry e;
  e.name = std::move(stored);
  // The name test compares the extracted file with this same word, so the two have to change
  // together.
  e.data = "preset";
  e.utf8 = utf8_flag;
  e.host = host;
  e.extra = std::move(extra);
  return ZipWriter().add(e).finish();
}

// A non-ASCII name as each archiver stores it, read the way the common extractors read it: flag bit 11,
// else a Unicode Path field whose CRC matches, else UTF-8 bytes from a Unix or macOS host, else code
// page 437.
TEST(Names, NonAsciiNamesAreReadAsTheCommonExtractorsReadThem) {
  const std::string name = "Über Pad.vstpreset";
  // The literal is split because "b" and "e" are hex digits too: written in one piece, the escape
  // would run on into the name.
  const std::string cp437 =
      "\x9A"
      "ber Pad.vstpreset";  // Ü is 0x9A in code page 437
  const std::vector<std::pair<std::string, std::string>> files = {{name, "preset"}};
  struct Case {
    const char* label;
    // A function and not a finished string, so each archive is built only when its case is
    // reached, with the case's label already in the trace.
    std::function<std::string()> archive;
    std::string expected;
  };
  // Host bytes used here are 0 for DOS, 3 for Unix, 10 for NTFS and 19 for macOS. In the cases
  // that stay code page 437, the UTF-8 bytes C3 9C of Ü are read as two characters, U+251C and
  // U+00A3.
  const std::vector<Case> cases = {
      {"Info-ZIP zip on Linux: UTF-8 bytes, no flag, Unix host",
       [&] { return test::info_zip_archive(files); }, name},
      {"7-Zip on Linux: UTF-8 with flag bit 11", [&] { return test::seven_zip_archive(files, "Deflate"); },
       name},
      {"flag bit 11 from a DOS host", [&] { return written(name, true, 0); }, name},
      {"UTF-8 bytes from a macOS host", [&] { return written(name, false, 19); }, name},
      {"Unicode Path field over an ASCII stored name",
       [&] {
         return written("Uber Pad.vstpreset", false, 0, unicode_path_field("Uber Pad.vstpreset", name));
       },
       name},
      {"Unicode Path field over a code page 437 name",
       [&] { return written(cp437, false, 0, unicode_path_field(cp437, name)); }, name},
      {"stale Unicode Path field: its CRC is of another name",
       [&] { return written("Renamed.vstpreset", false, 3, unicode_path_field("Uber Pad.vstpreset", name)); },
       "Renamed.vstpreset"},
      {"code page 437 from a DOS host", [&] { return written(cp437, false, 0); }, name},
      {"code page 437 from a Unix host: not valid UTF-8", [&] { return written(cp437, false, 3); }, name},
      {"UTF-8 bytes from a DOS host stay code page 437", [&] { return written(name, false, 0); },
       "\u251C\u00A3ber Pad.vstpreset"},
      {"UTF-8 bytes from an NTFS host stay code page 437", [&] { return written(name, false, 10); },
       "\u251C\u00A3ber Pad.vstpreset"},
      {"Unicode Path field with bad UTF-8",
       [&] { return written("a.txt", false, 0, unicode_path_field("a.txt", "b\xFF.txt")); }, "b\uFFFD.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string bytes = c.archive();
    auto archive = Archive::open(bytes);
    ASSERT_TRUE(archive.ok()) << archive.error();
    ASSERT_EQ(archive->entry_count(), 1u);
    EXPECT_EQ(archive->entry(0).name, c.expected);

    TempDir dir;
    ASSERT_TRUE(archive->extract_all(dir.path()).ok());
    // Finding the file under the expected name shows that extraction uses the decoded name and not
    // the stored bytes.
    EXPECT_EQ(test::read_file(dir / c.expected), "preset");
  }
}

TEST(Entries, ModesKindsAndExtractedPermissions) {
  ZipWriter writer;
  ZipEntry tool;
  tool.name = "bin/tool";
  tool.data = "#!/bin/sh\n";
  tool.unix_mode = 0104755;  // setuid: must not survive
  writer.add(tool);
  ZipEntry readonly;
  readonly.name = "readonly.txt";
  readonly.data = "r";
  readonly.unix_mode = 0100444;
  writer.add(readonly);
  ZipEntry secret_dir;
  secret_dir.name = "private/";
  secret_dir.method = kStored;
  // The leading 04 marks a directory, the 1 is the sticky bit, and 500 lets the owner read and
  // enter but not write.
  secret_dir.unix_mode = 041500;  // sticky, r-x for owner only
  writer.add(secret_dir);
  writer.folder("windows-folder/");
  writer.file("plain.txt", "p");
  const std::string bytes = writer.finish();
  auto archive = Archive::open(bytes);
  ASSERT_TRUE(archive.ok()) << archive.error();
  // The entry reports the mode as stored, file type and setuid bit included; special bits are
  // dropped only when the file is extracted.
  EXPECT_EQ(archive->entry(0).unix_mode, 0104755u);
  EXPECT_FALSE(archive->entry(0).is_symlink);
  EXPECT_TRUE(archive->entry(2).is_dir);
  EXPECT_TRUE(archive->entry(3).is_dir);
  EXPECT_EQ(archive->entry(3).unix_mode, std::nullopt);  // made on DOS: no Unix mode
  EXPECT_EQ(archive->entry(4).unix_mode, std::nullopt);

  TempDir dir;
  ASSERT_TRUE(archive->extract_all(dir.path()).ok());
  const auto mode_of = [&](const char* name) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link in place of a file or folder would show
    // itself here.
    EXPECT_EQ(::lstat((dir / name).c_str(), &st), 0) << name;
    return st.st_mode;
  };
  // umask can only be read by setting it, so it is set to 0 and put straight back.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The process's umask applies to extracted files as well: with 022 the tool keeps 0755, with 077
  // it gets 0700.
  EXPECT_EQ(mode_of("bin/tool") & 07777, 0755u & ~mask);
  // The owner gains write permission: 0444 in the archive becomes 0644 before the umask is
  // applied.
  EXPECT_EQ(mode_of("readonly.txt") & 07777, 0644u & ~mask);
  EXPECT_TRUE(S_ISDIR(mode_of("private")));
  // 07000 covers the setuid, setgid and sticky bits, so the 01000 stored for this folder must be
  // gone.
  EXPECT_EQ(mode_of("private") & 07000, 0u);
  EXPECT_TRUE(S_ISDIR(mode_of("windows-folder")));
  EXPECT_TRUE(S_ISREG(mode_of("plain.txt")));
}

TEST(Entries, Zip64RecordsAndDataDescriptors) {
  ZipWriter writer;
  ZipEntry big;
  big.name = "zip64.bin";
  big.data = test::binary_like_bytes(100'000, 3);
  // Asks for ZIP64 records on an entry of only 100,000 bytes, so the reader's ZIP64 path is tested
  // without an archive of several gigabytes.
  big.zip64 = true;
  // Passed without std::move, because big.data is compared with the extracted file below; the same
  // goes for streamed.
  writer.add(big);
  ZipEntry streamed;
  streamed.name = "descriptor.bin";
  streamed.data = "sizes only in the central directory";
  streamed.data_descriptor = true;
  writer.add(streamed);
  const std::string bytes = writer.finish({.zip64_end = true, .comment = {}});
  auto archive = Archive::open(bytes);
  ASSERT_TRUE(archive.ok()) << archive.error();
  ASSERT_EQ(archive->entry_count(), 2u);
  EXPECT_EQ(archive->entry(0).uncompressed_size, 100'000u);
  TempDir dir;
  ASSERT_TRUE(archive->extract_all(dir.path()).ok());
  EXPECT_TRUE(test::read_file(dir / "zip64.bin") == big.data);
  EXPECT_EQ(test::read_file(dir / "descriptor.bin"), streamed.data);
}

TEST(Entries, EmptyArchiveAndManyEntries) {
  // The comment comes after the end record, so the reader can't expect that record at the very
  // end. With these 10 characters, the 22-byte record starts 32 bytes before the end.
  const std::string empty = ZipWriter().finish({.comment = "no entries"});
  auto none = Archive::open(empty);
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_EQ(none->entry_count(), 0u);

  ZipWriter writer;
  // The numbers run from 0 to 10,000, which makes p10000 the last entry; reading it back below
  // shows that the extraction got to the end.
  for (int i = 0; i < 10'001; ++i) writer.file("presets/p" + std::to_string(i) + ".xml", "<p/>", kStored);
  const std::string bytes = writer.finish();
  auto archive = Archive::open(bytes);
  ASSERT_TRUE(archive.ok()) << archive.error();
  EXPECT_EQ(archive->entry_count(), 10'001u);
  TempDir dir;
  ASSERT_TRUE(archive->extract_all(dir.path()).ok());
  EXPECT_EQ(test::read_file(dir / "presets/p10000.xml"), "<p/>");
}

TEST(Entries, ReadEntryRefusesAnEntryAboveItsLimit) {
  const std::string bytes = ZipWriter().file("a.bin", std::string(1000, 'a')).finish();
  auto archive = Archive::open(bytes);
  ASSERT_TRUE(archive.ok());
  // The limit is one byte below the entry's 1000, so the smallest possible excess must already be
  // refused.
  auto r = archive->read_entry(0, 999);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The plugin archive entry a.bin is too large to read into memory.");
}

}  // namespace
}  // namespace hub::zip
