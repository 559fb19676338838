// A stand-in for beta distribution on two loopback HTTPS servers, for tests and the demo site: the
// maker's site answers the beta API at /api/hub-beta (the catalog per user without a query, a signed
// download plan with one), and the account service's server answers the grants table
// (/rest/v1/hub_beta_grants) and the archive storage (/storage/v1/object/sign/hub-beta/...). Users and
// their tokens are the account stand-in's: a token that it did not issue gets 401. Plans are signed at
// request time with an Ed25519 key pair made at start in the given folder; every storage address
// carries a random query of its plan, which storage checks. The record before signing, the document
// after it and every storage answer can be scripted.
// Threads: the servers answer on their own threads; every public member may be called from any thread.
// It must never depend on GoogleTest: the demo site links it too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/account_service.h"
#include "support/https_server.h"

namespace hub::test {

struct BetaRelease {
  std::string slug;
  std::string release_id;  // 36 characters
  std::string version;
  std::string archive;         // the whole archive's bytes
  std::size_t part_count = 0;  // 0: one address; otherwise cut into this many consecutive parts
  std::uint32_t revision = 1;
  std::vector<std::string> formats{"vst3"};
  std::vector<std::string> platforms{"win"};
  std::string name;  // empty: the slug
};

class BetaService {
 public:
  using Json = nlohmann::ordered_json;
  // The record before it is signed, for the plan of `release`; change it in place.
  using RecordHook = std::function<void(Json& record)>;
  // The signed document as it is about to be sent; change it in place.
  using DocumentHook = std::function<void(Json& document)>;
  // A storage answer: the piece's index (0 for a single address) and the reply as it would go.
  using StorageHook = std::function<void(std::size_t index, Reply& reply)>;

  // `site` carries the beta API, `accounts` the token table and, on its server, grants and storage.
  // `key_folder` receives the key pair's files (secret.pem, public.pem). Throws std::runtime_error when
  // the key pair cannot be made.
  BetaService(HttpsServer& site, AccountService& accounts, std::string publishable_key,
              const std::filesystem::path& key_folder);
  ~BetaService();
  BetaService(const BetaService&) = delete;
  BetaService& operator=(const BetaService&) = delete;

  // The verification key as the Hub takes it: 44 characters of standard base64.
  const std::string& public_key() const;
  const std::filesystem::path& secret_key_file() const;

  // Adds or replaces (same slug) a release of the lineup.
  void publish(BetaRelease release);
  // Adds an element to the catalog's `graduated` list.
  void add_graduated(Json entry);
  // Lets `email` see and fetch the release of `slug`.
  void grant(const std::string& email, const std::string& slug);

  // The next plans' records and documents, every plan until the hook is cleared (an empty function).
  void script_record(RecordHook hook);
  void script_document(DocumentHook hook);
  void script_storage(StorageHook hook);
  // The plan answer (once) instead of a signed document.
  void script_plan_reply(Reply reply);
  // The catalog and the grants answers (once each) instead of their own.
  void script_catalog_reply(Reply reply);
  void script_grants_reply(Reply reply);

  // Signs `payload` text with the service's key: base64url without padding.
  std::string sign(const std::string& payload) const;
  // The signed document {"payload", "signature"} of `record`.
  Json signed_document(const Json& record) const;
  // The record of the plan that the service would sign now for `release_slug` and `email`.
  Json plan_record(const std::string& slug, const std::string& email);

  // "/storage/v1/object/sign/hub-beta/" + slug + "/" + release + "/"
  static std::string storage_folder(const std::string& slug, const std::string& release_id);

  std::vector<ReceivedRequest> plan_requests() const;     // /api/hub-beta with a query
  std::vector<ReceivedRequest> catalog_requests() const;  // /api/hub-beta without one
  std::vector<ReceivedRequest> grants_requests() const;
  std::vector<ReceivedRequest> storage_requests() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace hub::test
