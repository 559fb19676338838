// The Account page's partner-summary rules and the sensor card's tiles, as pure functions.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { accountSignature, applicationState, dollars, partnerRecord, promotionCodes, referralLink } from '../../../web/account-page.js';
import { sensorTiles } from '../../../web/tools-page.js';
import { companionCatalog } from '../../../web/tool-catalog.js';
import { setupCompleted } from '../../../web/setup-checklist.js';

const FAILED = 'Could not load your account. Check your connection and try again.';
const DASH = '—';
const FULL = { cpu_w: 12.34, gpu_w: 1.25, temp_cpu_c: 48.2, fan_rpm: 1234.6, load_pct: 12.44, pcpu_mhz: 3200.4 };

test('an answer that is not an object, or an error that is not text, reads as the page sentence', () => {
  const cases = [
    [null, FAILED],
    ['{}', FAILED],
    [[], FAILED],
    [[{ error: 'Down' }], FAILED],
    [42, FAILED],
    [{ error: 'Down' }, 'Down'],
    [{ error: {} }, FAILED],
    [{ error: 7 }, FAILED],
    [{ error: '' }, FAILED],
    [{ partner: true }, undefined],
    [{ partner: true, error: null }, null],
  ];
  for (const [answer, error] of cases) assert.equal(partnerRecord(answer).error, error, JSON.stringify(answer));
  // A passing answer keeps its other fields.
  assert.equal(partnerRecord({ partner: true, refSlug: 'x' }).refSlug, 'x');
});

test('the referral link takes only non-empty text and encodes it', () => {
  const origin = 'https://site.example';
  assert.equal(referralLink({ refSlug: 'a b&c' }, origin), 'https://site.example/?ref=a%20b%26c');
  assert.equal(referralLink({ refSlug: 'studio/é?' }, origin), 'https://site.example/?ref=studio%2F%C3%A9%3F');
  for (const refSlug of ['', 5, null, undefined, ['a'], { a: 1 }]) assert.equal(referralLink({ refSlug }, origin), null, String(refSlug));
});

test('codes keep only their texts, in order', () => {
  assert.deepEqual(promotionCodes({ codes: ['X', 5, null, 'Y', { c: 1 }, ''] }), ['X', 'Y', '']);
  assert.deepEqual(promotionCodes({ codes: 'X' }), []);
  assert.deepEqual(promotionCodes({}), []);
});

test('commission in cents shows as US dollars; anything but a finite number is 0', () => {
  const cases = [
    [250, '$2.50'],
    [undefined, '$0.00'],
    ['x', '$0.00'],
    ['250', '$0.00'],
    [null, '$0.00'],
    [Number.NaN, '$0.00'],
    [Number.POSITIVE_INFINITY, '$0.00'],
    [123456, '$1,234.56'],
    [-50, '-$0.50'],
  ];
  for (const [cents, text] of cases) assert.equal(dollars(cents, 'en-US'), text, String(cents));
});

test('a summary of a user who is not an affiliate picks its title, line and button', () => {
  assert.deepEqual(applicationState({ pending: true, accepted: true }), {
    title: 'Application under review',
    line: 'Your application is awaiting review.',
    button: null,
  });
  assert.deepEqual(applicationState({ accepted: true }), {
    title: 'Finish affiliate setup',
    line: 'Your application was accepted. Complete payout setup on your account page.',
    button: 'Finish setup ↗',
  });
  for (const summary of [{}, { pending: 'yes', accepted: 1 }]) {
    assert.deepEqual(applicationState(summary), {
      title: 'Affiliate program',
      line: 'Share Ostrevan with your audience. Apply through your account to join the affiliate program.',
      button: 'Apply on website ↗',
    });
  }
});

test('the account signature names the token and every row slug', () => {
  assert.equal(accountSignature('t1', [{ slug: 'A' }, { slug: 'B', ver: '1' }]), '["t1",["A","B"]]');
  assert.equal(accountSignature(null, []), '[null,[]]');
  assert.notEqual(accountSignature('t1', [{ slug: 'A' }]), accountSignature('t2', [{ slug: 'A' }]));
});

test('sensor tiles: values, units and decimals, and "—" for anything else', () => {
  const values = (snapshot) => sensorTiles({ snapshot }).map(([, value]) => value);
  assert.deepEqual(
    sensorTiles({ snapshot: FULL }).map(([label]) => label),
    ['CPU power', 'GPU power', 'CPU temperature', 'Fan', 'CPU load', 'CPU clock'],
  );
  const cases = [
    ['every reading', FULL, ['12.3 W', '1.3 W', '48.2 °C', '1235 RPM', '12.4 %', '3200 MHz']],
    ['text and null readings', { ...FULL, cpu_w: '12', gpu_w: null }, [DASH, DASH, '48.2 °C', '1235 RPM', '12.4 %', '3200 MHz']],
    ['not finite', { ...FULL, cpu_w: Number.NaN, gpu_w: Number.POSITIVE_INFINITY }, [DASH, DASH, '48.2 °C', '1235 RPM', '12.4 %', '3200 MHz']],
    ['caps names temp only', { ...FULL, caps: ['temp'] }, [DASH, DASH, '48.2 °C', DASH, DASH, DASH]],
    ['caps as text', { ...FULL, caps: 'temp' }, [DASH, DASH, DASH, DASH, DASH, DASH]],
    ['caps with a non-text entry', { ...FULL, caps: ['temp', 3] }, [DASH, DASH, DASH, DASH, DASH, DASH]],
    ['caps as an object', { ...FULL, caps: { temp: true } }, [DASH, DASH, DASH, DASH, DASH, DASH]],
    ['caps empty', { ...FULL, caps: [] }, [DASH, DASH, DASH, DASH, DASH, DASH]],
    ['caps fan and freq', { ...FULL, caps: ['fan', 'freq', 'other'] }, [DASH, DASH, DASH, '1235 RPM', DASH, '3200 MHz']],
    ['no snapshot', null, [DASH, DASH, DASH, DASH, DASH, DASH]],
    ['a list as snapshot', [1, 2], [DASH, DASH, DASH, DASH, DASH, DASH]],
  ];
  for (const [name, snapshot, expected] of cases) assert.deepEqual(values(snapshot), expected, name);
  assert.deepEqual(
    sensorTiles(null).map(([, value]) => value),
    [DASH, DASH, DASH, DASH, DASH, DASH],
  );
});

test('the companion catalog points its downloads at the site and carries zero digests', () => {
  const [tool] = companionCatalog('https://site.example');
  assert.equal(tool.published, false);
  assert.deepEqual(
    tool.downloads.map((item) => item.url),
    [
      'https://site.example/downloads/tools/Quorrin-Wheel-0.1.2-macOS-arm64.zip',
      'https://site.example/downloads/tools/Quorrin-Wheel-0.1.2-Windows-x64.zip',
      'https://site.example/downloads/tools/Quorrin-Wheel-0.1.2-Linux-x64.tar.gz',
    ],
  );
  for (const item of tool.downloads) assert.match(item.sha256, /^0{64}$/);
});

test('the setup checklist counts as finished when marked, or when the storage cannot be read', () => {
  const store = (value) => ({ getItem: (key) => (key === 'ostv_setup_complete_v1' ? value : 'other') });
  assert.equal(setupCompleted(store(null)), false);
  assert.equal(setupCompleted(store('1')), true);
  assert.equal(setupCompleted(store('')), true);
  assert.equal(setupCompleted({ getItem: () => { throw new Error('blocked'); } }), true);
  assert.equal(setupCompleted(null), true);
});
