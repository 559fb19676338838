// prepare_beta_download against the beta stand-in: each plan answer of the table gets its sentence (or
// passes), the earliest failing step decides, and storage is never asked while a plan is checked.
#include "account/beta_plan.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "beta_env.h"
#include "platform/crypto/base64.h"
#include "platform/crypto/ed25519.h"

namespace hub::account {
namespace {

using test::BetaService;
using Json = BetaService::Json;

// The clock that the plan checks read in these tests. Cases set expiries as offsets from it, so
// the edges of the accepted window can be tested to the second, whatever the real time is.
constexpr std::int64_t fixed_now = 1'800'000'000;
const std::string archive(96'000, 'z');

// Replaces the first match only. When `from` is absent the text comes back unchanged, so a case
// that expects a refusal then fails because the plan is accepted, and a stale pattern cannot go
// unnoticed.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class BetaPlan : public ::testing::Test {
 public:
  BetaPlan() {
    publish(4);
    options = world.options();
    options.clock = [] { return fixed_now; };
    // Every plan expires a minute after the fixed clock unless a case says otherwise.
    world.beta.script_record([](Json& record) { record["expires_at"] = fixed_now + 60; });
  }

  // With `parts` at 0 the record carries one address in "url"; otherwise it carries a "parts"
  // list. Cases call this again to switch between the two shapes or to raise the revision.
  void publish(std::size_t parts, std::uint32_t revision = 1) {
    world.beta.publish({.slug = test::beta_slug,
                        .release_id = test::beta_release_id,
                        .version = "3.0.0-beta",
                        .archive = archive,
                        .part_count = parts,
                        .revision = revision,
                        .formats = {"vst3"},
                        .platforms = {"win"},
                        .name = {}});
  }
  // Changes the record before it is signed (the expiry stays a minute ahead).
  void change_record(std::function<void(Json&)> change) {
    // The hook owns `change`, since it runs later, when the plan is requested. The expiry is
    // written first so that `change` can override it, as the expiry cases do.
    world.beta.script_record([change = std::move(change)](Json& record) {
      record["expires_at"] = fixed_now + 60;
      change(record);
    });
  }

  // Reads `options` at the time of the call, so a key or clock that a case has just changed takes
  // effect.
  Result<engine::Download> prepare(const engine::Request& job) {
    return prepare_beta_download(job, world.token, options);
  }

  test::BetaWorld world;
  BetaOptions options;
};

struct Case {
  const char* name;
  std::function<void(BetaPlan&, engine::Request&)> arrange;
  std::string sentence;  // empty: accepted
};

class PlanCase : public BetaPlan {
 public:
  // Each case starts from a fresh job, so changes to it do not carry over. A failed ASSERT leaves
  // only this method: the remaining cases of the table still run, and the trace names the one that
  // failed.
  void run(const Case& c) {
    SCOPED_TRACE(c.name);
    engine::Request job = test::BetaWorld::job();
    c.arrange(*this, job);
    auto plan = prepare(job);
    if (c.sentence.empty()) {
      ASSERT_TRUE(plan.ok()) << plan.error();
      EXPECT_EQ(plan->version, "3.0.0-beta");
      EXPECT_EQ(plan->size_bytes, archive.size());
    } else {
      ASSERT_FALSE(plan.ok());
      EXPECT_EQ(plan.error(), c.sentence);
    }
    // Checked for accepted plans as well as refused ones: preparing a plan must not fetch any part
    // of the archive.
    EXPECT_TRUE(world.beta.storage_requests().empty());
  }
};

// A well-formed key that did not sign the plan. It passes the key's format check, so the refusal
// comes from the signature.
std::string other_key() {
  const auto pair = crypto::ed25519_generate();
  return crypto::base64_encode(std::span<const std::uint8_t>(pair.public_key), crypto::Base64::standard);
}

// The JSON text behind the payload, used to sign the wrong form of it.
std::string decoded_payload(const Json& document) {
  return crypto::base64_decode(document["payload"].get<std::string>(), crypto::Base64::url_safe_unpadded)
      .value();
}

// Passes each part by reference, so `change` edits the record itself; the index is the part's
// place in the list, from 0.
void for_each_part(Json& record, const std::function<void(Json& part, std::size_t index)>& change) {
  for (std::size_t i = 0; i < record["parts"].size(); ++i) change(record["parts"][i], i);
}

const std::string signature_failed(signature_failed_sentence);
const std::string expired(plan_expired_sentence);
const std::string version_changed(beta_version_changed_sentence);
const std::string build_changed(beta_build_changed_sentence);
const std::string bad_part(invalid_part_sentence);
// For a plan with a single address. The same wrong origin, folder or scheme in a parts list gives
// bad_part instead.
const std::string bad_origin(unexpected_origin_sentence);

// Each row breaks one thing in an otherwise valid plan, unless its name says more, and expects the
// sentence of the step that catches it. Rows with an empty sentence mark the accepted side of a
// limit.
TEST_F(PlanCase, TheTableOfPlans) {
  BetaService& beta = world.beta;
  // The accepted window runs from 30 seconds before the clock to 300 after it, both ends included:
  // -30 and 300 pass, -31 and 301 are refused. The offset is captured by value because the
  // returned lambda outlives this call.
  const auto expire_at = [](std::int64_t offset) {
    return [offset](BetaPlan& t, engine::Request&) {
      t.change_record([offset](Json& record) { record["expires_at"] = fixed_now + offset; });
    };
  };
  // Only the part at index 1 is changed; the others stay valid, so one bad address is enough to
  // refuse the whole plan.
  const auto part_url = [](std::string from, std::string to) {
    return [from, to](BetaPlan& t, engine::Request&) {
      t.change_record([from, to](Json& record) {
        record["parts"][1]["url"] = replaced(record["parts"][1]["url"].get<std::string>(), from, to);
      });
    };
  };
  // The release is published without parts first, since only that shape of record has the "url"
  // this edits.
  const auto single_url = [](std::string from, std::string to) {
    return [from, to](BetaPlan& t, engine::Request&) {
      t.publish(0);
      t.change_record(
          [from, to](Json& record) { record["url"] = replaced(record["url"].get<std::string>(), from, to); });
    };
  };
  const std::vector<Case> cases{
      {"four parts, all right", [](BetaPlan&, engine::Request&) {}, ""},
      {"signed by another key",
       [](BetaPlan& t, engine::Request&) { t.options.verification_key = other_key(); }, signature_failed},
      {"signature over the decoded JSON",
       [&beta](BetaPlan&, engine::Request&) {
         // The signature must cover the payload as it is written in base64url, not the JSON it
         // decodes to. This one is made with the right key over the wrong bytes.
         beta.script_document([&beta](Json& doc) { doc["signature"] = beta.sign(decoded_payload(doc)); });
       },
       signature_failed},
      {"payload with one character changed",
       [&beta](BetaPlan&, engine::Request&) {
         beta.script_document([](Json& doc) {
           std::string payload = doc["payload"];
           // Swaps between two letters of the base64url alphabet, so the character is sure to
           // change while the payload stays well encoded. The signature is still the one made for
           // the old text.
           payload[20] = payload[20] == 'Q' ? 'R' : 'Q';
           doc["payload"] = payload;
         });
       },
       signature_failed},
      {"payload with \"=\" added",
       [&beta](BetaPlan&, engine::Request&) {
         // The added "=" makes the text differ from what was signed, and the signature is checked
         // before the encoding. A payload that is signed with its "=" gets the encoding's sentence
         // instead, in a later case.
         beta.script_document([](Json& doc) { doc["payload"] = doc["payload"].get<std::string>() + "="; });
       },
       signature_failed},
      {"expires now-31", expire_at(-31), expired},
      {"expires now+301", expire_at(301), expired},
      {"expires now-30", expire_at(-30), ""},
      {"expires now+300", expire_at(300), ""},
      {"another kind",
       [](BetaPlan& t, engine::Request&) { t.change_record([](Json& r) { r["kind"] = "other"; }); }, expired},
      {"another platform",
       [](BetaPlan& t, engine::Request&) { t.change_record([](Json& r) { r["platform"] = "mac"; }); },
       expired},
      {"a replay after its window",
       [](BetaPlan& t, engine::Request&) {
         t.world.beta.script_record({});
         t.options.clock = [] { return system_seconds() + 400; };
       },
       expired},
      {"for another release",
       [](BetaPlan& t, engine::Request&) {
         // Differs from the granted release in the last digit only.
         t.change_record([](Json& r) { r["release_id"] = "0f1e2d3c-4b5a-6978-8a9b-acbdcedf0012"; });
       },
       version_changed},
      {"for another slug",
       [](BetaPlan& t, engine::Request&) { t.change_record([](Json& r) { r["slug"] = "BXLM"; }); },
       version_changed},
      {"for another version",
       [](BetaPlan& t, engine::Request&) { t.change_record([](Json& r) { r["version"] = "3.0.1-beta"; }); },
       version_changed},
      {"a job without a version", [](BetaPlan&, engine::Request& job) { job.version.reset(); },
       version_changed},
      {"a replayed older build inside its window",
       [](BetaPlan& t, engine::Request& job) {
         // The job remembers a digest other than the plan's. Expiry, slug and version all match,
         // so the digest alone reveals the other build.
         job.beta_sha256 = std::string(64, 'b');
         t.change_record([](Json&) {});
       },
       build_changed},
      {"the job's digest in lower case, the plan's in upper case",
       [](BetaPlan& t, engine::Request& job) {
         // The two digests differ only in letter case and still count as different builds.
         job.beta_sha256 = std::string(64, 'a');
         t.change_record([](Json& r) { r["sha256"] = std::string(64, 'A'); });
       },
       build_changed},
      {"parts listed 1, 0",
       [](BetaPlan& t, engine::Request&) {
         // The parts themselves are intact; their order in the list must follow the numbers in
         // their addresses.
         t.change_record([](Json& r) { std::swap(r["parts"][0], r["parts"][1]); });
       },
       bad_part},
      {"parts numbered from 1",
       [](BetaPlan& t, engine::Request&) {
         t.change_record([](Json& r) {
           for_each_part(r, [](Json& part, std::size_t i) {
             // Numbers count from 0, so ".part0?" becomes ".part1?" and no part matches its place
             // any more. The "?" ties the match to the end of the file name, just before the
             // query.
             part["url"] = replaced(part["url"].get<std::string>(), ".part" + std::to_string(i) + "?",
                                    ".part" + std::to_string(i + 1) + "?");
           });
         });
       },
       bad_part},
      {"a part on the site origin",
       [](BetaPlan& t, engine::Request&) {
         t.change_record([&t](Json& r) {
           // Parts belong on the account server's origin. The site is a server the Hub also talks
           // to, yet an address there is refused.
           r["parts"][1]["url"] = replaced(r["parts"][1]["url"].get<std::string>(),
                                           t.world.accounts.base_url(), t.world.site.base_url());
         });
       },
       bad_part},
      {"a part on localhost", part_url("127.0.0.1", "localhost"), bad_part},
      {"a part in another slug's folder", part_url("/GRANVEK/", "/BXLM/"), bad_part},
      {"a part on http://", part_url("https://", "http://"), bad_part},
      {"a part of 40 MiB + 1",
       [](BetaPlan& t, engine::Request&) {
         // 0x2800001 is 41,943,041 bytes, one over 40 MiB. The parts no longer add up to the total
         // either, but the limit on a part is checked before the sum.
         t.change_record([](Json& r) { r["parts"][0]["size_bytes"] = 0x2800001; });
       },
       bad_part},
      {"parts that add up to less",
       [](BetaPlan& t, engine::Request&) {
         // The total becomes 96,001 bytes while the parts still add up to 96,000.
         t.change_record([](Json& r) { r["size_bytes"] = r["size_bytes"].get<std::uint64_t>() + 1; });
       },
       std::string(incomplete_manifest_sentence)},
      {"nine parts", [](BetaPlan& t, engine::Request&) { t.publish(9); },
       std::string(too_many_parts_sentence)},
      {"revision 2 with parts", [](BetaPlan& t, engine::Request&) { t.publish(4, 2); },
       std::string(too_many_parts_sentence)},
      {"a single address, all right", [](BetaPlan& t, engine::Request&) { t.publish(0); }, ""},
      {"a single address without revision",
       [](BetaPlan& t, engine::Request&) {
         t.publish(0);
         // A missing revision is accepted, unlike a revision of 0, which a later case refuses.
         t.change_record([](Json& r) { r.erase("revision"); });
       },
       ""},
      {"revision 2 at win.r2.zip", [](BetaPlan& t, engine::Request&) { t.publish(0, 2); }, ""},
      {"a single address on the site origin",
       [](BetaPlan& t, engine::Request&) {
         t.publish(0);
         t.change_record([&t](Json& r) {
           r["url"] =
               replaced(r["url"].get<std::string>(), t.world.accounts.base_url(), t.world.site.base_url());
         });
       },
       bad_origin},
      {"a single address on localhost", single_url("127.0.0.1", "localhost"), bad_origin},
      {"a single address in another slug's folder", single_url("/GRANVEK/", "/BXLM/"), bad_origin},
      {"a single address on http://", single_url("https://", "http://"), bad_origin},
      {"revision 2 with win.zip?",
       [](BetaPlan& t, engine::Request&) {
         t.publish(0);
         // The release was published as revision 1, so the address still names win.zip while the
         // record claims revision 2. The two must agree.
         t.change_record([](Json& r) { r["revision"] = 2; });
       },
       bad_origin},
      {"revision 0",
       [](BetaPlan& t, engine::Request&) {
         t.publish(0);
         t.change_record([](Json& r) { r["revision"] = 0; });
       },
       std::string(invalid_revision_sentence)},
      {"a format the archive lacks",
       [](BetaPlan&, engine::Request& job) {
         // The published archive has only vst3, so one missing format refuses the job even though
         // the other is there.
         job.formats = {"vst3", "au"};
       },
       std::string(missing_formats_sentence)},
      {"a digest of 63 digits",
       [](BetaPlan& t, engine::Request&) {
         // The job carries no digest of its own here, so the comparison of builds does not decide
         // and the digest's form does.
         t.change_record([](Json& r) { r["sha256"] = std::string(63, 'a'); });
       },
       std::string(invalid_integrity_sentence)},
      {"a size over 160 MiB",
       [](BetaPlan& t, engine::Request&) { t.change_record([](Json& r) { r["size_bytes"] = 0xA000001; }); },
       std::string(invalid_integrity_sentence)},
      {"a negative size",
       [](BetaPlan& t, engine::Request&) { t.change_record([](Json& r) { r["size_bytes"] = -1; }); },
       std::string(incomplete_plan_sentence)},
      {"a key missing",
       [](BetaPlan& t, engine::Request&) {
         t.change_record([](Json& r) { r.erase("identity_fingerprint"); });
       },
       std::string(incomplete_plan_sentence)},
      {"failing several steps",
       [](BetaPlan& t, engine::Request&) {
         // The slug and the digest would each give a sentence of their own; the expiry, 900
         // seconds ahead, is checked before them and decides.
         t.change_record([](Json& r) {
           r["expires_at"] = fixed_now + 900;
           r["slug"] = "BXLM";
           r["parts"] = Json::array();
           r["sha256"] = "short";
         });
       },
       expired},
      {"no payload",
       [&beta](BetaPlan&, engine::Request&) { beta.script_document([](Json& d) { d.erase("payload"); }); },
       std::string(missing_signed_metadata_sentence)},
      {"an answer that is a list",
       [&beta](BetaPlan&, engine::Request&) { beta.script_plan_reply(test::Reply::with_body("[1]")); },
       std::string(missing_signed_metadata_sentence)},
      {"no signature",
       [&beta](BetaPlan&, engine::Request&) { beta.script_document([](Json& d) { d["signature"] = 7; }); },
       std::string(missing_signature_sentence)},
      {"a signature in standard base64",
       [&beta](BetaPlan&, engine::Request&) {
         // The signature has to be unpadded base64url. Its form is checked before it is verified,
         // hence a different sentence from signature_failed.
         beta.script_document([](Json& d) { d["signature"] = d["signature"].get<std::string>() + "=="; });
       },
       std::string(invalid_signature_sentence)},
      {"a signed payload that is not base64url",
       [&beta](BetaPlan&, engine::Request&) {
         beta.script_document([&beta](Json& d) {
           d["payload"] = "e30=";
           // The signature is valid for exactly this text, so the signature step passes and the
           // "=" in the payload is what gets refused.
           d["signature"] = beta.sign("e30=");
         });
       },
       std::string(invalid_payload_sentence)},
      {"a signed payload that is not JSON",
       [&beta](BetaPlan&, engine::Request&) {
         beta.script_document([&beta](Json& d) {
           // JSON cut off after a key, but properly encoded and signed, so the plan gets past the
           // signature and the decoding and fails at the parsing.
           const std::string payload = crypto::base64_encode("{\"slug\":", crypto::Base64::url_safe_unpadded);
           d["payload"] = payload;
           d["signature"] = beta.sign(payload);
         });
       },
       std::string(incomplete_plan_sentence)},
      {"an override key of 43 characters",
       [](BetaPlan& t, engine::Request&) { t.options.verification_key.pop_back(); },
       std::string(invalid_verification_key_sentence)},
      {"an override key with bad padding",
       [](BetaPlan& t, engine::Request&) {
         // Stray bits in the last character before "=": never a canonical text.
         t.options.verification_key[42] = 'B';
       },
       std::string(invalid_verification_key_sentence)},
      {"a clock before 1970", [](BetaPlan& t, engine::Request&) { t.options.clock = [] { return -5; }; },
       std::string(check_clock_sentence)},
  };
  // Undoes what the last case changed: the document hook, the record hook, the published release
  // and the options. The clock comes after the options because assigning them replaces it. A case
  // that changes anything else in the world needs its own reset here.
  for (const auto& c : cases) {
    world.beta.script_document({});
    change_record([](Json&) {});
    publish(4);
    options = world.options();
    options.clock = [] { return fixed_now; };
    run(c);
  }
}

TEST_F(BetaPlan, PayloadWrittenWithJsonEscapesVerifies) {
  const Json record = [&] {
    Json r = world.beta.plan_record(test::beta_slug, test::beta_user);
    // An expiry equal to the clock lies inside the accepted window.
    r["expires_at"] = fixed_now;
    return r;
  }();
  const std::string text = world.beta.signed_document(record).dump();
  // Every "A" of the payload written as \u0041: the signature covers the text after unescaping.
  std::string escaped;
  // 11 is the length of "payload":" with its quotes and colon, so `start` is the first character
  // of the value. This relies on dump() writing no spaces. Base64url text has no quotes, so the
  // next one ends the value.
  const auto start = text.find("\"payload\":\"") + 11;
  const auto end = text.find('"', start);
  for (std::size_t i = 0; i < text.size(); ++i)
    escaped += (i >= start && i < end && text[i] == 'A') ? std::string("\\u0041") : std::string(1, text[i]);
  // Without an "A" in the payload nothing would be escaped, and the test would pass without
  // proving anything.
  ASSERT_NE(escaped, text);
  world.beta.script_plan_reply(test::Reply::with_body(escaped));
  auto plan = prepare(test::BetaWorld::job());
  ASSERT_TRUE(plan.ok()) << plan.error();
  EXPECT_EQ(plan->parts.size(), 4u);
}

TEST_F(BetaPlan, APlanForAnotherUserIsAcceptedAUserWithoutAGrantIsRefused) {
  // The plan names another user than the token's owner, but it is properly signed for the
  // requested release. The user in a plan is not compared with the signed-in one.
  Json record = world.beta.plan_record(test::beta_slug, "someone.else@ostrevan.test");
  record["expires_at"] = fixed_now;
  world.beta.script_plan_reply(test::Reply::with_body(world.beta.signed_document(record).dump()));
  EXPECT_TRUE(prepare(test::BetaWorld::job()).ok());

  // A valid token for a user who was never granted the beta. The call bypasses prepare(), which
  // sends the granted user's token.
  const std::string stranger = world.accounts.issue_access_token("stranger@ostrevan.test");
  auto refused = prepare_beta_download(test::BetaWorld::job(), stranger, options);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), beta_no_access_sentence);
}

