/*
 * Plays the beta side of the hosted service: a catalogue and signed download plans on the site,
 * the grants table and the archive bytes on the account server. A test publishes a release and
 * grants it to an e-mail; a plan request then yields a signed record whose addresses carry fresh
 * tokens, and the storage route opens just the path that a token was issued for. The handlers and
 * the public methods share one State under one mutex. Each handler records its request before it
 * decides on an answer, so refused requests are recorded too.
 */
#include "support/beta_service.h"

#include <errno.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>

#include "support/openssl_error.h"

namespace hub::test {
namespace {

using Json = nlohmann::ordered_json;

// EVP_EncodeBlock also writes a terminating zero, hence the extra byte, which the resize cuts off
// again: 32 bytes need 4 * 11 + 1 = 45 and leave 44 characters.
std::string base64(const unsigned char* bytes, std::size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// The URL alphabet without padding, so the text can stand in a query unescaped. 16 bytes encode to
// 24 characters ending in "==", which leaves 22.
std::string base64url_unpadded(std::string_view bytes) {
  std::string out = base64(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// Lower-case hex, high half of the byte first: 0xaf gives "af".
std::string hex_sha256(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : digest) {
    out += digits[byte >> 4];
    out += digits[byte & 15];
  }
  return out;
}

std::string random_text() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes: " + openssl_error());
  return base64url_unpadded(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// Takes the first pair whose key matches and returns its value as it stands, with no
// percent-decoding. A key without "=" is passed over, while "b=" gives an empty string, which
// differs from no value.
std::optional<std::string> query_value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == key) return std::string(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

Reply json_reply(int status, const Json& body) {
  Reply reply = Reply::with_body(body.dump(), status);
  reply.content_type = "application/json";
  // Lets a page from another origin read the answer, refusals included.
  reply.headers.emplace_back("Access-Control-Allow-Origin", "*");
  return reply;
}

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// The bytes of each piece: the archive cut into `count` consecutive parts (the last takes the rest).
std::vector<std::string> pieces_of(const BetaRelease& release) {
  // An unsplit release counts as one piece, so hashing and serving need no case of their own for
  // it.
  if (release.part_count == 0) return {release.archive};
  std::vector<std::string> pieces;
  // Rounds down, and the last piece takes what is left: 10 bytes in 3 parts give 3, 3 and 4. With
  // fewer bytes than parts the size is 0 and all but the last are empty.
  const std::size_t size = release.archive.size() / release.part_count;
  for (std::size_t i = 0; i < release.part_count; ++i) {
    const std::size_t start = i * size;
    pieces.push_back(release.archive.substr(start, i + 1 == release.part_count ? std::string::npos : size));
  }
  return pieces;
}

// Used both to build an address and to find the piece again, so the two agree. An unsplit release
// is "win.zip" at revision 1 and "win.r2.zip" at revision 2; a split one does not show its
// revision.
std::string piece_name(const BetaRelease& release, std::size_t index) {
  if (release.part_count != 0) return "win.zip.part" + std::to_string(index);
  return release.revision == 1 ? "win.zip" : "win.r" + std::to_string(release.revision) + ".zip";
}

}  // namespace

// Held by pointer so that its address stays put: the route handlers keep a reference to it. Both
// servers must outlive it, and no request may reach those handlers once it is gone.
struct BetaService::State {
  HttpsServer& site;
  AccountService& accounts;
  std::string publishable_key;
  std::unique_ptr<EVP_PKEY, KeyDeleter> key;
  std::string public_key;
  std::filesystem::path secret_file;

  // Guards the members below. The key and the paths above are set in the constructor before a
  // route is served and do not change afterwards, so they are read without it.
  mutable std::mutex mutex;
  std::map<std::string, BetaRelease> releases;  // by slug, in slug order
  // By slug: each release's pieces and digests, cut and hashed once when it is published, so that an
  // answer costs no more than a copy of its bytes (a benchmark serves 150 MiB archives).
  struct Cut {
    // Shared and constant, so a reply still being sent keeps its bytes when the slug is published
    // again.
    std::vector<std::shared_ptr<const std::string>> pieces;
    std::vector<std::string> piece_sha256;
    std::string sha256;
  };
  // Has an entry for each slug in `releases`, as publish() writes both under one lock; the
  // cuts.at() calls rely on that.
  std::map<std::string, Cut> cuts;
  std::vector<Json> graduated;
  std::set<std::pair<std::string, std::string>> grants;  // (email, slug)
  std::map<std::string, std::string> issued;             // storage query -> path it opens
  // The hooks run while the mutex is held, so a hook must not call a public method that locks it.
  RecordHook record_hook;
  DocumentHook document_hook;
  StorageHook storage_hook;
  // Each is used up by the first request that finds it.
  std::optional<Reply> plan_reply, catalog_reply, grants_reply;
  std::vector<ReceivedRequest> plans, catalogs, grant_reads, storage;

  State(HttpsServer& s, AccountService& a, std::string k)
      : site(s), accounts(a), publishable_key(std::move(k)) {}

  // Ed25519 takes the message whole and has no separate digest, hence the null digest and the
  // single call. The 64-byte signature becomes 86 characters. It touches nothing that the mutex
  // guards, so it can be called with or without the lock.
  std::string sign(const std::string& payload) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char signature[64];
    std::size_t length = sizeof signature;
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), signature, &length,
                       reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) != 1)
      throw std::runtime_error("cannot sign the plan: " + openssl_error());
    return base64url_unpadded(std::string_view(reinterpret_cast<const char*>(signature), length));
  }

