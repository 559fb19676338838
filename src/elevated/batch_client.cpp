#include "elevated/batch_client.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "cleanup/fingerprint.h"
#include "core/kill_points.h"
#include "core/unique_id.h"
#include "elevated/manifest.h"
#include "elevated/nonce.h"
#include "elevated/plan_validation.h"
#include "engine/locations.h"
#include "engine/products.h"
#include "platform/base/exception_text.h"
#include "platform/net/listener.h"
#include "platform/os/folders.h"
#include "platform/os/io_error.h"
#include "platform/os/system.h"

namespace hub::elevated {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Kind = OperationOutcome::Kind;

OperationOutcome fatal(std::string sentence) { return {Kind::fatal, {}, std::move(sentence)}; }
OperationOutcome failed(std::string sentence) { return {Kind::failed, {}, std::move(sentence)}; }

Message hub_message(const std::string& nonce, std::string_view state) {
  return Message{.nonce = nonce, .state = std::string(state)};
}

void tell(const std::function<void(std::string_view)>& on_step, std::string_view step) {
  if (on_step) on_step(step);
}

// A listener's wait for the refusals after a failed start: short, so that the port is given up soon
// after the helper has ended.
constexpr std::chrono::milliseconds refusal_poll{100};

// After a start that failed before the helper connected, the helper may still be running and about to
// connect with the nonce it was given. Were the socket given up, whoever made one at its path next
// would receive that connection, so the listener stays bound on a thread of its own, closing every
// connection unread, until the helper has ended; then the socket and its folder are removed. Without a
// thread the listener closes at once, as it would have without this guard.
void refuse_until_exit(net::Listener listener, os::HelperProcess process) {
  if (!process.is_valid() || process.poll_exit()) return;
  try {
    std::thread([listener = std::move(listener), process = std::move(process)]() mutable {
      // The start's sentence was handed back already; whatever ends this guard only frees the port.
      try {
        while (true) {
          net::Accepted accepted = listener.accept(std::nullopt, refusal_poll,
                                                   [&process] { return process.poll_exit().has_value(); });
          if (accepted.end != net::AcceptEnd::connection) return;
        }
      } catch (...) {
      }
    }).detach();
  } catch (...) {
    // No thread (none to be had, or no memory for its state): the listener closes now, as it would
    // have without this guard, and the start still answers with its own sentence.
  }
}

// Every folder a batch changes, whose rights together decide how the helper starts: each scope's
// destination folder (the vendor folder or the machine-wide folder), and the machine-wide folder for a
// migration, which also removes the legacy copy there. In the order of the scopes, each folder once.
std::vector<fs::path> target_folders(const std::vector<Scope>& scopes, const fs::path& system_folder) {
  const fs::path vendor = system_folder / std::string(engine::brand_folder_name);
  std::vector<fs::path> folders;
  const auto add = [&folders](const fs::path& folder) {
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
  };
  for (const Scope& scope : scopes) {
    add(scope.vendor_folder ? vendor : system_folder);
    if (scope.migrate_legacy) add(system_folder);
  }
  return folders;
}

// The sentence of a helper that ended before its hello.
std::string ended_before_hello(const os::HelperProcess& process, int status) {
  if (process.elevated()) {
    if (status == os::pkexec_dismissed_status) return std::string(approval_cancelled_sentence);
    if (status == os::pkexec_not_authorized_status)
      return std::string(approval_request_failed_prefix) + "the request was not authorized (exit status 127)";
  }
  return std::string(exited_before_connecting_sentence);
}

// Whether the kernel names the helper that the Hub started as the peer of `stream`: through pkexec the
// helper's user (root) and the very process the Hub started, which pkexec replaced with the program;
// as a plain child the Hub's own user. A connection of anyone else, or one whose credentials cannot be
// read, is no helper.
bool from_helper(const Socket& stream, const os::HelperProcess& process) {
  const auto peer = net::peer_credentials(stream.fd());
  if (!peer.ok() || peer.value.uid != process.user()) return false;
  return !process.elevated() || peer.value.pid == process.pid();
}

// An accepted connection whose first line is still coming in: what has arrived of it, and the moment
// the line must be complete by (the hello's own limit after the accept, and no later than the start's
// deadline).
struct PendingHello {
  Socket stream;
  net::Clock::time_point until;
  std::string line;
};

enum class Heard {
  nothing_yet,  // the line is not complete yet; the connection keeps its place until its time is up
  dropped,      // another line, a line longer than a line may be, the end of the stream or an error
  hello,        // the helper: its first line is "hello" with the session nonce
};

// Takes the bytes of `pending`'s first line that have arrived, without waiting for more.
Heard hear(PendingHello& pending, const std::string& nonce) {
  // One byte past the limit is what proves the line too long.
  net::LineRead read = net::read_arrived_line(pending.stream.fd(), max_line_bytes + 1 - pending.line.size());
  pending.line += read.bytes;
  switch (read.end) {
    case net::LineEnd::line_feed: {
      auto hello = parse_message_line(pending.line);
      const bool helper = hello && nonces_equal(hello->nonce, nonce) && hello->state == states::hello;
      return helper ? Heard::hello : Heard::dropped;
    }
    case net::LineEnd::failed:
      return read.error == std::errc::resource_unavailable_try_again ||
                     read.error == std::errc::operation_would_block
                 ? Heard::nothing_yet
                 : Heard::dropped;
    case net::LineEnd::limit:
    case net::LineEnd::closed:
      break;
  }
  return Heard::dropped;
}

// How the wait for the helper's hello ended.
struct HelloWait {
  enum class End { hello, exited, deadline, failed };
  End end = End::failed;
  std::optional<Socket> connection;  // hello: the helper's connection
  int status = 0;                    // exited: the helper's exit status
  std::error_code error;             // failed: the accept's or the wait's error
};

// Accepts every connection as it comes and reads the first lines of all of them at the same time, each
// within its own limit, so that no connection waits behind another: the helper is heard whenever it
// connects by `deadline` (exactly then is still in time), however many strays came before it. Between
// two looks at the helper process at most `config.accept_poll` passes.
HelloWait wait_for_hello(net::Listener& listener, os::HelperProcess& process, const std::string& nonce,
                         const BatchClientConfig& config, net::Clock::time_point deadline) {
  std::deque<PendingHello> pending;
  std::vector<int> watched;
  HelloWait result;
  while (true) {
    // Whatever a new connection has sent already is heard before the next one is taken, so a burst of
    // strays accepted together cannot push the helper out before its hello is read.
    for (std::size_t taken = 0; taken < max_pending_hellos; ++taken) {
      auto accepted = listener.try_accept();
      if (accepted.error) {
        result.error = accepted.error;
        return result;
      }
      if (!accepted.value) break;
      // Closed at once, before a byte of it is read: it takes no place among the awaited first lines.
      if (!from_helper(*accepted.value, process)) continue;
      if (!configure_helper_stream(accepted.value->fd(), config.timeouts.hub_hello, config.timeouts))
        continue;
      if (pending.size() == max_pending_hellos) pending.pop_front();
      pending.push_back({std::move(*accepted.value),
                         std::min(deadline, net::Clock::now() + config.timeouts.hub_hello),
                         {}});
      switch (hear(pending.back(), nonce)) {
        case Heard::hello:
          result.end = HelloWait::End::hello;
          result.connection = std::move(pending.back().stream);
          return result;
        case Heard::dropped:
          pending.pop_back();
          break;
        case Heard::nothing_yet:
          break;
      }
    }
    const net::Clock::time_point heard_at = net::Clock::now();
    for (auto connection = pending.begin(); connection != pending.end();) {
      const Heard heard = hear(*connection, nonce);
      if (heard == Heard::hello) {
        result.end = HelloWait::End::hello;
        result.connection = std::move(connection->stream);
        return result;
      }
      // A line not complete when its time is up is dropped, however its bytes trickle in.
      if (heard == Heard::dropped || heard_at >= connection->until) {
        connection = pending.erase(connection);
      } else {
        ++connection;
      }
    }
    if (const auto status = process.poll_exit()) {
      result.end = HelloWait::End::exited;
      result.status = *status;
      return result;
    }
    const net::Clock::time_point now = net::Clock::now();
    if (now > deadline) {
      result.end = HelloWait::End::deadline;
      return result;
    }
    net::Clock::time_point until = std::min(now + config.accept_poll, deadline);
    watched.assign(1, listener.fd());
    for (const PendingHello& connection : pending) {
      until = std::min(until, connection.until);
      watched.push_back(connection.stream.fd());
    }
    if (const auto waited = net::wait_for_input(watched, until); waited.error) {
      result.error = waited.error;
      return result;
    }
  }
}

bool scope_matches(const Scope& scope, const Plan& plan) {
  return scope.slug == plan.slug && scope.install == plan.source.has_value() &&
         scope.vendor_folder == plan.vendor_folder && scope.migrate_legacy == plan.migrate_legacy &&
         scope.require_absent == plan.require_absent;
}

// Whether `bundle` sits directly in the vendor folder of `system_folder`.
bool in_vendor_folder(const fs::path& bundle, const std::optional<fs::path>& system_folder) {
  if (!system_folder || !bundle.has_parent_path()) return false;
  return engine::same_path(bundle.parent_path(), *system_folder / std::string(engine::brand_folder_name));
}

// Steps 1, 2 and 4 shared by the cleanup operations: the path's place and name, the folder, and the
// vendor flag.
Result<bool> check_cleanup_path(std::string_view slug, const fs::path& path) {
  const fs::path name = path.filename();
  if (!engine::is_system_location(path) || name.native() != engine::bundle_file_name(slug))
    return fail(std::string(historical_filename_sentence));
  const auto system_folder = engine::system_vst3_folder();
  if (!system_folder) return fail(std::string(no_vst3_folder_sentence));
  // The helper holds the machine-wide folder's way from "/" to the same rules: a way it would refuse
  // asks for no approval.
  if (auto checked = check_system_folder(*system_folder); !checked) return checked.failure();
  return in_vendor_folder(path, system_folder);
}

Result<engine::Warnings> outcome_result(const OperationOutcome& outcome) {
  if (outcome.kind == Kind::done) return outcome.warnings;
  return fail(outcome.sentence);
}

}  // namespace

