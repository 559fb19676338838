// The job runner's two seams as tests of custom and per-user folders see them. The elevated batch
// records what it is asked and refuses every protected operation with its own sentence (the real batch
// and its helper are the elevated installer's tests); the beta road serves one archive. Test code only;
// one thread at a time (the worker's).
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/job_runner.h"
#include "platform/crypto/sha256.h"

namespace hub::test {

class FakeBatch final : public engine::ElevatedBatch {
 public:
  struct Call {
    std::string slug;
    std::optional<std::filesystem::path> source;
    std::filesystem::path destination;
    bool migrate_legacy = false;
    std::map<std::string, std::string> source_digests;  // what the placement carried
    std::map<std::string, std::string> on_disk;         // the digests of the source's files, read here
  };
  struct Record {
    std::vector<std::string> resolved;  // claimed job ids
    std::vector<Call> calls;
    int closed = 0;
  };
  static constexpr std::string_view refusal = "The fake batch refused this operation.";

  explicit FakeBatch(std::shared_ptr<Record> record = std::make_shared<Record>())
      : record_(std::move(record)) {}
  void resolve(const engine::Job& claimed, const engine::Snapshot&) override {
    record_->resolved.push_back(claimed.id);
  }
  std::optional<std::string> stop_text(const engine::Job&) override { return std::nullopt; }
  Result<engine::Warnings> plan_system_install(std::string_view slug,
                                               const std::optional<std::filesystem::path>& source,
                                               const std::filesystem::path& destination, bool migrate_legacy,
                                               const engine::CommitWork& work) override {
    Call call{std::string(slug), source, destination, migrate_legacy, {}, {}};
    if (!work.placements.empty()) call.source_digests = work.placements.front().source_digests;
    if (source) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(*source)) {
        if (!entry.is_regular_file()) continue;
        call.on_disk[entry.path().lexically_relative(*source).generic_string()] =
            crypto::sha256_file_hex(entry.path()).value();
      }
    }
    record_->calls.push_back(std::move(call));
    return fail(std::string(refusal));
  }
  void close() override { ++record_->closed; }

 private:
  std::shared_ptr<Record> record_;
};

// A beta road that serves one archive, and records the tokens it was handed.
class FakeBetaRoad final : public engine::BetaRoad {
 public:
  explicit FakeBetaRoad(std::string archive = {}) : archive_(std::move(archive)) {}
  Result<engine::Download> prepare_beta_download(const engine::Request&, const std::string& token) override {
    tokens.push_back(token);
    return engine::Download{.version = "3.0.0-beta",
                            .sha256 = crypto::sha256_hex(archive_),
                            .url = {},
                            .size_bytes = archive_.size(),
                            .parts = {}};
  }
  Result<std::string> download_beta_archive(const engine::Download&) override { return archive_; }
  std::vector<std::string> tokens;

 private:
  std::string archive_;
};

}  // namespace hub::test
