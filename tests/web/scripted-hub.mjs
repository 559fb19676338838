// A scripted desktop bridge for page tests: window.__HUB__ answers from a table the test gives,
// and holds the commands the test names until the test releases them, so the states between a
// press and its answer can be seen.
//
// The init script answers window.__SCRIPT__: `answers` (command → {ok} or {error}, changeable
// from the test), `hold` (commands whose calls wait), `calls` (every call in order),
// `release(command, answer)` (settles the oldest held call of that command) and `queue(snapshot)`
// (sends an install-queue event). A command without an answer is refused with a sentence naming it.
export function scriptedHub(answers) {
  return `
(() => {
  const script = { answers: ${JSON.stringify(answers)}, hold: new Set(), calls: [], held: [], listeners: [] };
  const copy = (value) => (value === undefined ? null : JSON.parse(JSON.stringify(value)));
  const settle = (answer, resolve, reject) => ('error' in answer ? reject(answer.error) : resolve(copy(answer.ok)));
  script.release = (command, answer) => {
    const index = script.held.findIndex((call) => call.command === command);
    if (index < 0) throw new Error('no held call of ' + command);
    const [call] = script.held.splice(index, 1);
    settle(answer, call.resolve, call.reject);
  };
  script.queue = (snapshot) => {
    for (const listener of script.listeners) if (listener.name === 'install-queue') listener.handler({ event: 'install-queue', payload: snapshot });
  };
  window.__SCRIPT__ = script;
  window.__HUB__ = {
    core: {
      invoke(command, args) {
        script.calls.push({ command, args: copy(args) });
        return new Promise((resolve, reject) => {
          if (script.hold.has(command)) script.held.push({ command, resolve, reject });
          else if (script.answers[command]) settle(script.answers[command], resolve, reject);
          else reject('Not scripted: ' + command);
        });
      },
    },
    event: {
      listen(name, handler) {
        const listener = { name, handler };
        script.listeners.push(listener);
        return Promise.resolve(() => script.listeners.splice(script.listeners.indexOf(listener), 1));
      },
    },
    opener: { openUrl: () => Promise.resolve() },
    app: { getVersion: () => Promise.resolve('0.3.7') },
  };
})();`;
}