void HelperSession::close() {
  stream_.close();
  process_.release();
}

Result<HelperSession> start_helper_batch(std::vector<Scope> scopes, const BatchClientConfig& config) {
  if (auto valid = validate_batch_scopes(scopes); !valid) return valid.failure();
  const auto system_folder = engine::system_vst3_folder();
  if (!system_folder) return fail(std::string(no_vst3_folder_sentence));
  // A folder of the batch's own, which only this user may enter: no other user can connect at all.
  auto listener = net::Listener::open_private(os::runtime_dir() / ("ostvhub-helper-" + new_unique_id()),
                                              std::string(helper_socket_name));
  if (!listener.ok()) return fail(os::io_error_text(listener.error));
  auto nonce = make_batch_nonce();
  if (!nonce) return nonce.failure();

  auto launched =
      os::launch_helper(target_folders(scopes, *system_folder), listener.value.socket_path(), *nonce);
  if (!launched) return fail(std::string(approval_request_failed_prefix) + launched.error());
  os::HelperProcess process = std::move(launched.value());
  if (!process.is_valid()) return fail(std::string(installer_not_started_sentence));
  tell(config.on_step, session_steps::launched);

  // The whole road from the launch to a valid "hello", the reading of each first line included, ends
  // here: exactly this is still in time.
  const net::Clock::time_point deadline = net::Clock::now() + config.hello_wait;
  HelloWait waited = wait_for_hello(listener.value, process, *nonce, config, deadline);
  switch (waited.end) {
    case HelloWait::End::hello:
      break;
    case HelloWait::End::exited:
      return fail(ended_before_hello(process, waited.status));
    case HelloWait::End::deadline:
      refuse_until_exit(std::move(listener.value), std::move(process));
      return fail(std::string(hello_timed_out_sentence));
    case HelloWait::End::failed:
      refuse_until_exit(std::move(listener.value), std::move(process));
      return fail(os::io_error_text(waited.error));
  }
  std::optional<Socket>& connection = waited.connection;

  tell(config.on_step, session_steps::hello);
  const int fd = connection->fd();
  if (auto configured = configure_helper_stream(fd, config.timeouts.hub_reply, config.timeouts); !configured)
    return configured.failure();
  if (auto sent = write_helper_begin(fd, Begin{.nonce = *nonce, .scopes = std::move(scopes)}); !sent)
    return sent.failure();
  auto ready = read_helper_message(fd);
  if (!ready) return ready.failure();
  if (!nonces_equal(ready->nonce, *nonce) || ready->state != states::ready)
    return fail(std::string(batch_not_confirmed_sentence));
  tell(config.on_step, session_steps::ready);
  listener.value.close();
  return HelperSession(std::move(nonce.value()), std::move(*connection), std::move(process));
}

