/*
 * Fetches JSON with a bearer token from two services and prepares it for callers. The catalog path
 * runs through beta_api_get, which turns a failed exchange into a fixed sentence, then checks each
 * plugin element before complete_row writes this machine's installed state into it in place. The
 * grants path makes its own request and sorts the statuses by rules of its own. Both take the
 * status from the response when there is one, and otherwise from the head that the exchange kept.
 */
#include "account/beta_api.h"

#include <algorithm>
#include <utility>

#include "account/beta_http.h"
#include "core/overrides.h"
#include "engine/locations.h"
#include "hub/build_config.h"
#include "platform/base/utf8.h"

namespace hub::account {
namespace {

// Rows are ordered by created_at, which is not among the selected columns, so a caller has to keep
// the order of the answer: it cannot sort by that date again.
constexpr std::string_view grants_path =
    "/rest/v1/hub_beta_grants?select=id,product_slug,group_key,source,expires_at&order=created_at.desc";
// Digest records share one map with the version records, which are keyed by the bare slug. The
// '@', ':' and lower case letters cannot occur in a slug that is_catalog_slug accepts, so the two
// kinds of key never collide.
constexpr std::string_view beta_digest_prefix = "@beta-sha256:";
constexpr std::size_t max_catalog_slug_length = 64;

net::Options request_options(std::chrono::milliseconds timeout, std::uint64_t cap,
                             const BetaOptions& options) {
  net::Options policy;
  policy.total_timeout = timeout;
  policy.connect_timeout = timeout;
  policy.decode_content = true;
  policy.max_body_bytes = cap;
  if (options.extra_ca_file) policy.extra_ca_file = *options.extra_ca_file;
  return policy;
}

std::string status_sentence(int status) {
  switch (status) {
    case 401:
      return std::string(beta_sign_in_again_sentence);
    case 403:
      return std::string(beta_no_access_sentence);
    case 404:
    case 503:
      return std::string(beta_unavailable_sentence);
    case 409:
      return std::string(beta_changed_sentence);
    default:
      return std::string(beta_load_failed_sentence);
  }
}

// Accepts 1 to 64 ASCII characters: "MY-SYNTH_2" passes, "my-synth" and "A/B" do not. The slug
// goes on to the lookups of installed copies and of the destination, so dots and path separators
// have to be refused before complete_row runs.
bool is_catalog_slug(std::string_view slug) {
  if (slug.empty() || slug.size() > max_catalog_slug_length) return false;
  return std::all_of(slug.begin(), slug.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// `object`.`win` when `object` is an object holding it; else nullptr.
const json::Value* win_member(const json::Value& element, std::string_view key) {
  // The returned pointer looks into `element`, so use it before that element is changed.
  const auto found = element.find(key);
  if (found == element.end() || !found->is_object()) return nullptr;
  const auto win = found->find("win");
  return win == found->end() ? nullptr : &*win;
}

// Completes one checked element in place with the installed state of this machine.
void complete_row(const AppData& app, const TextMap& records, json::Value& element) {
  // Both members must already be strings, which beta_catalog checks before the call. They are
  // copied out because the element is written to further down.
  const std::string slug = element["slug"].get<std::string>();
  const std::string version = element["version"].get<std::string>();

  // Bundles found on disk decide whether the plugin counts as installed; a version record without
  // a bundle does not.
  json::Value locations = json::Value::array();
  for (const auto& copy : engine::installed_bundle_copies(app, slug))
    locations.push_back(engine::display_path(copy));
  const bool installed = !locations.empty();

  // Not installed shows the offered version, installed shows the recorded one. A copy without a
  // record shows "?", which differs from an offered "1.2.0" and so leads to an update below.
  std::string ver = version;
  if (installed) {
    const auto recorded = records.find(slug);
    ver = recorded != records.end() ? recorded->second : "?";
  }

  std::optional<std::string> digest;
  if (const auto* win = win_member(element, "artifact_sha256"); win != nullptr && win->is_string())
    digest = win->get<std::string>();
  // A missing, negative or fractional revision leaves this at 1. The signed test admits a
  // non-negative number that the parser holds as a signed integer.
  std::uint64_t revision = 1;
  if (const auto* win = win_member(element, "artifact_revisions");
      win != nullptr &&
      (win->is_number_unsigned() || (win->is_number_integer() && win->get<std::int64_t>() >= 0)))
    revision = win->get<std::uint64_t>();

  // Catches a rebuild under an unchanged version. With version and record both "1.2.0", revision 2
  // and a digest other than the recorded one, this turns true and `update` becomes "1.2.0"
  // although the versions agree. A missing digest record counts as a different build; revisions 0
  // and 1 never do.
  bool build_update = false;
  if (installed && revision >= 2 && digest) {
    const auto recorded = records.find(std::string(beta_digest_prefix) + slug);
    build_update = recorded == records.end() || recorded->second != *digest;
  }

  element["installed"] = installed;
  element["ver"] = ver;
  // NOTE: where the Hub sets none of these, what the service sent stays: the service may offer an
  // update or warn by itself, and a digest of its own pins the plan to one build (a stricter road).
  if (installed && (ver != version || build_update)) element["update"] = version;
  if (digest) element["beta_sha256"] = *digest;
  element["beta_revision"] = revision;
  element["build_update"] = build_update;
  element["install_locations"] = std::move(locations);
  // A destination that cannot be determined becomes a warning on this row and does not fail the
  // catalog.
  if (auto destination = engine::plugin_destination(app, slug); !destination)
    element["install_warning"] = destination.error();
  element["phase"] = "beta";
  element["blurb"] = "Early access release";
  bool available = false;
  if (const auto platforms = element.find("platforms"); platforms != element.end() && platforms->is_array())
    available = std::find(platforms->begin(), platforms->end(), json::Value("win")) != platforms->end();
  element["available"] = available;
  // The conditional yields a copy of the list, so adding the new member cannot disturb the value
  // being stored.
  const json::Value* formats = win_member(element, "formats");
  element["beta_formats"] = formats != nullptr ? *formats : json::Value::array();
}

}  // namespace

// Floor matters before the epoch: -0.5 s becomes -1, where truncation would give 0 and slip past
// the negative clock check in check_beta_plan.
std::int64_t system_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::floor<std::chrono::seconds>(since).count();
}

// The settings are read once, here, while `clock` holds the function itself and gives a fresh time
// at each call.
BetaOptions::BetaOptions()
    : site_origin(hub::site_origin()),
      account_url(hub::account_url()),
      publishable_key(config::account_publishable_key),
      verification_key(hub::beta_pubkey()),
      clock(system_seconds),
      extra_ca_file(hub::extra_ca_file()) {}

Result<json::Value> beta_api_get(std::string_view access_token, std::string_view query,
                                 const BetaOptions& options) {
  net::Request request;
  request.method = net::Method::get;
  // The query is appended without escaping, so its parts must be checked beforehand, as
  // prepare_beta_download does for the slug and the release.
  request.url = options.site_origin + "/api/hub-beta" + std::string(query);
  request.headers = {{"Authorization", "Bearer " + std::string(access_token)}};

  auto [response, status] =
      fetch_without_redirects(request, request_options(options.api_timeout, beta_api_body_limit, options));
  // The status goes first: a 403 whose body broke off still gets the no-access sentence, not the
  // unreadable one.
  if (!response) {
    if (status && *status >= 400) return fail(status_sentence(*status));
    // A head came (a redirect or a success whose body broke or passed the limit), or libcurl stopped
    // at a redirect it was not allowed to follow: an answer, but none to read.
    if (status || response.kind() == net::Failure::too_many_redirects ||
        response.kind() == net::Failure::not_https)
      return fail(std::string(beta_unreadable_sentence));
    return fail(std::string(beta_unreachable_sentence));
  }
  if (response->status >= 400) return fail(status_sentence(response->status));
  if (is_redirect_status(response->status)) return fail(std::string(beta_unreadable_sentence));
  auto document = json::parse(response->body);
  if (!document) return fail(std::string(beta_unreadable_sentence));
  return std::move(*document);
}

Result<json::Value> beta_catalog(const AppData& app, std::string_view access_token,
                                 const BetaOptions& options) {
  auto document = beta_api_get(access_token, "", options);
  if (!document) return document.failure();
  // Read once, after the answer has arrived: every row is compared with the same snapshot, and a
  // failed request costs no disk access.
  const TextMap records = load_installed_versions(app);
  if (!document->is_object()) return fail(std::string(invalid_beta_catalog_sentence));
  const auto plugins = document->find("plugins");
  if (plugins == document->end() || !plugins->is_array())
    return fail(std::string(invalid_beta_catalog_sentence));
  for (auto& element : *plugins) {
    // One bad element fails the whole catalog, and rows completed before it are dropped with the
    // document.
    if (!element.is_object()) return fail(std::string(invalid_beta_plugin_sentence));
    const auto slug = element.find("slug");
    if (slug == element.end() || !slug->is_string()) return fail(std::string(invalid_beta_plugin_sentence));
    if (!is_catalog_slug(slug->get_ref<const std::string&>()))
      return fail(std::string(invalid_beta_identifier_sentence));
    const auto version = element.find("version");
    if (version == element.end() || !version->is_string())
      return fail(std::string(missing_beta_version_sentence));
    complete_row(app, records, element);
  }
  return std::move(*document);
}

Result<json::Value> beta_access(std::string_view access_token, const BetaOptions& options) {
  net::Request request;
  request.method = net::Method::get;
  request.url = options.account_url + std::string(grants_path);
  request.headers = {{"apikey", options.publishable_key},
                     {"Authorization", "Bearer " + std::string(access_token)}};

  auto [response, status] = fetch_without_redirects(
      request, request_options(options.access_timeout, beta_access_body_limit, options));
  // 0 stands for no head at all. A failed exchange can still carry a status, so a 401 with a
  // broken body is reported as an expired session.
  const int answered = response ? response->status : status.value_or(0);
  if (answered == 401) return fail(std::string(beta_access_expired_sentence));
  // A 404 is an answer here, not an error: the caller gets an empty list marked as not configured.
  if (answered == 404) return json::Value{{"configured", false}, {"grants", json::Value::array()}};
  // NOTE: a redirect is refused like any failure: the token and the key are never sent on.
  if (answered == 0 || answered >= 400 || is_redirect_status(answered))
    return fail(std::string(beta_access_unloaded_sentence));
  // Here a success head came, but its body could not be fetched whole.
  if (!response) return fail(std::string(beta_access_unreadable_sentence));
  // Invalid bytes are replaced first so that the parser is given valid UTF-8; beta_api_get parses
  // its body as it came.
  auto rows = json::parse(replace_invalid_utf8(response->body));
  if (!rows || !rows->is_array()) return fail(std::string(beta_access_invalid_sentence));
  return json::Value{{"configured", true}, {"grants", std::move(*rows)}};
}

}  // namespace hub::account
