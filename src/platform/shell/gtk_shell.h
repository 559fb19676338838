// The GTK 3 + WebKitGTK 4.1 backend of the shell: the real window.
//
// The page is served from the embedded asset table through the custom scheme `hub:` (registered as
// secure and CORS-enabled so that ES modules load); the bridge (bridge.js) is a user script injected
// at document start into the top frame only, talking to a script-message handler with replies.
// A call is refused unless the window's page is in the app's origin and the call carries the channel
// token that only the injected script knows. Answers and events reach the page on the UI thread.
// Tray through libayatana-appindicator (no fallback icon), single instance through a Unix socket,
// folder dialog through GtkFileChooserNative, opening through xdg-open.
// It never sets WebKit's environment switches (compositing, software GL): test harnesses do.
#pragma once

#include <memory>

#include "platform/base/result.h"
#include "platform/shell/shell.h"

namespace hub::shell {

// Initialises GTK on the calling thread (which becomes the UI thread) and builds the shell.
// Fails with "Cannot open the display." when GTK cannot start. Once per process.
Result<std::unique_ptr<Shell>> make_gtk_shell(ShellOptions options);

// Whether a StatusNotifierWatcher with a registered host is on the session bus (false without a
// session bus; never starts one). UI thread or any thread; blocks for at most a second.
bool status_notifier_host_available();

// The bridge script as injected: bridge.js with its channel token and version filled in.
// Fails when the embedded script is missing or its placeholders are not there exactly once.
Result<std::string> bridge_script(std::string_view channel, std::string_view version);

}  // namespace hub::shell
