// Endpoints and keys in effect for this process.
// The build-time settings hold; only a test-configuration build lets the environment override them
// (OSTREVAN_HUB_SITE, OSTREVAN_HUB_ACCOUNT_URL, OSTREVAN_HUB_CA_FILE, ...) and set the crash tests'
// kill point (OSTREVAN_HUB_KILL_AT). This is the one place that reads those variables. Safe from any
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hub {

// The value of an override variable, or none: always none outside the test configuration, and
// none when the variable is unset or empty.
std::optional<std::string> test_override(std::string_view variable);

// The maker's site origin without a trailing slash, e.g. "https://www.ostrevan.com".
std::string site_origin();
// The account service's base address without a trailing slash.
std::string account_url();
// An extra CA bundle that TLS trusts besides the system's (tests only), or none.
std::optional<std::string> extra_ca_file();
// The minisign public key of Hub updates (standard base64 of the two-line key file); tests sign their
// own updates and name the key in OSTREVAN_HUB_UPDATE_PUBKEY.
std::string update_pubkey();
// How long Google sign-in waits for the browser: 180 s; the test configuration shortens it with
// OSTREVAN_HUB_GOOGLE_WAIT_MS (a positive count of milliseconds; anything else keeps 180 s).
std::chrono::milliseconds google_wait();

// The Ed25519 public key of signed beta download plans (44 characters of standard base64); tests sign
// their own plans and name the key in OSTREVAN_HUB_BETA_PUBKEY, which is passed on unchecked.
std::string beta_pubkey();
// What the unique ids read as the clock and as this process's id. The test configuration can freeze
// either, as a sandbox or a machine whose clock was never set gives them: OSTREVAN_HUB_ID_CLOCK_NS
// (nanoseconds since the Unix epoch, negative for a clock before it) and OSTREVAN_HUB_ID_PROCESS (a
// process id). None outside the test configuration, when unset, or when the text is no such number.
std::optional<std::int64_t> id_clock_override();
std::optional<std::uint32_t> id_process_override();

// The named step at which this process kills itself (core/kill_points.h), or none; the whole-program
// crash tests set it. Always none outside the test configuration.
std::optional<std::string> kill_step();

}  // namespace hub
