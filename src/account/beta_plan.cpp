/*
 * Turns a signed plan from the beta service into an engine::Download, or into the sentence of the
 * first check that fails. prepare_beta_download sets the order: check the job's identifiers, ask
 * the service, verify the signature over the payload text, decode it, then hold the record against
 * the job and the clock. On that path the record is parsed only once its signature has held. The
 * job, not the answer, is the measure for slug, release, version, formats and storage folder.
 */
#include "account/beta_plan.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "engine/install_queue.h"
#include "platform/crypto/base64.h"
#include "platform/crypto/ed25519.h"
#include "platform/json/reader.h"

namespace hub::account {
namespace {

constexpr std::int64_t expiry_past_seconds = 30;
constexpr std::int64_t expiry_future_seconds = 300;
constexpr std::size_t digest_length = 64;

// The plan record as the service signs it; fields that the job runner does not take are checked here
// and then dropped.
struct PlanRecord {
  std::string slug;
  std::string release_id;
  std::string version;
  std::uint32_t revision = 1;
  std::string kind;
  std::string platform;
  std::uint64_t expires_at = 0;
  std::string identity_fingerprint;
  std::string url;
  std::string sha256;
  std::uint64_t size_bytes = 0;
  std::vector<std::string> formats;
  std::vector<engine::BetaPart> parts;
};

// Takes either letter case, as does the digest comparison in the download.
bool is_hex_digest(std::string_view text) {
  return text.size() == digest_length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

Result<engine::BetaPart> read_part(const json::Value& value) {
  // The reads do not stop at a bad field; finish() reports it, so nothing read here may be used
  // before that check.
  json::ObjectReader in(value);
  engine::BetaPart part{.url = in.text("url"),
                        .sha256 = in.text("sha256"),
                        .size_bytes = in.integer<std::uint64_t>("size_bytes")};
  if (auto done = in.finish(); !done) return done.failure();
  return part;
}

Result<PlanRecord> read_record(std::string_view payload) {
  auto value = json::parse(payload);
  if (!value) return value.failure();
  json::ObjectReader in(*value);
  // `revision` falls back to 1 and `parts` to an empty list, which check_origin takes as a plan
  // for a single archive. Each part goes through read_part.
  PlanRecord record{.slug = in.text("slug"),
                    .release_id = in.text("release_id"),
                    .version = in.text("version"),
                    .revision = in.integer_or<std::uint32_t>("revision", 1),
                    .kind = in.text("kind"),
                    .platform = in.text("platform"),
                    .expires_at = in.integer<std::uint64_t>("expires_at"),
                    .identity_fingerprint = in.text("identity_fingerprint"),
                    .url = in.text("url"),
                    .sha256 = in.text("sha256"),
                    .size_bytes = in.integer<std::uint64_t>("size_bytes"),
                    .formats = in.text_list("formats"),
                    .parts = in.list_or_empty("parts", read_part)};
  if (auto done = in.finish(); !done) return done.failure();
  return record;
}

bool within_window(std::uint64_t expires_at, std::int64_t now) {
  // A value above the signed maximum would turn negative in the cast below, so it is refused
  // first.
  if (expires_at > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
  const auto expires = static_cast<std::int64_t>(expires_at);
  // At now = 1000 this accepts expiry times from 970 to 1300, both ends included: a plan may have
  // run out up to 30 seconds ago, but may not reach more than five minutes ahead. check_beta_plan
  // has already refused a negative `now`, so the subtraction cannot overflow.
  return expires >= now - expiry_past_seconds && expires <= now + expiry_future_seconds;
}

// An empty selection passes, since there is nothing to miss.
bool has_every_format(const std::vector<std::string>& selected, const std::vector<std::string>& offered) {
  return std::all_of(selected.begin(), selected.end(), [&](const std::string& format) {
    return std::find(offered.begin(), offered.end(), format) != offered.end();
  });
}

// The storage addresses: the single archive or each part, checked against the release's folder.
Result<void> check_origin(const PlanRecord& record, const engine::Request& job,
                          std::string_view account_url) {
  // Built from the job's own slug and release, so an address in another release's folder does not
  // match. The release is dereferenced unchecked: check_beta_plan must have established that it is
  // set.
  const std::string prefix = std::string(account_url) + "/storage/v1/object/sign/hub-beta/" + job.slug + "/" +
                             *job.beta_release + "/" + std::string(beta_platform);
  if (record.parts.empty()) {
    // Revision 1 has to end in ".zip?", revision 3 in ".r3.zip?". The question mark closes the
    // file name, so a longer one such as ".zip.part0?" does not match.
    const std::string suffix = record.revision == 1 ? "" : ".r" + std::to_string(record.revision);
    if (!record.url.starts_with(prefix + suffix + ".zip?"))
      return fail(std::string(unexpected_origin_sentence));
    return ok();
  }
  // Parts are accepted for revision 1 alone, which is why the part names below carry no revision
  // suffix.
  if (record.revision != 1 || record.parts.size() > max_beta_parts)
    return fail(std::string(too_many_parts_sentence));
  std::uint64_t total = 0;
  // The position is part of the expected name: the first address must hold ".zip.part0?", the
  // second ".zip.part1?". Swapped, repeated or skipped parts therefore fail, which matters because
  // the download joins them in list order.
  for (std::size_t index = 0; index < record.parts.size(); ++index) {
    const auto& part = record.parts[index];
    if (!part.url.starts_with(prefix + ".zip.part" + std::to_string(index) + "?") || part.size_bytes < 1 ||
        part.size_bytes > max_beta_part_bytes || !is_hex_digest(part.sha256))
      return fail(std::string(invalid_part_sentence));
    // Tested before the addition, because an unsigned sum would wrap round and could then match
    // the stated size.
    if (part.size_bytes > std::numeric_limits<std::uint64_t>::max() - total)
      return fail(std::string(invalid_archive_size_sentence));
    total += part.size_bytes;
  }
  // The download checks the finished archive against this same total, so a mismatch is caught
  // before any part is fetched.
  if (total != record.size_bytes) return fail(std::string(incomplete_manifest_sentence));
  return ok();
}

}  // namespace

// The values go in unescaped, so the slug and release must have passed the identifier checks
// first. An absent release leaves its parameter empty.
std::string beta_plan_query(const engine::Request& job) {
  return "?slug=" + job.slug + "&release=" + job.beta_release.value_or("") +
         "&platform=" + std::string(beta_platform);
}

Result<std::string> verified_beta_payload(const json::Value& answer, std::string_view key_text) {
  // Gives nullptr for an answer that is not an object as well as for a missing or non-string
  // member. The pointer looks into `answer`.
  const auto member = [&answer](std::string_view key) -> const std::string* {
    if (!answer.is_object()) return nullptr;
    const auto found = answer.find(key);
    return found != answer.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
  };
  const std::string* payload = member("payload");
  if (payload == nullptr) return fail(std::string(missing_signed_metadata_sentence));
  const std::string* signature_text = member("signature");
  if (signature_text == nullptr) return fail(std::string(missing_signature_sentence));

  auto key = crypto::base64_decode(key_text, crypto::Base64::standard);
  if (!key) return fail(std::string(invalid_verification_key_sentence));
  auto signature = crypto::base64_decode(*signature_text, crypto::Base64::url_safe_unpadded);
  if (!signature) return fail(std::string(invalid_signature_sentence));

  crypto::Ed25519PublicKey public_key{};
  crypto::Ed25519Signature signature_bytes{};
  // The lengths must match before the copies below, which would otherwise write past the fixed
  // arrays or leave part of them zero.
  if (key->size() != public_key.size() || signature->size() != signature_bytes.size())
    return fail(std::string(signature_failed_sentence));
  std::copy(key->begin(), key->end(), reinterpret_cast<char*>(public_key.data()));
  std::copy(signature->begin(), signature->end(), reinterpret_cast<char*>(signature_bytes.data()));
  // The signature covers the payload's characters as the answer holds them (after JSON unescaping).
  if (!crypto::ed25519_verify(signature_bytes, std::string_view(*payload), public_key))
    return fail(std::string(signature_failed_sentence));

  // Decoded only after the signature has held; the verification covers the encoded text, not these
  // bytes.
  auto decoded = crypto::base64_decode(*payload, crypto::Base64::url_safe_unpadded);
  if (!decoded) return fail(std::string(invalid_payload_sentence));
  return std::move(*decoded);
}

Result<engine::Download> check_beta_plan(std::string_view payload, const engine::Request& job,
                                         std::int64_t now, std::string_view account_url) {
  auto read = read_record(payload);
  // Every parse or field error becomes this one sentence; the reader's own detail is dropped.
  if (!read) return fail(std::string(incomplete_plan_sentence));
  const PlanRecord& record = *read;
  if (now < 0) return fail(std::string(check_clock_sentence));
  if (record.kind != beta_record_kind || record.platform != beta_platform ||
      !within_window(record.expires_at, now))
    return fail(std::string(plan_expired_sentence));
  // The job must name both a release and a version, or nothing can match. This also guards the
  // dereference in check_origin.
  if (record.slug != job.slug || !job.beta_release || record.release_id != *job.beta_release ||
      !job.version || record.version != *job.version)
    return fail(std::string(beta_version_changed_sentence));
  if (!is_hex_digest(record.sha256) || !is_hex_digest(record.identity_fingerprint) || record.size_bytes < 1 ||
      record.size_bytes > max_beta_archive_bytes)
    return fail(std::string(invalid_integrity_sentence));
  if (!has_every_format(job.formats, record.formats)) return fail(std::string(missing_formats_sentence));
  // The pin is optional and compared character by character, so letter case counts here.
  if (job.beta_sha256 && *job.beta_sha256 != record.sha256)
    return fail(std::string(beta_build_changed_sentence));
  // Refuses 0 as well, before check_origin derives the file name from the revision.
  if (record.revision < 1 || record.revision > max_beta_revision)
    return fail(std::string(invalid_revision_sentence));
  if (auto origin = check_origin(record, job, account_url); !origin) return origin.failure();
  return engine::Download{.version = record.version,
                          .sha256 = record.sha256,
                          .url = record.url,
                          .size_bytes = record.size_bytes,
                          .parts = record.parts};
}

Result<engine::Download> prepare_beta_download(const engine::Request& job, const std::string& access_token,
                                               const BetaOptions& options) {
  // Checked before any request goes out, because both identifiers become part of its address.
  if (!job.beta_release) return fail(std::string(missing_beta_release_sentence));
  if (!engine::is_beta_release_identifier(*job.beta_release) || !engine::is_valid_slug(job.slug))
    return fail(std::string(invalid_beta_release_sentence));
  auto answer = beta_api_get(access_token, beta_plan_query(job), options);
  if (!answer) return answer.failure();
  auto payload = verified_beta_payload(*answer, options.verification_key);
  if (!payload) return payload.failure();
  // The clock is read after the answer has arrived, so the time spent waiting counts towards the
  // plan's expiry.
  return check_beta_plan(*payload, job, options.clock(), options.account_url);
}

}  // namespace hub::account