OperationOutcome run_helper_operation(HelperSession& session, Plan plan, const CommitCheck& check,
                                      const std::function<void(std::string_view)>& on_step) {
  const int fd = session.fd();
  if (auto sent = write_helper_operation(fd, Operation{.nonce = session.nonce(), .plan = std::move(plan)});
      !sent)
    return fatal(sent.error());
  tell(on_step, session_steps::sent);
  kill_points::reach(kill_points::hub_after_plan_sent);
  bool pending = true;
  std::optional<std::string> check_failure;
  while (true) {
    auto message = read_helper_message(fd);
    if (!message)
      return fatal(std::string(not_confirmed_prefix) + message.error() + std::string(not_confirmed_suffix));
    if (!nonces_equal(message->nonce, session.nonce())) return fatal(std::string(invalid_response_sentence));
    if (message->state == states::commit) {
      if (!pending) return fatal(std::string(repeated_commit_sentence));
      tell(on_step, session_steps::asked);
      pending = false;
      // A check that throws is a check that failed: the helper must still hear "rollback", or it would
      // wait with the new bundle in place and the old one under its backup name.
      Result<void> checked = ok();
      try {
        if (check) checked = check();
      } catch (...) {
        checked = fail(exception_text(std::current_exception()));
      }
      if (!checked) check_failure = checked.error();
      const auto answer = checked ? states::commit : states::rollback;
      // NOTE: a helper that ended after its commit request is heard here, when the answer cannot be
      // sent (a local socket refuses a write to a peer that is gone, where loopback TCP took it and only
      // the next read failed): the Hub cannot tell how far the helper got, so the user is sent to the
      // folder, as for a read that fails.
      if (auto sent = write_helper_message(fd, hub_message(session.nonce(), answer)); !sent)
        return fatal(std::string(not_confirmed_prefix) + sent.error() + std::string(not_confirmed_suffix));
      tell(on_step, session_steps::answered);
      kill_points::reach(kill_points::hub_after_commit_answer);
      continue;
    }
    if (message->state == states::done) {
      tell(on_step, session_steps::done);
      if (check_failure)
        return failed(std::string(record_not_saved_prefix) + *check_failure + ". " +
                      message->error.value_or(""));
      if (message->error) return failed(*message->error);
      if (pending) return fatal(std::string(no_commit_sentence));
      return OperationOutcome{Kind::done, std::move(message->warnings), {}};
    }
    if (message->state == states::rejected)
      return fatal(message->error.value_or(std::string(operation_rejected_sentence)));
    return fatal(std::string(unexpected_response_sentence));
  }
}

