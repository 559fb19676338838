// `Credentials`: the access tokens of queued beta jobs, in memory only, keyed by job id. The queue
// commands store a token when they queue a beta job, the install worker takes it out when the job
// starts and forgets any entry after every job, and signing out empties the map. Nothing here is
// ever written to disk.
// Threads: the command thread (queue commands, clear_beta_credentials) and the install worker. Each
// holder keeps the lock for a few map operations only and never across a network request or a job.
// Lock order: the operations lock, then Credentials, then the install queue; never the other way.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/poisonable_lock.h"

namespace hub::engine {

// Job id to access token.
using TokenMap = std::unordered_map<std::string, std::string>;

// The managed state. A poisoned lock (a holder failed while changing the map) is answered with
// beta_credentials_unavailable_sentence by the queue commands and is a fatal internal error elsewhere.
class Credentials : public Poisonable<TokenMap> {};

// The answer of enqueue and retry when the Credentials lock is poisoned.
inline constexpr std::string_view beta_credentials_unavailable_sentence = "Beta credentials unavailable";

// Empties the map (the page calls this when the user signs out). Throws std::logic_error when the
// lock is poisoned: that is a fatal internal error, which the command boundary turns into a sentence.
void clear_beta_credentials(Credentials& credentials);

// Removes the entry of `job_id` and gives its token back, or none when there was none. Throws
// std::logic_error when the lock is poisoned (the worker then fails the job as an unexpected stop).
std::optional<std::string> take_beta_token(Credentials& credentials, std::string_view job_id);

// Removes any entry of `job_id`. Never throws: with a poisoned lock the map is unreachable for
// everyone, so no token can be read from it any more either.
void forget_beta_token(Credentials& credentials, std::string_view job_id) noexcept;

}  // namespace hub::engine
