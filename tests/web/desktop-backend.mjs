// The real back end for the desktop-mode page tests: the demo site (the maker's web site stand-in)
// and hub-test-bridge (the Hub's real assembly behind an HTTP bridge), both on 127.0.0.1, with every
// folder the Hub touches inside one fresh temporary folder that close() removes.
//
// The programs come from HUB_TEST_BRIDGE and HUB_DEMO_SITE (CTest passes the built targets).
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

function program(variable) {
  const path = process.env[variable];
  if (!path || !existsSync(path)) {
    throw new Error(`${variable} must name the built program (run the test through CTest, or set it by hand)`);
  }
  return path;
}

// Starts a program and waits for the given number of standard-output lines. The lines after those
// are handed, one each, to the waiters of nextLine() in order.
function startProgram(path, args, env, lineCount) {
  const child = spawn(path, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  const lines = [];
  const later = [];
  const waiters = [];
  const nextLine = () => (later.length > 0 ? Promise.resolve(later.shift()) : new Promise((resolve) => waiters.push(resolve)));
  return new Promise((resolve, reject) => {
    const reader = createInterface({ input: child.stdout });
    const onExit = (code, signal) => reject(new Error(`${path} ended (${code ?? signal}) before it was ready: ${stderr}`));
    child.once('exit', onExit);
    child.once('error', reject);
    reader.on('line', (line) => {
      if (lines.length >= lineCount) {
        if (waiters.length > 0) waiters.shift()(line);
        else later.push(line);
        return;
      }
      lines.push(line);
      if (lines.length === lineCount) {
        child.off('exit', onExit);
        resolve({ child, lines, nextLine, stderr: () => stderr });
      }
    });
  });
}

function stopProgram(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    // A program stuck in its own shutdown still goes: the hard stop follows after a grace period.
    const hard = setTimeout(() => child.kill('SIGKILL'), 5000);
    child.once('exit', () => {
      clearTimeout(hard);
      resolve();
    });
    child.kill('SIGTERM');
  });
}

function afterLabel(line, label) {
  if (!line.startsWith(label)) throw new Error(`expected "${label}…", read "${line}"`);
  return line.slice(label.length);
}

/**
 * Starts the demo site (with `failOnce` slugs whose first download answers 500, and the stand-in
 * account service with its demo user) and the bridge (with `extraEnv` added to its environment),
 * then sets the custom install folder through the bridge, since the machine-wide default needs
 * the elevated route. Answers the bridge origin, a direct `invoke`, the folders, restart() and close().
 *
 * Options: `tray` (a tray host), `executable` ('with-uninstall' or 'without-uninstall': the
 * executable that start at login names, in `folders.install`, with or without its `uninstall`
 * file), `settings` (an object seeded as settings.json before the first start; the install folder
 * is then left as seeded), `hubUpdates` (a folder whose latest.json and files the site serves as the
 * Hub update feed), `updatePause` (ms: each such file pauses once after half its bytes), `siteDocs` (a
 * folder whose messages.json and known-issues.json the site serves; by default an empty one, so the
 * page meets no announcements and keeps its built-in known issues), `env` (more environment for the
 * bridge, e.g. OSTREVAN_HUB_UPDATE_PUBKEY) and `betaGrant` (the demo user holds the site's beta
 * invitation, so its library gains the beta row; off by default, so the library is the stable
 * catalog).
 */