OperationOutcome run_helper_install(HelperSession& session, Plan plan, const engine::CommitWork& work,
                                    const std::function<void(std::string_view)>& on_step) {
  return run_helper_operation(
      session, std::move(plan), [&work] { return engine::perform_commit_work(work); }, on_step);
}

OperationOutcome run_helper_quarantine(HelperSession& session, Plan plan, const fs::path& backup,
                                       const std::string& expected, const fs::path& retained) {
  return run_helper_operation(session, std::move(plan), [&]() -> Result<void> {
    if (auto checked = cleanup::fingerprint_matches(backup, expected, copy_changed_sentence); !checked)
      return checked;
    return cleanup::fingerprint_matches(retained, expected, copy_changed_sentence);
  });
}

OperationOutcome run_helper_restore(HelperSession& session, Plan plan, const fs::path& destination,
                                    const std::string& expected) {
  return run_helper_operation(session, std::move(plan), [&]() -> Result<void> {
    return cleanup::fingerprint_matches(destination, expected, restored_mismatch_sentence);
  });
}

Result<void> check_system_copy(std::string_view slug, const fs::path& bundle) {
  auto vendor = check_cleanup_path(slug, bundle);
  if (!vendor) return vendor.failure();
  return ok();
}

Result<engine::Warnings> remove_system_copy(std::string_view slug, const fs::path& bundle,
                                            const fs::path& backup, const std::string& expected,
                                            const fs::path& retained, const BatchClientConfig& config) {
  auto vendor = check_cleanup_path(slug, bundle);
  if (!vendor) return vendor.failure();
  Plan plan{.slug = std::string(slug), .vendor_folder = *vendor};
  if (auto valid = validate_install_plan(plan); !valid) return valid.failure();
  const Scope scope{.slug = plan.slug, .install = false, .vendor_folder = *vendor};
  auto session = start_helper_batch({scope}, config);
  if (!session) return session.failure();
  const OperationOutcome outcome =
      run_helper_quarantine(*session, std::move(plan), backup, expected, retained);
  session->close();
  return outcome_result(outcome);
}

