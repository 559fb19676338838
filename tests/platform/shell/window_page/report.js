// Sends what the page saw back to the test through the bridge.
export function report(kind, data) {
  return window.__HUB__.core.invoke("report", { kind: kind, data: data });
}