TEST_F(BetaPlan, TheJobsOwnChecksComeFirstAndSendNothing) {
  engine::Request job = test::BetaWorld::job();
  job.beta_release.reset();
  EXPECT_EQ(prepare(job).error(), missing_beta_release_sentence);
  // In turn: one digit short, the right length with the first dash one place late, and a last
  // character that is not hexadecimal.
  for (const std::string release :
       {"0f1e2d3c-4b5a-6978-8a9b-acbdcedf001", "0f1e2d3c4-b5a-6978-8a9b-acbdcedf0011",
        "0f1e2d3c-4b5a-6978-8a9b-acbdcedf001g"}) {
    job.beta_release = release;
    EXPECT_EQ(prepare(job).error(), invalid_beta_release_sentence) << release;
  }
  job = test::BetaWorld::job();
  // Slugs are case-sensitive, and a malformed one shares the sentence of a malformed release.
  job.slug = "granvek";
  EXPECT_EQ(prepare(job).error(), invalid_beta_release_sentence);
  // The refusals above came from the job alone. This also makes the count of one request below
  // exact.
  EXPECT_TRUE(world.beta.plan_requests().empty());

  // The query and the one header of the Hub's own.
  ASSERT_TRUE(prepare(test::BetaWorld::job()).ok());
  const auto sent = world.beta.plan_requests();
  ASSERT_EQ(sent.size(), 1u);
  // Compares the whole query, so the order of the parameters and the absence of others are checked
  // too.
  EXPECT_EQ(sent[0].query, std::string("slug=GRANVEK&release=") + test::beta_release_id + "&platform=win");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + world.token);
}

