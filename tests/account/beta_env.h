// The beta world of the account tests: the site and the account stand-ins on two loopback HTTPS
// servers, the beta stand-in on both (its key pair made in the test's temp folder), one trust file for
// both CAs, a signed-in user with a grant, and the options that point the Hub's beta code at them.
// Test code only.
#pragma once

#include <fstream>
#include <string>

#include "account/beta_api.h"
#include "engine/queue_records.h"
#include "hub/build_config.h"
#include "support/account_service.h"
#include "support/beta_service.h"
#include "support/https_server.h"
#include "support/temp_dir.h"

namespace hub::test {

inline constexpr const char* beta_user = "tester@ostrevan.test";
inline constexpr const char* beta_slug = "GRANVEK";
inline constexpr const char* beta_release_id = "0f1e2d3c-4b5a-6978-8a9b-acbdcedf0011";

struct BetaWorld {
  BetaWorld()
      : accounts(std::string(config::account_publishable_key)),
        beta(site, accounts, std::string(config::account_publishable_key), home / "keys") {
    std::ofstream out(home / "trust.pem", std::ios::binary);
    for (const auto& part : {site.ca_file(), accounts.ca_file()}) out << read_file(part);
    out.close();
    token = accounts.issue_access_token(beta_user);
    beta.grant(beta_user, beta_slug);
  }

  // The product's options pointed at the stand-ins, with the stand-in's key.
  account::BetaOptions options() const {
    account::BetaOptions options;
    options.site_origin = site.base_url();
    options.account_url = accounts.base_url();
    options.publishable_key = std::string(config::account_publishable_key);
    options.verification_key = beta.public_key();
    options.extra_ca_file = (home / "trust.pem").string();
    return options;
  }

  // A beta job of the granted release.
  static engine::Request job(const std::string& version = "3.0.0-beta") {
    return engine::Request{.slug = beta_slug,
                           .name = beta_slug,
                           .action = engine::Action::install,
                           .formats = {"vst3"},
                           .version = version,
                           .beta_release = beta_release_id,
                           .beta_sha256 = std::nullopt};
  }

  TempDir home;
  HttpsServer site;
  AccountService accounts;
  BetaService beta;
  std::string token;
};

}  // namespace hub::test
