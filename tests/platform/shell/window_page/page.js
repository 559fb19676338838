// Drives the bridge from inside the real web view and reports what it saw.
import { report } from "./report.js";

async function main() {
  const hub = window.__HUB__;
  const seen = {};
  seen.members = Object.keys(hub).sort();
  seen.version = await hub.app.getVersion();
  seen.echo = await hub.core.invoke("echo", { text: "\u00fcn\u00efcode", n: 5 });
  try {
    await hub.core.invoke("fail", {});
    seen.failure = null;
  } catch (error) {
    seen.failure = error;
  }
  seen.thrown = await hub.core.invoke("throw", {}).then(
    () => "answered",
    (error) => error,
  );
  seen.refusedOpen = await hub.opener.openUrl("file:///etc/passwd").then(
    () => "opened",
    (error) => error,
  );
  seen.forged = await window.webkit.messageHandlers.hub.postMessage({
    kind: "invoke",
    channel: "forged",
    command: "echo",
    args: "{}",
  });
  seen.popupBlocked = window.open("https://example.com/") === null;
  const page = await fetch("index.html");
  seen.csp = page.headers.get("content-security-policy");
  seen.htmlType = page.headers.get("content-type");
  const script = await fetch("page.js");
  seen.jsType = script.headers.get("content-type");
  const unlisten = await hub.event.listen("ping", (event) => {
    document.getElementById("status").textContent = "event " + JSON.stringify(event.payload);
    report("event", event.payload);
  });
  seen.unlistenIsFunction = typeof unlisten === "function";
  document.getElementById("status").textContent = "ready";
  await report("ready", seen);
}

main().catch((error) => report("error", String(error)));
