// Sign-in and renewal through the Hub's real command table: hub-test-bridge against the demo site's
// stand-in account service (demo user demo@ostrevan.test / demo-password).
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { startDesktopBackend } from './desktop-backend.mjs';

let backend;
before(async () => {
  backend = await startDesktopBackend();
});
after(async () => {
  await backend?.close();
});

async function refusal(command, args) {
  try {
    await backend.invoke(command, args);
  } catch (error) {
    return error.message;
  }
  assert.fail(`${command} succeeded`);
}

test('auth_signin answers a Session, or the service\'s own sentence', async () => {
  const session = await backend.invoke('auth_signin', { email: 'demo@ostrevan.test', password: 'demo-password' });
  assert.deepEqual(Object.keys(session), ['access_token', 'refresh_token', 'email']);
  assert.equal(session.email, 'demo@ostrevan.test');
  assert.ok(session.access_token.length > 0);
  assert.ok(session.refresh_token.length > 0);

  assert.equal(await refusal('auth_signin', { email: 'demo@ostrevan.test', password: 'wrong' }),
    'Invalid login credentials');
  // The e-mail is sent as typed: with a leading space it names nobody.
  assert.equal(await refusal('auth_signin', { email: ' demo@ostrevan.test', password: 'demo-password' }),
    'Invalid login credentials');
});

test('a mistyped argument names key, command and type, never the value', async () => {
  const sentence = await refusal('auth_signin', { email: 'demo@ostrevan.test', password: 918273645 });
  assert.equal(sentence, 'Invalid argument `password` of command `auth_signin`: expected a text');
  assert.equal(await refusal('auth_refresh', {}), 'Invalid argument `token` of command `auth_refresh`: expected a text');
});

test('auth_refresh rotates the refresh token, and a used one is refused', async () => {
  const first = await backend.invoke('auth_signin', { email: 'demo@ostrevan.test', password: 'demo-password' });
  const renewed = await backend.invoke('auth_refresh', { token: first.refresh_token });
  assert.notEqual(renewed.refresh_token, first.refresh_token);
  assert.notEqual(renewed.access_token, first.access_token);
  assert.equal(renewed.email, 'demo@ostrevan.test');
  assert.equal(await refusal('auth_refresh', { token: first.refresh_token }), 'Invalid Refresh Token: Already Used');
});

test('no password or token reaches the bridge\'s output', async () => {
  const session = await backend.invoke('auth_signin', { email: 'demo@ostrevan.test', password: 'demo-password' });
  const output = backend.bridgeStderr();
  for (const secret of ['demo-password', session.access_token, session.refresh_token]) {
    assert.equal(output.includes(secret), false);
  }
});
