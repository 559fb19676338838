// The runner's 160 MiB cap on a download whose length is not announced (a chunked body, or one that
// ends when the server closes the connection): the cap then holds on the running total, so the refusal
// comes while the body arrives, the buffer never grows past the cap, and nothing is written. A body of
// exactly the cap passes the cap; a normal download without a length installs. This executable counts
// its allocations (support/allocation_watch.h) to see the buffer's size.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/download_checks.h"
#include "engine/job_runner.h"
#include "engine/products.h"
#include "engine_env.h"
#include "fake_batch.h"
#include "platform/crypto/sha256.h"
#include "support/allocation_watch.h"
#include "support/https_server.h"
#include "zip_writer/zip_writer.h"

namespace hub::engine {
namespace {

namespace fs = std::filesystem;
using test::Reply;

constexpr std::size_t mebibyte = 1'048'576;
constexpr std::size_t cap = 167'772'160;  // 160 MiB
// A std::string's buffer holds one byte more than its capacity, for the terminator.
constexpr std::size_t cap_buffer = cap + 1;

enum class Framing { chunked, close_delimited };

Reply unsized(Reply reply, Framing framing) {
  reply.chunked = framing == Framing::chunked;
  reply.close_delimited = framing == Framing::close_delimited;
  reply.chunk_size = 64 * 1024;
  return reply;
}

const char* name_of(Framing framing) { return framing == Framing::chunked ? "chunked" : "close-delimited"; }

class UnsizedDownload : public ::testing::Test {
 protected:
  UnsizedDownload() {
    machine.select_custom_folder();
    // An installed copy that a failed update must leave as it is.
    const fs::path executable = bundle() / "Contents" / "x86_64-win" / "GRANVEK.vst3";
    fs::create_directories(executable.parent_path());
    std::ofstream(executable, std::ios::binary) << "MZ exe 1.0.0";
    EXPECT_TRUE(save_installed_versions(machine.app(), {{"GRANVEK", "1.0.0"}}).ok());
  }

  fs::path bundle() const { return machine.custom_folder() / "GRANVEK.vst3"; }

  // Publishes release 2.0.0 as declared (digest, size) and served by `download`, then runs its update
  // with the allocation figure reset just before.
  Result<std::string> update(const Artifact& declared, Reply download) {
    json::Value entry = {{"slug", "GRANVEK"}, {"name", "GRANVEK"}, {"blurb", "b"}, {"version", "2.0.0"}};
    entry["downloads"] = {{"win", server.url("/downloads/hub/GRANVEK-win.zip")}};
    entry["artifacts"] = {{"win", {{"sha256", declared.sha256}, {"size_bytes", declared.size_bytes}}}};
    server.serve("/hub/catalog.json",
                 Reply::with_body(json::Value{{"plugins", json::Value::array({entry})}}.dump()));
    server.serve("/downloads/hub/GRANVEK-win.zip", std::move(download));
    const RunnerContext context{.app = machine.app(),
                                .progress = [](std::string_view, std::string_view, std::uint8_t) {},
                                .batch = batch,
                                .beta = beta,
                                .config = config};
    test::reset_largest_allocation();
    auto result = run_install_job(context, "GRANVEK", {"vst3"}, "2.0.0", std::nullopt);
    largest = test::largest_allocation();
    return result;
  }

  // The old copy and its record are as they were, and no download folder or sibling is left.
  void expect_nothing_written() const {
    EXPECT_EQ(test::read_file(bundle() / "Contents" / "x86_64-win" / "GRANVEK.vst3"), "MZ exe 1.0.0");
    EXPECT_EQ(load_installed_versions(machine.app()), (TextMap{{"GRANVEK", "1.0.0"}}));
    std::vector<std::string> left;
    for (const fs::path& folder : {machine.temp_folder(), machine.custom_folder()}) {
      for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename());
    }
    EXPECT_EQ(left, std::vector<std::string>{"GRANVEK.vst3"});
  }

  test::Machine machine;
  test::HttpsServer server;
  RunnerConfig config = test::site_runner_config(server, machine, std::chrono::milliseconds(600'000));
  test::FakeBatch batch;    // custom folders only: nothing reaches it
  test::FakeBetaRoad beta;  // no beta job runs here
  std::size_t largest = 0;
};

// One mebibyte more than the cap, declared at the cap so that the catalog's metadata passes: refused
// while the body arrives (a body of exactly the cap is received whole, below), with no buffer above
// the cap.
TEST_F(UnsizedDownload, ARunningTotalPastTheCapIsRefusedWithoutGrowingPastIt) {
  for (const Framing framing : {Framing::chunked, Framing::close_delimited}) {
    SCOPED_TRACE(name_of(framing));
    Reply body = Reply::with_body(std::string(mebibyte, 'x'));
    body.repeat = 161;
    auto result = update(Artifact{std::string(64, 'a'), cap}, unsized(body, framing));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Plugin download exceeds the 160 MB limit");
    EXPECT_LE(largest, cap_buffer);
    expect_nothing_written();
  }
}

// Exactly the cap passes the cap: the whole body is received and hashed, and the digest decides.
TEST_F(UnsizedDownload, ABodyOfExactlyTheCapIsReceivedWhole) {
  for (const Framing framing : {Framing::chunked, Framing::close_delimited}) {
    SCOPED_TRACE(name_of(framing));
    Reply body = Reply::with_body(std::string(mebibyte, 'x'));
    body.repeat = 160;
    auto result = update(Artifact{std::string(64, 'a'), cap}, unsized(body, framing));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), download_verification_failed_sentence);
    EXPECT_LE(largest, cap_buffer);
    expect_nothing_written();
  }
}

// A normal download without a length installs the release.
TEST_F(UnsizedDownload, ANormalDownloadInstalls) {
  const std::string archive = test::ZipWriter()
                                  .folder("GRANVEK.vst3/")
                                  .file("GRANVEK.vst3/Contents/x86_64-win/GRANVEK.vst3", "MZ exe 2.0.0")
                                  .file("GRANVEK.vst3/Contents/Resources/moduleinfo.json", "{}")
                                  .finish();
  for (const Framing framing : {Framing::chunked, Framing::close_delimited}) {
    SCOPED_TRACE(name_of(framing));
    ASSERT_TRUE(save_installed_versions(machine.app(), {{"GRANVEK", "1.0.0"}}).ok());
    auto result = update(Artifact{crypto::sha256_hex(archive), archive.size()},
                         unsized(Reply::with_body(archive), framing));
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(test::read_file(bundle() / "Contents" / "x86_64-win" / "GRANVEK.vst3"), "MZ exe 2.0.0");
    EXPECT_EQ(load_installed_versions(machine.app()), (TextMap{{"GRANVEK", "2.0.0"}}));
  }
}

}  // namespace
}  // namespace hub::engine