Result<engine::Warnings> restore_system_copy(std::string_view slug, const fs::path& staged,
                                             const fs::path& destination, const std::string& expected,
                                             const BatchClientConfig& config) {
  auto vendor = check_cleanup_path(slug, destination);
  if (!vendor) return vendor.failure();
  if (auto checked = check_no_links(staged); !checked) return checked.failure();
  auto manifest = bundle_manifest(staged);
  if (!manifest) return manifest.failure();
  Plan plan{.slug = std::string(slug),
            .source = staged,
            .files = std::move(manifest.value()),
            .vendor_folder = *vendor,
            .require_absent = true};
  if (auto valid = validate_install_plan(plan); !valid) return valid.failure();
  const Scope scope{.slug = plan.slug, .install = true, .vendor_folder = *vendor, .require_absent = true};
  auto session = start_helper_batch({scope}, config);
  if (!session) return session.failure();
  const OperationOutcome outcome = run_helper_restore(*session, std::move(plan), destination, expected);
  session->close();
  return outcome_result(outcome);
}

void QueueBatch::resolve(const engine::Job& claimed, const engine::Snapshot& snapshot) {
  if (batch_ && !batch_->job_ids.empty() && batch_->job_ids.contains(claimed.id)) return;
  close();
  Batch formed;
  const auto system_folder = engine::system_vst3_folder();
  for (const engine::Job& job : snapshot.jobs) {
    if (job.status != engine::Status::queued && job.status != engine::Status::running) continue;
    formed.job_ids.insert(job.id);
    const std::string& slug = job.request.slug;
    // NOTE: a slug that is not a product would make the whole Begin fail for every job of the batch;
    // left out here, it fails alone in plan_system_install.
    if (!engine::find_product(slug)) continue;
    const bool uninstall = job.request.action == engine::Action::uninstall;
    auto target = uninstall ? engine::plugin_destination(app_, slug) : engine::install_target(app_, slug);
    if (!target || !engine::is_system_location(*target)) continue;
    bool migrate = false;
    if (!uninstall) {
      auto current = engine::plugin_destination(app_, slug);
      migrate = current && os::exists_following_links(*current) && !engine::same_path(*current, *target);
    }
    formed.scopes.push_back(Scope{.slug = slug,
                                  .install = !uninstall,
                                  .vendor_folder = in_vendor_folder(*target, system_folder),
                                  .migrate_legacy = migrate,
                                  .require_absent = false});
  }
  batch_ = std::move(formed);
}

