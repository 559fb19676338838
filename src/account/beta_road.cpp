/*
 * Forwards each step of a beta job to the hub::account function of the same name, adding the
 * stored options, and returns its result or failure unchanged.
 */
#include "account/beta_road.h"

#include "account/beta_download.h"
#include "account/beta_plan.h"

namespace hub::account {

Result<engine::Download> BetaRoad::prepare_beta_download(const engine::Request& job,
                                                         const std::string& access_token) {
  return account::prepare_beta_download(job, access_token, options_);
}

Result<std::string> BetaRoad::download_beta_archive(const engine::Download& plan) {
  return account::download_beta_archive(plan, options_);
}

}  // namespace hub::account
