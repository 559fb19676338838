// The elevated batch as the install worker and the job runner see it, for tests of custom and
// per-user folders: records what it is asked and refuses every protected operation with its own
// sentence (the real batch and its helper are the elevated installer's tests). Test code only; one
// thread at a time (the worker's).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/job_runner.h"

namespace hub::test {

class FakeBatch final : public engine::ElevatedBatch {
 public:
  struct Call {
    std::string slug;
    std::optional<std::filesystem::path> source;
    std::filesystem::path destination;
    bool migrate_legacy = false;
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
                                               const engine::CommitWork&) override {
    record_->calls.push_back(Call{std::string(slug), source, destination, migrate_legacy});
    return fail(std::string(refusal));
  }
  void close() override { ++record_->closed; }

 private:
  std::shared_ptr<Record> record_;
};

}  // namespace hub::test
