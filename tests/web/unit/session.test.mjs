// The session rules of the page without a document: the stored record, the renewals and sign-out,
// with a fake `invoke` and a fake storage.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { mountSession, previewSignInReady, renewalSignsOut, SESSION_KEY } from '../../../web/session.js';

function memoryStorage(initial = {}) {
  const items = new Map(Object.entries(initial));
  return {
    getItem: (key) => (items.has(key) ? items.get(key) : null),
    setItem: (key, value) => items.set(key, String(value)),
    removeItem: (key) => items.delete(key),
    items,
  };
}

const stored = (record) => ({ [SESSION_KEY]: JSON.stringify(record) });
const SIGNED_IN = { access_token: 'a1', refresh_token: 'r1', email: 'user@example.org' };

/** A fake invoke whose answers the test releases one by one. */
function deferredInvoke() {
  const calls = [];
  const invoke = (command, args) =>
    new Promise((resolve, reject) => {
      calls.push({ command, args, resolve, reject });
    });
  return { invoke, calls };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

test('a record that is unreadable, partial or empty counts as signed out; a throwing storage too', () => {
  const cases = [
    { [SESSION_KEY]: '{not json' },
    stored({ access_token: '' , refresh_token: 'r', email: 'e' }),
    stored({ access_token: '' }),
    stored({ access_token: 'a', refresh_token: 5, email: 'e' }),
    stored({ access_token: 'a', email: 'e' }),
    stored(['a']),
    { [SESSION_KEY]: 'null' },
  ];
  for (const initial of cases) {
    const session = mountSession({ storage: memoryStorage(initial), isDesktop: true, invoke: () => Promise.reject() });
    assert.equal(session.isAuthed(), false, JSON.stringify(initial));
  }
  const throwing = {
    getItem() {
      throw new Error('denied');
    },
    setItem() {
      throw new Error('denied');
    },
    removeItem() {
      throw new Error('denied');
    },
  };
  const session = mountSession({ storage: throwing, isDesktop: true, invoke: () => Promise.reject() });
  assert.equal(session.getSession(), null);
  session.setSession(SIGNED_IN);
  assert.equal(session.isAuthed(), false);
  assert.equal(mountSession({ storage: memoryStorage(stored(SIGNED_IN)) }).isAuthed(), true);
});

test('start renewal failures: account refusals sign out, network and server trouble keep the session', async () => {
  const cases = [
    ['Sign in failed (400)', null],
    ['Sign in failed (503)', SIGNED_IN],
    ['Network error: invalid certificate', SIGNED_IN],
    ['Invalid Refresh Token: Already Used', null],
  ];
  for (const [sentence, expected] of cases) {
    const storage = memoryStorage(stored(SIGNED_IN));
    const session = mountSession({ storage, isDesktop: true, invoke: () => Promise.reject(sentence) });
    await session.renewAtStart();
    assert.deepEqual(session.getSession(), expected, sentence);
    assert.equal(renewalSignsOut(sentence), expected === null, sentence);
  }
});

test('a renewal stores the rotated tokens; an empty refresh token keeps the stored one', async () => {
  const storage = memoryStorage(stored(SIGNED_IN));
  const answers = [
    { access_token: 'a2', refresh_token: 'r2', email: '' },
    { access_token: 'a3', refresh_token: '', email: 'new@example.org' },
  ];
  const sent = [];
  const session = mountSession({
    storage,
    isDesktop: true,
    invoke: (command, args) => {
      sent.push([command, args]);
      return Promise.resolve(answers.shift());
    },
  });
  await session.renewAtStart();
  assert.deepEqual(session.getSession(), { access_token: 'a2', refresh_token: 'r2', email: 'user@example.org' });
  await session.renewOnFocus();
  assert.deepEqual(session.getSession(), { access_token: 'a3', refresh_token: 'r2', email: 'new@example.org' });
  assert.deepEqual(sent, [
    ['auth_refresh', { token: 'r1' }],
    ['auth_refresh', { token: 'r2' }],
  ]);
});

test('a focus during the start renewal sends no second request', async () => {
  const { invoke, calls } = deferredInvoke();
  const session = mountSession({ storage: memoryStorage(stored(SIGNED_IN)), isDesktop: true, invoke });
  const start = session.renewAtStart();
  const focus = session.renewOnFocus();
  await settle();
  assert.equal(calls.length, 1);
  calls[0].resolve({ access_token: 'a2', refresh_token: 'r2', email: 'user@example.org' });
  await Promise.all([start, focus]);
  assert.equal(calls.length, 1);
  assert.equal(session.getSession().refresh_token, 'r2');
});

test('a sign-out during a renewal is not undone by its answer', async () => {
  const { invoke, calls } = deferredInvoke();
  const storage = memoryStorage(stored(SIGNED_IN));
  let dropped = 0;
  const session = mountSession({ storage, isDesktop: true, invoke, onSignedOut: () => (dropped += 1) });
  const start = session.renewAtStart();
  await settle();
  const out = session.signOut();
  await settle();
  assert.equal(calls[1].command, 'clear_beta_credentials');
  calls[1].reject('cannot clear');
  await out;
  assert.equal(session.getSession(), null);
  assert.equal(dropped, 1);
  calls[0].resolve({ access_token: 'a2', refresh_token: 'r2', email: 'user@example.org' });
  await start;
  assert.equal(session.getSession(), null);
  assert.equal(storage.items.has(SESSION_KEY), false);
});

test('a failed focus renewal keeps the session whatever it says', async () => {
  const session = mountSession({
    storage: memoryStorage(stored(SIGNED_IN)),
    isDesktop: true,
    invoke: () => Promise.reject('Invalid Refresh Token: Already Used'),
  });
  await session.renewOnFocus();
  assert.deepEqual(session.getSession(), SIGNED_IN);
});

test('requireAuth runs at once when signed in, else waits for the dialog', () => {
  let ran = 0;
  const signedIn = mountSession({ storage: memoryStorage(stored(SIGNED_IN)) });
  signedIn.requireAuth(() => (ran += 1));
  assert.equal(ran, 1);
  const signedOut = mountSession({ storage: memoryStorage(stored({ ...SIGNED_IN, access_token: '' })), setTimer: () => {} });
  signedOut.requireAuth(() => (ran += 1));
  assert.equal(ran, 1);
});

test('the preview signs in only with an https address and a well-formed key', () => {
  const key = 'sb_publishable_ostrevan_hub_placeholder_key_00';
  const cases = [
    [{ accountUrl: 'https://127.0.0.1:8443', accountKey: key }, true],
    [{ accountUrl: 'http://127.0.0.1:8443', accountKey: key }, false],
    [{ accountUrl: 'https://127.0.0.1:8443/', accountKey: key }, false],
    [{ accountUrl: 'not an address', accountKey: key }, false],
    [{ accountUrl: 'https://127.0.0.1:8443', accountKey: `${key}0` }, false],
    [{ accountUrl: 'https://127.0.0.1:8443', accountKey: 'sb_publishable_ostrevan_hub_default' }, false],
    [{}, false],
  ];
  for (const [settings, ready] of cases) assert.equal(previewSignInReady(settings), ready, JSON.stringify(settings));
});

/** The dialog's elements as plain objects: enough for the sign-in rules without a browser. */
function fakeDocument() {
  const nodes = new Map();
  for (const id of ['aEmail', 'aPass', 'aMsg', 'aGo', 'aGoogle', 'aGoogleLabel', 'authModal', 'aClose', 'aSignup']) {
    nodes.set(id, { id, value: '', textContent: '', disabled: false, hidden: true, addEventListener() {}, focus() {} });
  }
  return { getElementById: (id) => nodes.get(id) ?? null, addEventListener() {}, nodes };
}

function answer(status, body) {
  return {
    ok: status >= 200 && status < 300,
    status,
    json: async () => (typeof body === 'string' ? JSON.parse(body) : body),
  };
}

test('preview sign-in: the answer shapes of the account service', async () => {
  const key = 'sb_publishable_ostrevan_hub_placeholder_key_00';
  const cases = [
    [answer(200, { access_token: 'a', refresh_token: 'r', user: { email: 'svc@example.org' } }), null, 'svc@example.org'],
    [answer(200, { access_token: 'a', refresh_token: 'r' }), null, 'typed@example.org'],
    [answer(400, { error_description: 'Invalid login credentials', msg: 'm', error: 'e' }), 'Invalid login credentials'],
    [answer(400, { msg: 'Email not confirmed', error: 'e' }), 'Email not confirmed'],
    [answer(400, { error: 'invalid_grant' }), 'invalid_grant'],
    [answer(400, {}), 'Sign in failed'],
    [answer(502, 'not json'), 'Sign in failed'],
  ];
  for (const [reply, failure, email] of cases) {
    const doc = fakeDocument();
    const sent = [];
    const session = mountSession({
      document: doc,
      storage: memoryStorage(),
      settings: { siteOrigin: 'https://site.example', accountUrl: 'https://accounts.example', accountKey: key },
      fetch: async (url, init) => {
        sent.push([url, init]);
        return reply;
      },
      setTimer: () => {},
    });
    session.openAuth();
    doc.nodes.get('aEmail').value = ' typed@example.org ';
    doc.nodes.get('aPass').value = ' pw ';
    await session.doSignIn();
    assert.equal(sent[0][0], 'https://accounts.example/auth/v1/token?grant_type=password');
    assert.deepEqual(sent[0][1].headers, { apikey: key, 'Content-Type': 'application/json' });
    assert.equal(sent[0][1].body, '{"email":"typed@example.org","password":" pw "}');
    assert.equal(doc.nodes.get('aGo').disabled, false);
    if (failure) {
      assert.equal(doc.nodes.get('aMsg').textContent, failure);
      assert.equal(session.getSession(), null);
      assert.equal(doc.nodes.get('authModal').hidden, false);
    } else {
      assert.deepEqual(session.getSession(), { access_token: 'a', refresh_token: 'r', email });
      assert.equal(doc.nodes.get('authModal').hidden, true);
    }
  }
});

test('an empty password or e-mail does nothing and shows nothing', async () => {
  const doc = fakeDocument();
  let calls = 0;
  const session = mountSession({ document: doc, isDesktop: true, invoke: async () => (calls += 1), setTimer: () => {} });
  session.openAuth();
  doc.nodes.get('aEmail').value = 'user@example.org';
  await session.doSignIn();
  doc.nodes.get('aEmail').value = '   ';
  doc.nodes.get('aPass').value = 'pw';
  await session.doSignIn();
  assert.equal(calls, 0);
  assert.equal(doc.nodes.get('aMsg').textContent, '');
});

test('a desktop sign-in answer without an e-mail stores the typed one, then runs the deferred action', async () => {
  const doc = fakeDocument();
  const order = [];
  const session = mountSession({
    document: doc,
    storage: memoryStorage(),
    isDesktop: true,
    invoke: async (command, args) => {
      order.push(`${command}:${args.email}:${args.password}`);
      return { access_token: 'a', refresh_token: 'r', email: '' };
    },
    load: async () => order.push('load'),
    setTimer: () => {},
  });
  session.requireAuth(() => order.push('install'));
  doc.nodes.get('aEmail').value = ' typed@example.org';
  doc.nodes.get('aPass').value = 'p"w';
  await session.doSignIn();
  assert.deepEqual(order, ['auth_signin:typed@example.org:p"w', 'load', 'install']);
  assert.equal(session.getSession().email, 'typed@example.org');
});

test('Google sign-in: the desktop waits for auth_google with its button off; the preview only opens the site', async () => {
  const doc = fakeDocument();
  const { invoke, calls } = deferredInvoke();
  const order = [];
  const session = mountSession({
    document: doc,
    storage: memoryStorage(),
    isDesktop: true,
    invoke,
    load: async () => order.push('load'),
    setTimer: () => {},
  });
  session.requireAuth(() => order.push('install'));
  const refused = session.googleSignIn();
  assert.equal(doc.nodes.get('aMsg').textContent, 'Opening Google sign-in in your browser…');
  assert.equal(doc.nodes.get('aGoogle').disabled, true);
  assert.deepEqual(calls.map((c) => [c.command, c.args]), [['auth_google', {}]]);
  calls[0].reject('Google sign-in failed: User cancelled');
  await refused;
  assert.equal(doc.nodes.get('aMsg').textContent, 'Google sign-in failed: User cancelled');
  assert.equal(doc.nodes.get('aGoogle').disabled, false);
  assert.equal(doc.nodes.get('authModal').hidden, false);
  assert.equal(session.getSession(), null);
  assert.deepEqual(order, []);

  const signed = session.googleSignIn();
  calls[1].resolve({ access_token: 'ga', refresh_token: 'gr', email: 'g@example.org' });
  await signed;
  assert.deepEqual(session.getSession(), { access_token: 'ga', refresh_token: 'gr', email: 'g@example.org' });
  assert.equal(doc.nodes.get('authModal').hidden, true);
  assert.equal(doc.nodes.get('aGoogle').disabled, false);
  assert.deepEqual(order, ['load', 'install']);

  const opened = [];
  const previewDoc = fakeDocument();
  const preview = mountSession({
    document: previewDoc,
    storage: memoryStorage(),
    isDesktop: false,
    invoke: () => assert.fail('the preview calls no command'),
    openUrl: async (address) => opened.push(address),
    settings: { siteOrigin: 'https://site.example' },
    setTimer: () => {},
  });
  await preview.googleSignIn();
  assert.deepEqual(opened, ['https://site.example/account']);
  assert.equal(previewDoc.nodes.get('aMsg').textContent, 'Sign in with Google on the website.');
  assert.equal(preview.getSession(), null);
});

const GOOGLE_WAITING = 'Waiting for your browser…';
const GOOGLE_STILL_WAITING =
  'An earlier Google sign-in is still waiting for your browser. Finish it there, or try again once it stops waiting (up to 3 minutes).';

test('a Google sign-in that waits for the browser: its button says so, and the dialog reopened meanwhile says why it is off', async () => {
  const doc = fakeDocument();
  const { invoke, calls } = deferredInvoke();
  const session = mountSession({ document: doc, storage: memoryStorage(), isDesktop: true, invoke, setTimer: () => {} });
  const label = doc.nodes.get('aGoogleLabel');
  session.openAuth();
  const waiting = session.googleSignIn();
  assert.equal(label.textContent, GOOGLE_WAITING);
  session.closeAuth();
  session.openAuth();
  assert.deepEqual([doc.nodes.get('aMsg').textContent, doc.nodes.get('aGoogle').disabled], [GOOGLE_STILL_WAITING, true]);

  // The wait ends (here by the Hub's time-out): the button is itself again, and a new dialog says nothing.
  calls[0].reject('Google sign-in timed out.');
  await waiting;
  assert.deepEqual([label.textContent, doc.nodes.get('aGoogle').disabled], ['Continue with Google', false]);
  session.openAuth();
  assert.equal(doc.nodes.get('aMsg').textContent, '');
});