export async function startDesktopBackend({
  failOnce = [],
  extraEnv = {},
  tray = false,
  executable = null,
  settings = null,
  hubUpdates = null,
  updatePause = 0,
  siteDocs = null,
  env: moreEnv = {},
  betaGrant = false,
} = {}) {
  const root = mkdtempSync(join(tmpdir(), 'hub-web-desktop-'));
  const folders = {};
  for (const name of ['config', 'data', 'wine', 'tmp', 'plugins', 'site', 'install', 'docs']) {
    folders[name] = join(root, name);
    mkdirSync(folders[name]);
  }
  let site = null;
  let bridge = null;
  const close = async () => {
    await stopProgram(bridge?.child);
    await stopProgram(site?.child);
    rmSync(root, { recursive: true, force: true });
  };
  try {
    const siteArgs = ['--port', '0'];
    for (const slug of failOnce) siteArgs.push('--fail-once', slug);
    if (hubUpdates) siteArgs.push('--hub-updates', hubUpdates);
    if (updatePause > 0) siteArgs.push('--update-pause', String(updatePause));
    siteArgs.push('--site-docs', siteDocs ?? folders.docs);
    if (!betaGrant) siteArgs.push('--no-beta-grant');
    // The site's own certificate folder goes under the test folder too.
    site = await startProgram(program('HUB_DEMO_SITE'), siteArgs, { ...process.env, TMPDIR: folders.site }, 4);
    const siteAddress = afterLabel(site.lines[0], 'listening on ');
    const caFile = afterLabel(site.lines[1], 'ca file ');
    const accountUrl = afterLabel(site.lines[2], 'account service ');
    // The key the site signs its beta download plans with, made at its start.
    const betaKey = afterLabel(site.lines[3], 'beta key ');

    const env = {
      ...process.env,
      XDG_CONFIG_HOME: folders.config,
      XDG_DATA_HOME: folders.data,
      WINEPREFIX: folders.wine,
      TMPDIR: folders.tmp,
      OSTREVAN_HUB_SITE: siteAddress,
      OSTREVAN_HUB_CA_FILE: caFile,
      OSTREVAN_HUB_ACCOUNT_URL: accountUrl,
      OSTREVAN_HUB_BETA_PUBKEY: betaKey,
      OSTREVAN_HUB_TRACE_COMMANDS: join(root, 'trace.log'),
      ...moreEnv,
      ...extraEnv,
    };
    const bridgeArgs = [];
    if (tray) bridgeArgs.push('--tray');
    if (executable) {
      const path = join(folders.install, 'ostrevan-hub');
      writeFileSync(path, '');
      if (executable === 'with-uninstall') writeFileSync(join(folders.install, 'uninstall'), '');
      bridgeArgs.push('--executable', path);
    }
    if (settings) {
      mkdirSync(join(folders.config, 'com.dadezazuz.hub'), { recursive: true });
      writeFileSync(join(folders.config, 'com.dadezazuz.hub', 'settings.json'), JSON.stringify(settings, null, 2));
    }
    // The bridge's origin: each start takes a port the system picks, so no other process can have
    // taken it in the meantime.
    let origin = '';
    async function startBridge() {
      bridge = await startProgram(program('HUB_TEST_BRIDGE'), ['--port', '0', ...bridgeArgs], env, 1);
      origin = `http://${afterLabel(bridge.lines[0], 'listening on ')}`;
    }
    await startBridge();

    /** Stops the bridge and starts it again with the same folders, on a new port: `origin` then names
     * the new one, and a page opened before the restart must be opened again there. */
    async function restart() {
      await stopProgram(bridge.child);
      await startBridge();
    }

    /** Calls a command straight on the bridge: resolves `ok`, rejects with the sentence. */
    async function invoke(command, args = {}) {
      const response = await fetch(`${origin}/invoke/${command}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(args),
      });
      const body = await response.json();
      if (Object.prototype.hasOwnProperty.call(body, 'ok')) return body.ok;
      throw new Error(body.error);
    }

    /** Sends one command line to the demo site; answers its reply line. */
    async function siteCommand(line) {
      const reply = site.nextLine();
      site.child.stdin.write(`${line}\n`);
      return reply;
    }
    async function expectReply(line, expected) {
      const reply = await siteCommand(line);
      if (reply !== expected) throw new Error(`demo site answered "${reply}" to "${line}"`);
    }

    /** Queues the folder picker's next answer (null: the user cancels). */
    async function pickFolder(path) {
      const response = await fetch(`${origin}/bridge/pick-folder`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ path }),
      });
      if (!response.ok) throw new Error(`pick-folder answered ${response.status}`);
    }

    /** The folders the Hub asked the file manager to open, in order. */
    async function openedFolders() {
      return (await (await fetch(`${origin}/bridge/opened-folders`)).json()).folders;
    }
    /** Polls the bridge's list (at most 90 s) until it holds `count` folders; answers the list. */
    async function openedFoldersAtLeast(count) {
      for (let round = 0; round < 900; round += 1) {
        const folders = await openedFolders();
        if (folders.length >= count) return folders;
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      return openedFolders();
    }

    if (!settings) {
      const location = await invoke('set_install_location', { path: folders.plugins });
      if (location.path !== folders.plugins) throw new Error(`install folder not taken: ${JSON.stringify(location)}`);
    }
    return {
      get origin() {
        return origin;
      },
      restart,
      siteAddress,
      accountUrl,
      betaKey,
      caFile,
      traceFile: join(root, 'trace.log'),
      folders,
      invoke,
      siteCommand,
      publish: (slug, version) => expectReply(`publish ${slug} ${version}`, `published ${slug} ${version}`),
      offline: () => expectReply('offline', 'offline'),
      online: () => expectReply('online', 'online'),
      resumeDownloads: () => expectReply('resume', 'resumed'),
      // The site answers neither document until releaseDocuments(), however long the Hub waits.
      holdDocuments: () => expectReply('hold-docs', 'holding docs'),
      releaseDocuments: () => expectReply('release-docs', 'released docs'),
      pickFolder,
      openedFolders,
      openedFoldersAtLeast,
      bridgeStderr: () => bridge.stderr(),
      // The addresses the Hub itself opened in the browser.
      opened: async () => (await (await fetch(`${origin}/bridge/opened`)).json()).opened,
      // Resolves {code, signal} once the bridge has ended (at once when it has already).
      bridgeExit: () =>
        new Promise((resolve) => {
          const { child } = bridge;
          if (child.exitCode !== null || child.signalCode !== null) resolve({ code: child.exitCode, signal: child.signalCode });
          else child.once('exit', (code, signal) => resolve({ code, signal }));
        }),
      close,
    };
  } catch (error) {
    await close();
    throw error;
  }
}