  // Under the mutex.
  Json record_for(const BetaRelease& release, const std::string& email) {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const std::string folder = accounts.base_url() + storage_folder(release.slug, release.release_id);
    // Each call has an effect: it makes a new token and notes the path that the token opens. The
    // path is kept without the host, because it is compared with the path of a request.
    const auto address = [&](std::size_t index) {
      const std::string query = random_text();
      issued[query] = storage_folder(release.slug, release.release_id) + piece_name(release, index);
      return folder + piece_name(release, index) + "?token=" + query;
    };
    // An ordered object, so the payload lists the fields in this order. A whole archive has its
    // address in `url` and an empty `parts`; a split one has an empty `url`. `sha256` and
    // `size_bytes` describe the whole archive in both cases, and `expires_at` is two minutes ahead
    // in Unix seconds.
    Json record{{"slug", release.slug},
                {"release_id", release.release_id},
                {"version", release.version},
                {"revision", release.revision},
                {"kind", "ostv-beta-artifact-v1"},
                {"platform", "win"},
                {"expires_at", now + 120},
                {"identity_fingerprint", hex_sha256(email)},
                {"url", release.part_count == 0 ? address(0) : std::string()},
                {"sha256", cuts.at(release.slug).sha256},
                {"size_bytes", release.archive.size()},
                {"formats", release.formats},
                {"parts", Json::array()}};
    // The pieces follow archive order, so joining them in list order gives the bytes that the
    // record's own digest covers.
    if (release.part_count != 0) {
      const Cut& cut = cuts.at(release.slug);
      for (std::size_t i = 0; i < cut.pieces.size(); ++i)
        record["parts"].push_back(
            {{"url", address(i)}, {"sha256", cut.piece_sha256[i]}, {"size_bytes", cut.pieces[i]->size()}});
    }
    return record;
  }

  // The signature covers the encoded text, not the JSON inside it, so it can be checked on the
  // payload as received, before decoding.
  Json document_for(const Json& record) const {
    const std::string payload = base64url_unpadded(record.dump());
    return Json{{"payload", payload}, {"signature", sign(payload)}};
  }

