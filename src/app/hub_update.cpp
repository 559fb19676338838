/*
 * Carries the Hub's self-update from feed check to restart. A check stores the offer it finds in
 * `Updates` as the pending update; an install copies that offer out, downloads and installs it,
 * then asks the application to exit, so an install needs an earlier check that found something.
 * Both build a fresh facility for each run and let go of the `Updates` lock while it works, so the
 * page can read the state and the progress callback can change it. The `updating` flag, separate
 * from the phase, makes the quit gate refuse while an install runs.
 */
#include "app/hub_update.h"

#include <atomic>
#include <chrono>
#include <stdexcept>

#include "app/window_events.h"
#include "core/overrides.h"

namespace hub::app {
namespace {

// Null means the default facility. The pointer is borrowed from a ScopedUpdaterFactory, which must
// outlive every call made through it.
std::atomic<const UpdaterFactory*> placed_factory{nullptr};

Result<std::unique_ptr<shell::UpdateFacility>> make_updater(const App& app) {
  const UpdaterFactory* factory = placed_factory.load();
  if (factory != nullptr) return (*factory)(updater_config(app));
  return shell::build_updater(updater_config(app));
}

// The host of an origin such as "https://www.ostrevan.com:443": "www.ostrevan.com".
std::string host_of(std::string_view origin) {
  if (const auto scheme = origin.find("://"); scheme != std::string_view::npos)
    origin.remove_prefix(scheme + 3);
  // The path goes first, so an '@' or ':' inside it cannot be taken for user info or a port.
  origin = origin.substr(0, origin.find('/'));
  if (const auto at = origin.rfind('@'); at != std::string_view::npos) origin.remove_prefix(at + 1);
  // An IPv6 literal has colons of its own, so it is cut after its bracket: "[::1]:8080" gives
  // "[::1]", where the search for ':' below would give "[".
  if (origin.starts_with('[')) return std::string(origin.substr(0, origin.find(']') + 1));
  return std::string(origin.substr(0, origin.find(':')));
}

// A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
std::uint64_t now_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

bool check_or_install_running(const std::string& phase) {
  return phase == "checking" || phase == "downloading" || phase == "installing" || phase == "restarting";
}

// Hands the guard itself to the caller, so the lock stays held until the caller's guard is
// destroyed.
Updates::Guard take_or_throw(App& app) {
  auto updates = app.updates.take();
  if (!updates) throw std::runtime_error(std::string(update_state_unavailable_sentence));
  return std::move(*updates);
}

void emit_state(App& app, const HubUpdateState& state) { app.emit("hub-update", to_json(state)); }

// Changes the state under the lock and emits the result before releasing it.
template <class Change>
void change_state(App& app, Change&& change) {
  auto updates = take_or_throw(app);
  change(updates->state);
  emit_state(app, updates->state);
}

// The pending update keeps no publication date, so the rebuilt offer has none.
shell::UpdateOffer to_offer(const PendingUpdate& pending) {
  return shell::UpdateOffer{.version = pending.version,
                            .notes = pending.notes,
                            .pub_date = std::nullopt,
                            .url = pending.url,
                            .signature = pending.signature};
}

PendingUpdate to_pending(const shell::UpdateOffer& offer) {
  return PendingUpdate{
      .version = offer.version, .notes = offer.notes, .url = offer.url, .signature = offer.signature};
}

// Steps 7 to 10 of the install: any failure, thrown or returned, is the caller's single error state.
Result<void> download_and_install(App& app, const PendingUpdate& pending) {
  auto facility = make_updater(app);
  if (!facility) return facility.failure();
  const shell::UpdateOffer offer = to_offer(pending);
  auto verified =
      (*facility)->download(offer, [&app](std::uint64_t chunk, std::optional<std::uint64_t> total) {
        record_update_progress(app, chunk, total);
      });
  if (!verified) return verified.failure();
  // Emitted before the launcher starts, since the process may end inside install() and no later
  // event would reach the page.
  set_update_installing(app);
  if (auto installed = (*facility)->install(offer, *verified); !installed) return installed.failure();
  // Only a launcher that returns (tests) gets here: the real one ended the process. The restart of
  // this platform is an exit request, which passes because the phase is "restarting".
  set_update_restarting(app);
  // `updating` is still set here, so in any other phase the quit gate would refuse this exit.
  app.shell.run_on_ui([&app] { on_exit_requested(app); });
  return ok();
}

}  // namespace

std::string update_install_failed_detail() {
  return "Hub update failed. Your plugin installations were not changed. Try again or download the Hub "
         "installer "
         "from " +
         host_of(site_origin()) + ".";
}

shell::UpdaterConfig updater_config(const App& app) {
  shell::UpdaterConfig config;
  config.endpoints = app.context.updater.endpoints;
  config.pubkey = app.context.updater.pubkey;
  config.current_version = app.context.identity.version;
  config.check_timeout = std::chrono::seconds(30);
  if (auto ca = extra_ca_file()) config.extra_ca_file = *ca;
  return config;
}

// The earlier factory is read before this one is placed, so guards may nest as long as they are
// destroyed in reverse order.
ScopedUpdaterFactory::ScopedUpdaterFactory(UpdaterFactory factory)
    : previous_(placed_factory.load()), factory_(std::move(factory)) {
  placed_factory.store(&factory_);
}

ScopedUpdaterFactory::~ScopedUpdaterFactory() { placed_factory.store(previous_); }

// The temporary guard lives until the end of the return expression, so the copy is made under the
// lock.
HubUpdateState get_hub_update(App& app) { return take_or_throw(app)->state; }

Result<HubUpdateState> check_hub_update(App& app) {
  {
    auto updates = app.updates.take();
    if (!updates) return fail(std::string(update_state_unavailable_sentence));
    HubUpdateState& state = (*updates)->state;
    // Answers a copy of the running work's state; no event is emitted and no second check starts.
    if (check_or_install_running(state.phase)) return state;
    state.phase = "checking";
    state.detail = std::string(update_checking_detail);
  }

  // NOTE: whatever ends the check (a failure, a time-out, an exception) becomes the one failed-check
  // state below, so the status never stays "checking".
  Result<std::optional<shell::UpdateOffer>> outcome = fail("");
  try {
    auto facility = make_updater(app);
    outcome = facility ? (*facility)->check() : facility.failure();
  } catch (...) {
    outcome = fail("");
  }

  auto updates = app.updates.take();
  if (!updates) return fail(std::string(update_state_unavailable_sentence));
  HubUpdateState& state = (*updates)->state;
  // Set after a failed check too: it tells when the last check ended, not when one last succeeded.
  state.checked_at = now_seconds();
  if (!outcome) {
    state.phase = "error";
    state.detail = std::string(update_check_failed_detail);
  } else if (!outcome->has_value()) {
    state.phase = "current";
    state.detail = std::string(update_current_detail);
    // A check that finds nothing newer clears the earlier offer. A failed check leaves version,
    // notes and pending update alone, so an offer found before it can still be installed from
    // phase "error".
    state.version.reset();
    state.notes.reset();
    (*updates)->pending_update.reset();
  } else {
    const shell::UpdateOffer& offer = **outcome;
    state.phase = "available";
    state.detail = std::string(update_available_detail);
    state.version = offer.version;
    state.notes = offer.notes;
    (*updates)->pending_update = to_pending(offer);
  }
  emit_state(app, state);
  return state;
}

Result<void> install_hub_update(App& app) {
  PendingUpdate pending;
  {
    // Held until `updating` is set, so no other holder of this lock can start work between the
    // gate's answer and the flag.
    auto operations = app.operations_lock.take();
    if (!operations) return fail(std::string(plugin_operations_busy_sentence));
    // This also turns away a second install, because the first one has set `updating`.
    if (auto refusal = quit_update_gate(app)) return fail(std::move(*refusal));
    auto updates = app.updates.take();
    if (!updates) return fail(std::string(update_state_unavailable_sentence));
    HubUpdateState& state = (*updates)->state;
    // "error" is allowed so that a failed install can be retried without a new check; the pending
    // update must still be there.
    const bool may_install = state.phase == "available" || state.phase == "error";
    if (!may_install || !(*updates)->pending_update) return fail(std::string(check_before_install_sentence));
    // Copied because the lock is released before the download, and the status setters called
    // during it take the same lock.
    pending = *(*updates)->pending_update;
    app.desktop.set_updating(true);
    // NOTE: "downloading" is set in the same critical section that checked the phase, so a check that
    // starts right after cannot see "available" and overwrite the install's status.
    state.phase = "downloading";
    state.detail = std::string(update_downloading_detail);
    state.downloaded = 0;
    state.total.reset();
    emit_state(app, state);
  }

  Result<void> done = ok();
  try {
    done = download_and_install(app, pending);
  } catch (...) {
    done = fail("");
  }
  if (done) return ok();

  const std::string sentence = update_install_failed_detail();
  // Cleared before the error state is set, because that setter throws on a poisoned lock and the
  // quit gate would otherwise go on refusing.
  app.desktop.set_updating(false);
  set_update_error(app, sentence);
  return fail(sentence);
}

void set_update_downloading(App& app) {
  change_state(app, [](HubUpdateState& state) {
    state.phase = "downloading";
    state.detail = std::string(update_downloading_detail);
    state.downloaded = 0;
    state.total.reset();
  });
}

// `chunk` is an increment and `total` replaces the last value: chunks of 4096 and 1024 with a
// total of 10240 leave 5120 of 10240. An unknown total stays empty.
void record_update_progress(App& app, std::uint64_t chunk, std::optional<std::uint64_t> total) {
  change_state(app, [&](HubUpdateState& state) {
    state.downloaded += chunk;
    state.total = total;
  });
}

void set_update_installing(App& app) {
  change_state(app, [](HubUpdateState& state) {
    state.phase = "installing";
    state.detail = std::string(update_installing_detail);
  });
}

void set_update_restarting(App& app) {
  change_state(app, [](HubUpdateState& state) {
    state.phase = "restarting";
    state.detail = std::string(update_restarting_detail);
  });
}

void set_update_error(App& app, const std::string& sentence) {
  change_state(app, [&](HubUpdateState& state) {
    state.phase = "error";
    state.detail = sentence;
  });
}

void add_update_commands(Dispatcher& dispatcher, App& app) {
  dispatcher.add(Command{"get_hub_update", CommandKind::sync,
                         [&app](const Args&) -> Result<Json> { return to_json(get_hub_update(app)); }});
  dispatcher.add(Command{"check_hub_update", CommandKind::async_worker, [&app](const Args&) -> Result<Json> {
                           auto state = check_hub_update(app);
                           if (!state) return state.failure();
                           return to_json(*state);
                         }});
  dispatcher.add(
      Command{"install_hub_update", CommandKind::async_worker, [&app](const Args&) -> Result<Json> {
                auto installed = install_hub_update(app);
                if (!installed) return installed.failure();
                return Json(nullptr);
              }});
}

}  // namespace hub::app
