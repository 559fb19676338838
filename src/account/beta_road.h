// The beta road that the install worker runs a beta job on: the signed plan for the job's release,
// then its archive, both with the same settings. The assembly hands one to the worker at start.
// Install worker thread only; blocking; no state beyond its settings.
#pragma once

#include <string>

#include "account/beta_api.h"
#include "engine/job_runner.h"

namespace hub::account {

class BetaRoad final : public engine::BetaRoad {
 public:
  explicit BetaRoad(BetaOptions options = {}) : options_(std::move(options)) {}

  Result<engine::Download> prepare_beta_download(const engine::Request& job,
                                                 const std::string& access_token) override;
  Result<std::string> download_beta_archive(const engine::Download& plan) override;

 private:
  BetaOptions options_;
};

}  // namespace hub::account