  // The scheme must match exactly, with its capital and one space; anything else counts as not
  // signed in.
  std::optional<std::string> user(const ReceivedRequest& request) const {
    const std::string authorization = request.header("Authorization");
    const std::string prefix = "Bearer ";
    if (authorization.rfind(prefix, 0) != 0) return std::nullopt;
    return accounts.user_of(authorization.substr(prefix.size()));
  }

  Reply beta_api(const ReceivedRequest& request) {
    // The token is looked up in the account service before this mutex is taken.
    const auto email = user(request);
    std::lock_guard lock(mutex);
    // One path serves both: no query asks for the catalogue, any query asks for a plan.
    if (request.query.empty()) {
      catalogs.push_back(request);
      // Comes before the sign-in check, so a scripted answer goes out whoever asks. The exchange
      // empties the slot, and the next request gets the real answer.
      if (catalog_reply) return std::exchange(catalog_reply, std::nullopt).value();
      if (!email) return json_reply(401, {{"error", "unauthorized"}});
      Json plugins = Json::array();
      for (const auto& [slug, release] : releases) {
        // Releases without a grant are left out, so a user with no grants gets an empty list and
        // not a refusal.
        if (!grants.contains({*email, slug})) continue;
        plugins.push_back({{"slug", slug},
                           {"name", release.name.empty() ? slug : release.name},
                           {"release_id", release.release_id},
                           {"version", release.version},
                           {"artifact_sha256", {{"win", cuts.at(release.slug).sha256}}},
                           {"artifact_revisions", {{"win", release.revision}}},
                           {"platforms", release.platforms},
                           {"formats", {{"win", release.formats}}}});
      }
      // The graduated entries go to every signed-in user, whatever the grants.
      return json_reply(200, {{"plugins", plugins}, {"graduated", graduated}});
    }
    plans.push_back(request);
    if (plan_reply) return std::exchange(plan_reply, std::nullopt).value();
    if (!email) return json_reply(401, {{"error", "unauthorized"}});
    const auto slug = query_value(request.query, "slug");
    const auto release_id = query_value(request.query, "release");
    const auto found = slug ? releases.find(*slug) : releases.end();
    // The first test must stay first, since the second reads through `found`. An unknown slug,
    // another release id, a missing one and a platform other than "win" all get the same 409: a
    // client that asks for "r1" after "r2" was published lands here.
    if (found == releases.end() || found->second.release_id != release_id.value_or("") ||
        query_value(request.query, "platform") != "win")
      return json_reply(409, {{"error", "release changed"}});
    // Past the check above `slug` holds a value, as without one `found` would be the end. An
    // outdated release is thus answered 409 even to a user without a grant.
    if (!grants.contains({*email, *slug})) return json_reply(403, {{"error", "no access"}});
    Json record = record_for(found->second, *email);
    // Runs before signing, so what it changes still carries a valid signature. The document hook
    // below runs after it and can make payload and signature disagree.
    if (record_hook) record_hook(record);
    Json document = document_for(record);
    if (document_hook) document_hook(document);
    return json_reply(200, document);
  }

  Reply grants_table(const ReceivedRequest& request) {
    const auto email = user(request);
    std::lock_guard lock(mutex);
    grant_reads.push_back(request);
    if (grants_reply) return std::exchange(grants_reply, std::nullopt).value();
    // The key is checked before the user, so a request that lacks both is told about the key.
    if (request.header("apikey") != publishable_key) return json_reply(401, {{"message", "Invalid API key"}});
    if (!email) return json_reply(401, {{"message", "JWT expired"}});
    Json rows = Json::array();
    // Counts just this user's rows, so the ids start at "grant-1" in every answer and follow the
    // order of the slugs.
    int id = 1;
    for (const auto& [who, slug] : grants) {
      if (who != *email) continue;
      rows.push_back({{"id", "grant-" + std::to_string(id++)},
                      {"product_slug", slug},
                      {"group_key", "beta"},
                      {"source", "invite"},
                      {"expires_at", nullptr}});
    }
    return json_reply(200, rows);
  }