std::optional<std::string> QueueBatch::stop_text(const engine::Job& job) {
  if (!batch_ || !batch_->stop_text) return std::nullopt;
  for (const Scope& scope : batch_->scopes) {
    if (scope.slug == job.request.slug) return batch_->stop_text;
  }
  return std::nullopt;
}

Result<engine::Warnings> QueueBatch::plan_system_install(std::string_view slug,
                                                         const std::optional<fs::path>& source,
                                                         const fs::path& destination, bool migrate_legacy,
                                                         const engine::CommitWork& work) {
  if (!engine::find_product(slug)) return fail(std::string(unknown_product_sentence));
  if (!engine::is_system_location(destination) ||
      destination.filename().native() != engine::bundle_file_name(slug))
    return fail(std::string(unexpected_destination_sentence));
  const auto system_folder = engine::system_vst3_folder();
  if (!system_folder) return fail(std::string(no_vst3_folder_sentence));
  if (auto checked = check_system_folder(*system_folder); !checked) return checked.failure();
  Plan plan{.slug = std::string(slug),
            .source = source,
            .vendor_folder = in_vendor_folder(destination, system_folder),
            .migrate_legacy = migrate_legacy};
  if (source) {
    if (auto checked = check_no_links(*source); !checked) return checked.failure();
    // The digests the extraction took of this very bundle, when it did.
    static const Manifest none;
    const auto placed = std::find_if(work.placements.begin(), work.placements.end(),
                                     [&](const engine::Placement& p) { return p.source == source; });
    auto manifest =
        bundle_manifest(*source, {}, placed != work.placements.end() ? placed->source_digests : none);
    if (!manifest) return manifest.failure();
    plan.files = std::move(manifest.value());
  }
  if (auto valid = validate_install_plan(plan); !valid) return valid.failure();
  tell(config_.on_step, session_steps::planned);
  return require_active_batch(std::move(plan), work);
}

Result<engine::Warnings> QueueBatch::require_active_batch(Plan plan, const engine::CommitWork& work) {
  if (!batch_) return fail(std::string(no_active_batch_sentence));
  if (batch_->stop_text) return fail(*batch_->stop_text);
  const bool covered = std::any_of(batch_->scopes.begin(), batch_->scopes.end(),
                                   [&plan](const Scope& scope) { return scope_matches(scope, plan); });
  if (!covered) return fail(std::string(operation_changed_sentence));
  // The first protected job whose plan passed every check starts the helper, and so asks for the
  // approval; a refused plan never reaches this point.
  if (!batch_->session) {
    auto started = start_helper_batch(batch_->scopes, config_);
    if (!started) {
      batch_->stop_text = started.error();
      return started.failure();
    }
    batch_->session.emplace(std::move(started.value()));
    kill_points::reach(kill_points::hub_after_helper_start);
  }
  OperationOutcome outcome = run_helper_install(*batch_->session, std::move(plan), work, config_.on_step);
  switch (outcome.kind) {
    case Kind::done:
      return std::move(outcome.warnings);
    case Kind::failed:
      return fail(std::move(outcome.sentence));
    case Kind::fatal:
      break;
  }
  batch_->session.reset();
  batch_->stop_text = outcome.sentence + std::string(batch_stopped_suffix);
  return fail(*batch_->stop_text);
}

void QueueBatch::close() { batch_.reset(); }

std::vector<Scope> QueueBatch::scopes() const { return batch_ ? batch_->scopes : std::vector<Scope>{}; }

std::unique_ptr<engine::ElevatedBatch> make_queue_batch(AppData app, BatchClientConfig config) {
  return std::make_unique<QueueBatch>(std::move(app), config);
}

}  // namespace hub::elevated
