// Shared fixtures of the browser tests: the repository paths, the page server and Chromium.
// A desktop-mode test file uses the same fixtures and adds bridge-shim.js as an init script.
import { createHash } from 'node:crypto';
import { mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { connect } from 'node:tls';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startStaticServer } from './static-server.mjs';

export const repoRoot = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const webRoot = join(repoRoot, 'web');
export const screensDir = join(repoRoot, 'build', 'web-screens');
export const SIZES = [
  { width: 960, height: 640 },
  { width: 820, height: 540 },
];

const CHROMIUM = process.env.HUB_CHROMIUM ?? '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];

/** A headless Chromium with a fresh, empty profile (and any further switches). */
export function launchChromium(extraArgs = []) {
  // Playwright gives every launch its own new, empty user-data folder and removes it on close.
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: [...CHROMIUM_ARGS, ...extraArgs] });
}

/** The base64 SHA-256 of the server certificate's public key, for --ignore-certificate-errors-spki-list. */
export function spkiHash(address) {
  const { hostname, port } = new URL(address);
  return new Promise((resolve, reject) => {
    const socket = connect({ host: hostname, port: Number(port), rejectUnauthorized: false }, () => {
      const key = socket.getPeerX509Certificate().publicKey.export({ type: 'spki', format: 'der' });
      socket.end();
      resolve(createHash('sha256').update(key).digest('base64'));
    });
    socket.once('error', reject);
  });
}

/** Starts the page server and a headless Chromium with a fresh, empty profile. */
export async function startPageFixture() {
  const server = await startStaticServer(webRoot);
  const browser = await launchChromium();
  return {
    origin: server.origin,
    browser,
    async close() {
      await browser.close();
      await server.close();
    },
  };
}

/** A new isolated context and page, with page errors collected for the test to check. */
export async function openPage(fixture, { width = 960, height = 640, initScripts = [] } = {}) {
  const context = await fixture.browser.newContext({ viewport: { width, height } });
  for (const script of initScripts) await context.addInitScript(script);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  return { context, page, errors };
}

export function screenshotPath(name) {
  mkdirSync(screensDir, { recursive: true });
  return join(screensDir, `${name}.png`);
}

// A desktop-mode init script, run after bridge-shim.js in the same script: records every call the
// page makes with the answer it got (window.__CALLS__), and every event its own listeners receive
// (window.__HEARD__).
export const CALL_SPY = `
(() => {
  const hub = window.__HUB__;
  const invoke = hub.core.invoke;
  const listen = hub.event.listen;
  const copy = (value) => (value === undefined ? null : JSON.parse(JSON.stringify(value)));
  window.__CALLS__ = [];
  window.__HEARD__ = [];
  hub.core.invoke = (command, args) => {
    const call = { command, args: copy(args), settled: false, ok: null, error: null };
    window.__CALLS__.push(call);
    return invoke(command, args).then(
      (result) => Object.assign(call, { settled: true, ok: copy(result) }) && result,
      (error) => {
        Object.assign(call, { settled: true, error: String(error) });
        throw error;
      },
    );
  };
  hub.event.listen = (name, handler) =>
    listen(name, (event) => {
      window.__HEARD__.push({ event: event.event, revision: event.payload?.revision ?? null });
      return handler(event);
    });
})();`;

// Desktop pages: the post-update notice of the running version counts as read and the setup checklist
// as finished, so that neither covers the page under test (the Settings tests meet the notice on a fresh profile).
export const NOTICE_SEEN = "try { localStorage.setItem('ostrevan_hub_update_ack', '0.3.7'); localStorage.setItem('ostv_setup_complete_v1', '1'); } catch {}";

// Desktop pages: the first-start setup checklist counts as finished, so that it does not cover the
// page under test.
export const SETUP_DONE = "try { localStorage.setItem('ostv_setup_complete_v1', '1'); } catch {}";

// Preview pages: a stored session, so that installs pass the sign-in gate.
export const PREVIEW_SESSION =
  "if (!localStorage.getItem('ostv_session')) localStorage.setItem('ostv_session', '{\"access_token\":\"preview-a\",\"refresh_token\":\"preview-r\",\"email\":\"preview@example.org\"}');";

/**
 * Scales the page's text as a user's text-size setting does: every font size and line height given
 * in px in the page's style sheets is multiplied by `factor`, while the viewport keeps its CSS size.
 * The page's sheets give their sizes in px, so a larger root font size alone would change nothing.
 * Resolves once the new sizes are in force.
 */
export async function scaleText(page, factor = 2) {
  await page.evaluate((by) => {
    const scale = (style) => {
      for (const property of ['font-size', 'line-height']) {
        const value = style.getPropertyValue(property);
        const px = /^(\d+(?:\.\d+)?)px$/.exec(value.trim());
        if (px) style.setProperty(property, `${Number(px[1]) * by}px`, style.getPropertyPriority(property));
      }
    };
    const walk = (rules) => {
      for (const rule of rules) {
        if (rule.style) scale(rule.style);
        if (rule.cssRules) walk(rule.cssRules);
      }
    };
    for (const sheet of document.styleSheets) walk(sheet.cssRules);
  }, factor);
}

/**
 * Fills the open sign-in sheet. The sheet moves the focus to its e-mail field a moment after it
 * opens: the fields are filled once it is there, so that the move cannot land between a field's
 * focus and its text (the password would then end up in the e-mail field).
 */
export async function fillSignIn(page, email, password) {
  await page.waitForSelector('#authModal:not([hidden])');
  await page.waitForFunction(() => document.activeElement?.id === 'aEmail');
  await page.fill('#aEmail', email);
  await page.fill('#aPass', password);
}