  // Asks for neither an API key nor a signed-in user: the token in the address is what opens the
  // piece.
  Reply storage_piece(const ReceivedRequest& request) {
    std::lock_guard lock(mutex);
    storage.push_back(request);
    const auto query = query_value(request.query, "token");
    const auto opened = query ? issued.find(*query) : issued.end();
    // A token opens one path, so the one issued for part 0 is refused on part 1. It is not used
    // up, so the same address can be fetched again.
    if (opened == issued.end() || opened->second != request.path)
      return json_reply(400, {{"error", "invalid signature"}});
    // Looks among the releases as they are now. An address issued before its slug was published
    // under another release id passes the check above but matches no piece, and ends in the 404.
    for (const auto& [slug, release] : releases) {
      const auto& pieces = cuts.at(slug).pieces;
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (storage_folder(slug, release.release_id) + piece_name(release, i) != request.path) continue;
        // A scripted answer gets its own copy to change; otherwise the bytes are shared, not copied.
        Reply reply = Reply::with_body(storage_hook ? *pieces[i] : std::string());
        if (storage_hook) {
          storage_hook(i, reply);
        } else {
          reply.shared_body = pieces[i];
        }
        return reply;
      }
    }
    return json_reply(404, {{"error", "not found"}});
  }
};

BetaService::BetaService(HttpsServer& site, AccountService& accounts, std::string publishable_key,
                         const std::filesystem::path& key_folder)
    : state_(std::make_unique<State>(site, accounts, std::move(publishable_key))) {
  State& state = *state_;
  // A new key pair for each service, so a plan signed by one does not verify with the public key
  // of another.
  state.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!state.key) throw std::runtime_error("cannot make the beta key pair: " + openssl_error());
  unsigned char raw[32];
  std::size_t length = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(state.key.get(), raw, &length) != 1 || length != sizeof raw)
    throw std::runtime_error("cannot read the beta public key: " + openssl_error());
  // 32 raw bytes give 44 characters in the standard alphabet with padding, unlike the payload and
  // the signatures.
  state.public_key = base64(raw, length);
  state.secret_file = key_folder / "secret.pem";
  std::filesystem::create_directories(key_folder);
  for (const auto& [name, secret] : {std::pair{"secret.pem", true}, std::pair{"public.pem", false}}) {
    const std::filesystem::path path = key_folder / name;
    // Empties a file left by an earlier run.
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr)
      throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
    const int written =
        secret ? PEM_write_PrivateKey(file, state.key.get(), nullptr, nullptr, 0, nullptr, nullptr)
               : PEM_write_PUBKEY(file, state.key.get());
    // Read at once, before the file is closed. errno is then cleared so that it speaks for fclose
    // alone.
    const std::string reason = written != 1 ? openssl_error() : std::string();
    errno = 0;
    // Checked because buffered text may reach the disk only here, so a full disk can show up as a
    // failed close after a write that seemed to succeed.
    const bool closed = std::fclose(file) == 0;
    if (written != 1) throw std::runtime_error("cannot write " + path.string() + ": " + reason);
    if (!closed) throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
  }
  // The routes come last: a request can arrive as soon as one is served, and by then the key must
  // be ready.
  site.serve("/api/hub-beta", [&state](const ReceivedRequest& request) { return state.beta_api(request); });
  accounts.server().serve("/rest/v1/hub_beta_grants",
                          [&state](const ReceivedRequest& request) { return state.grants_table(request); });
  // A prefix, because slug, release id and piece name vary. It must stay the start of what
  // storage_folder() returns, or issued addresses would not reach this handler.
  accounts.server().serve_prefix(
      "/storage/v1/object/sign/hub-beta/",
      [&state](const ReceivedRequest& request) { return state.storage_piece(request); });
}