// An independent signer: the openssl tool makes the key pair and signs the payload.
TEST_F(BetaPlan, APlanSignedWithTheOpensslToolVerifies) {
  const auto key = world.home / "tool.pem";
  const auto payload_file = world.home / "payload.txt";
  const auto signature_file = world.home / "signature.bin";
  const auto public_file = world.home / "public.der";
  // The test needs the openssl tool on the PATH; a command that fails stops it here.
  ASSERT_EQ(std::system(("openssl genpkey -algorithm ed25519 -out " + key.string()).c_str()), 0);
  ASSERT_EQ(
      std::system(("openssl pkey -in " + key.string() + " -pubout -outform DER -out " + public_file.string())
                      .c_str()),
      0);
  Json record = world.beta.plan_record(test::beta_slug, test::beta_user);
  record["expires_at"] = fixed_now;
  const std::string payload = world.beta.signed_document(record)["payload"];
  world.home.write("payload.txt", payload);
  // Ed25519 signs the message itself rather than a digest of it, which -rawin asks for. The
  // signature covers the file's exact bytes, so a newline added to the payload there would break
  // it.
  ASSERT_EQ(std::system(("openssl pkeyutl -sign -rawin -inkey " + key.string() + " -in " +
                         payload_file.string() + " -out " + signature_file.string())
                            .c_str()),
            0);
  const std::string der = test::read_file(public_file);
  ASSERT_EQ(der.size(), 44u);  // the SubjectPublicKeyInfo prefix and the 32 key bytes
  // Skips the 12 bytes of prefix and keeps the 32 of the key. In standard base64 these make 44
  // characters, the last one "=", which is the form the option expects.
  options.verification_key = crypto::base64_encode(der.substr(12), crypto::Base64::standard);
  const Json document{{"payload", payload},
                      {"signature", crypto::base64_encode(test::read_file(signature_file),
                                                          crypto::Base64::url_safe_unpadded)}};
  world.beta.script_plan_reply(test::Reply::with_body(document.dump()));
  auto plan = prepare(test::BetaWorld::job());
  ASSERT_TRUE(plan.ok()) << plan.error();

  // The stand-in's own key no longer verifies it.
  options.verification_key = world.beta.public_key();
  world.beta.script_plan_reply(test::Reply::with_body(document.dump()));
  EXPECT_EQ(prepare(test::BetaWorld::job()).error(), signature_failed_sentence);
}

TEST(BetaPlanKey, TheOverrideIsReadOnlyInTheTestConfiguration) {
  ::setenv("OSTREVAN_HUB_BETA_PUBKEY", "short", 1);
  // The variable is read while the options are constructed, so it has to be set before this line.
  // The value is taken as it stands; its form is checked only when a plan is prepared.
  const BetaOptions options;
  if constexpr (config::test_configuration) {
    EXPECT_EQ(options.verification_key, "short");
  } else {
    // In other configurations the variable has no effect and the built-in key stays.
    EXPECT_EQ(options.verification_key, config::beta_pubkey);
  }
  ::unsetenv("OSTREVAN_HUB_BETA_PUBKEY");
  // With the variable gone, new options hold the built-in key in either configuration.
  EXPECT_EQ(BetaOptions().verification_key, config::beta_pubkey);
}

}  // namespace
}  // namespace hub::account