BetaService::~BetaService() = default;

const std::string& BetaService::public_key() const { return state_->public_key; }
const std::filesystem::path& BetaService::secret_key_file() const { return state_->secret_file; }

// Replaces an earlier release of the same slug. Cutting and hashing happen under the lock, so
// requests wait and do not see a release without its pieces.
void BetaService::publish(BetaRelease release) {
  std::lock_guard lock(state_->mutex);
  // Copied because `release` is moved from in the same statement that uses the slug as key.
  const std::string slug = release.slug;
  State::Cut cut{.pieces = {}, .piece_sha256 = {}, .sha256 = hex_sha256(release.archive)};
  for (auto& piece : pieces_of(release)) {
    // Hashed before the next line moves the bytes away.
    cut.piece_sha256.push_back(hex_sha256(piece));
    cut.pieces.push_back(std::make_shared<const std::string>(std::move(piece)));
  }
  state_->cuts[slug] = std::move(cut);
  state_->releases[slug] = std::move(release);
}

void BetaService::add_graduated(Json entry) {
  std::lock_guard lock(state_->mutex);
  state_->graduated.push_back(std::move(entry));
}

// Granting twice changes nothing, and the slug need not be published yet: the catalogue shows it
// once it is.
void BetaService::grant(const std::string& email, const std::string& slug) {
  std::lock_guard lock(state_->mutex);
  state_->grants.insert({email, slug});
}

// A hook stays in force for later requests until another replaces it, unlike the scripted replies
// below, which serve once.
void BetaService::script_record(RecordHook hook) {
  std::lock_guard lock(state_->mutex);
  state_->record_hook = std::move(hook);
}
void BetaService::script_document(DocumentHook hook) {
  std::lock_guard lock(state_->mutex);
  state_->document_hook = std::move(hook);
}
void BetaService::script_storage(StorageHook hook) {
  std::lock_guard lock(state_->mutex);
  state_->storage_hook = std::move(hook);
}
// A second reply set before the first was used takes its place; they do not queue.
void BetaService::script_plan_reply(Reply reply) {
  std::lock_guard lock(state_->mutex);
  state_->plan_reply = std::move(reply);
}
void BetaService::script_catalog_reply(Reply reply) {
  std::lock_guard lock(state_->mutex);
  state_->catalog_reply = std::move(reply);
}
void BetaService::script_grants_reply(Reply reply) {
  std::lock_guard lock(state_->mutex);
  state_->grants_reply = std::move(reply);
}

std::string BetaService::sign(const std::string& payload) const { return state_->sign(payload); }
BetaService::Json BetaService::signed_document(const Json& record) const {
  return state_->document_for(record);
}

// The record as a plan would carry it, but unsigned, without the hooks and without asking for a
// grant. Its addresses are live: the tokens are registered, and the storage route accepts them.
BetaService::Json BetaService::plan_record(const std::string& slug, const std::string& email) {
  std::lock_guard lock(state_->mutex);
  const auto found = state_->releases.find(slug);
  if (found == state_->releases.end()) throw std::invalid_argument("no such beta release");
  return state_->record_for(found->second, email);
}

// For slug "synth" and release "r1" this is "/storage/v1/object/sign/hub-beta/synth/r1/". The
// closing slash matters, as piece names are appended directly.
std::string BetaService::storage_folder(const std::string& slug, const std::string& release_id) {
  return "/storage/v1/object/sign/hub-beta/" + slug + "/" + release_id + "/";
}

// Returns a copy made under the lock, so a test can walk it while the server goes on recording.
std::vector<ReceivedRequest> BetaService::plan_requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->plans;
}
std::vector<ReceivedRequest> BetaService::catalog_requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->catalogs;
}
std::vector<ReceivedRequest> BetaService::grants_requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->grant_reads;
}
std::vector<ReceivedRequest> BetaService::storage_requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->storage;
}

}  // namespace hub::test
