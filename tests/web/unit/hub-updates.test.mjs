// The Hub updates card under Node: the post-update notice rule as a table, the update controller's
// refusals and ordering, and the check schedule (six hours, the 59/61-minute focus rule).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { updateNoticeFor, mountUpdateNotice, updateNoticeKeys, releaseNotes } from '../../../web/update-notice.js';
import { createUpdateController, mountHubUpdates } from '../../../web/hub-updates.js';
import { createModalTurn } from '../../../web/modal-turn.js';

const NOTES_037 =
  'Plugin cleanup in Tools: find duplicate copies, historical names and installation locations.\n' +
  'Review identical duplicates before moving them to reversible quarantine.\n' +
  'Known issues now appear beside affected plugins and can be updated remotely.';

test('updateNoticeFor', () => {
  const cases = [
    ['first start', ['0.3.7', null, null], { version: '0.3.7', from: null, title: 'What’s new', notes: NOTES_037 }],
    [
      'a receipt with notes',
      ['0.3.7', '0.3.6', { from: '0.3.6', to: '0.3.7', notes: 'Carried notes.' }],
      { version: '0.3.7', from: '0.3.6', title: 'Hub updated', notes: 'Carried notes.' },
    ],
    [
      'a receipt without notes',
      ['0.3.7', null, { from: '0.3.6', to: '0.3.7', notes: '' }],
      { version: '0.3.7', from: '0.3.6', title: 'Hub updated', notes: NOTES_037 },
    ],
    ['an acknowledgement alone', ['0.3.7', '0.3.6', null], { version: '0.3.7', from: '0.3.6', title: 'Hub updated', notes: NOTES_037 }],
    [
      'no built-in notes',
      ['0.4.0', null, null],
      { version: '0.4.0', from: null, title: 'What’s new', notes: 'This Hub version is installed. Open Settings to check for future updates.' },
    ],
    [
      'a receipt for another version',
      ['0.3.7', null, { from: '0.3.7', to: '0.3.8', notes: 'Later.' }],
      { version: '0.3.7', from: null, title: 'What’s new', notes: NOTES_037 },
    ],
    ['already acknowledged', ['0.3.7', '0.3.7', null], null],
    ['no version', ['', null, null], null],
  ];
  for (const [name, args, expected] of cases) assert.deepEqual(updateNoticeFor(...args), expected, name);
  assert.equal(releaseNotes['0.3.6'].split('\n').length, 3);
});

// A document just large enough for the notice and the card.
class Node_ {
  constructor(doc, tag) {
    this.ownerDocument = doc;
    this.tagName = tag.toUpperCase();
    this.children = [];
    this.parent = null;
    this.listeners = {};
    this.attributes = {};
    this.textContent = '';
    this.hidden = false;
    this.disabled = false;
    this.open = false;
  }
  set id(value) {
    this.attributes.id = value;
    this.ownerDocument.ids.set(value, this);
  }
  get id() {
    return this.attributes.id;
  }
  append(...nodes) {
    for (const node of nodes) {
      node.parent = this;
      this.children.push(node);
    }
  }
  remove() {
    if (this.parent) this.parent.children = this.parent.children.filter((c) => c !== this);
    this.parent = null;
  }
  setAttribute(name, value) {
    this.attributes[name] = value;
  }
  removeAttribute(name) {
    delete this.attributes[name];
    if (name === 'value') delete this.value;
  }
  addEventListener(type, fn) {
    (this.listeners[type] ??= []).push(fn);
  }
  dispatch(type) {
    const event = { defaultPrevented: false, preventDefault() { this.defaultPrevented = true; } };
    for (const fn of this.listeners[type] ?? []) fn(event);
    return event;
  }
  showModal() {
    this.open = true;
  }
  close() {
    this.open = false;
  }
  focus() {
    this.ownerDocument.activeElement = this;
  }
  all() {
    return [this, ...this.children.flatMap((c) => c.all())];
  }
}

function fakeDocument(ids = []) {
  const doc = { ids: new Map(), activeElement: null };
  doc.createElement = (tag) => new Node_(doc, tag);
  doc.getElementById = (id) => doc.ids.get(id) ?? null;
  doc.body = new Node_(doc, 'body');
  for (const id of ids) {
    const node = doc.createElement('div');
    node.id = id;
    doc.body.append(node);
  }
  return doc;
}

function memoryStorage(initial = {}) {
  const data = new Map(Object.entries(initial));
  return {
    data,
    getItem: (k) => (data.has(k) ? data.get(k) : null),
    setItem: (k, v) => data.set(k, String(v)),
    removeItem: (k) => data.delete(k),
  };
}

test('the notice shows once, and Close and Escape both acknowledge', () => {
  for (const closeWith of ['click', 'cancel']) {
    const doc = fakeDocument();
    const storage = memoryStorage({ [updateNoticeKeys.pending]: JSON.stringify({ from: '0.3.6', to: '0.3.7', notes: '' }) });
    const notice = mountUpdateNotice({ document: doc, storage });
    notice.show('0.3.7');
    notice.show('0.3.7');
    const dialogs = doc.body.children.filter((c) => c.tagName === 'DIALOG');
    assert.equal(dialogs.length, 1);
    const dialog = dialogs[0];
    assert.ok(dialog.open);
    const texts = dialog.all().map((n) => n.textContent);
    assert.ok(texts.includes('Hub updated'));
    assert.ok(texts.includes('v0.3.6 → v0.3.7'));
    const close = dialog.all().find((n) => n.tagName === 'BUTTON');
    assert.equal(doc.activeElement, close);
    if (closeWith === 'click') close.dispatch('click');
    else assert.ok(dialog.dispatch('cancel').defaultPrevented);
    assert.equal(storage.getItem(updateNoticeKeys.ack), '0.3.7');
    assert.equal(storage.getItem(updateNoticeKeys.pending), null);
    assert.equal(doc.body.children.includes(dialog), false);
  }
});

test('the notice waits while another view holds the turn, and a waiter that opens a dialog keeps the next one waiting', () => {
  const doc = fakeDocument();
  // The page's dialogs as the turn sees them.
  doc.querySelectorAll = (selector) => (selector === 'dialog' ? doc.body.all().filter((n) => n.tagName === 'DIALOG').map((n) => Object.assign(n, { matches: () => true })) : []);
  const turn = createModalTurn(doc);
  turn.hold('setup');
  const notice = mountUpdateNotice({ document: doc, storage: memoryStorage(), turn });
  notice.show('0.3.7');
  const dialogs = () => doc.body.children.filter((c) => c.tagName === 'DIALOG');
  assert.equal(dialogs().length, 0);
  let second = 0;
  turn.whenFree(() => (second += 1));
  turn.release('setup');
  assert.equal(dialogs().length, 1);
  assert.equal(dialogs()[0].open, true);
  assert.equal(second, 0);
  dialogs()[0].all().find((n) => n.tagName === 'BUTTON').dispatch('click');
  turn.hold('other');
  turn.release('other');
  assert.equal(second, 1);
});

test('a throwing storage never stops the notice', () => {
  const doc = fakeDocument();
  const broken = {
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
  const notice = mountUpdateNotice({ document: doc, storage: broken });
  notice.prepare({ current_version: '0.3.7', version: '0.3.8', notes: null });
  notice.show('0.3.7');
  const dialog = doc.body.children.find((c) => c.tagName === 'DIALOG');
  assert.ok(dialog && dialog.open);
  dialog.all().find((n) => n.tagName === 'BUTTON').dispatch('click');
  notice.failed();
});

test('a failed check keeps the version found earlier', async () => {
  const answers = [{ phase: 'available', current_version: '0.3.7', version: '0.3.8', detail: 'Hub v0.3.8 is available.' }];
  const shown = [];
  const controller = createUpdateController({
    invoke: async () => {
      const next = answers.shift();
      if (!next) throw 'offline';
      return next;
    },
    onState: (state) => shown.push(state.phase),
  });
  await controller.check();
  const failed = await controller.check();
  assert.deepEqual(shown, ['checking', 'available', 'checking', 'error']);
  assert.equal(failed.version, '0.3.8');
  assert.equal(failed.detail, 'Could not check for Hub updates. Check your connection and try again.');
});

test('install: the busy refusal, events while pending, and the flag from press to end', async () => {
  const busyController = createUpdateController({ invoke: async () => assert.fail('no call while busy'), busy: () => true });
  busyController.accept({ phase: 'available', version: '0.3.8', detail: 'ready' });
  await assert.rejects(busyController.install(), (error) => String(error) === 'Error: Wait for plugin activity to finish before updating the Hub.');
  assert.equal(busyController.state.phase, 'available');
  assert.equal(busyController.state.detail, 'ready');

  const flags = [];
  let finish;
  const controller = createUpdateController({
    invoke: (command) => {
      assert.equal(command, 'install_hub_update');
      return new Promise((_, reject) => {
        finish = reject;
      });
    },
    onBusy: (on) => flags.push(on),
  });
  controller.accept({ phase: 'available', version: '0.3.8', detail: 'ready' });
  const pending = controller.install();
  controller.accept({ phase: 'downloading', version: '0.3.8', downloaded: 5, total: 10, detail: 'Downloading' });
  assert.equal(await controller.check().then((s) => s.phase), 'downloading', 'no check during an install');
  finish('Hub update failed. The signature does not match.');
  await assert.rejects(pending, (e) => e === 'Hub update failed. The signature does not match.');
  assert.equal(controller.state.phase, 'error');
  assert.equal(controller.state.detail, 'Hub update failed. The signature does not match.');
  assert.deepEqual(flags, [true, false]);
});

const CARD_IDS = ['hubRunningVersion', 'hubUpdateStatus', 'hubUpdateChecked', 'hubUpdateNotes', 'hubUpdateProgress', 'hubUpdateCheck', 'hubUpdateInstall', 'appVer'];

test('checks: one after the start, every six hours, and on focus after more than an hour', async (t) => {
  t.mock.timers.enable({ apis: ['setInterval', 'Date'], now: 0 });
  const doc = fakeDocument(CARD_IDS);
  const win = new Node_(doc, 'window');
  const calls = [];
  const invoke = async (command) => {
    calls.push(command);
    return { phase: 'current', current_version: '0.3.7', detail: 'Your Hub is up to date.', checked_at: 1 };
  };
  mountHubUpdates({ document: doc, window: win, invoke, isDesktop: true, storage: memoryStorage({ [updateNoticeKeys.ack]: '0.3.7' }) });
  const settle = () => new Promise((resolve) => setImmediate(resolve));
  await settle();
  await settle();
  assert.deepEqual(calls, ['get_hub_update', 'check_hub_update']);
  assert.equal(doc.getElementById('hubRunningVersion').textContent, 'v0.3.7');
  assert.equal(doc.getElementById('appVer').textContent, 'v0.3.7');

  t.mock.timers.tick(59 * 60_000);
  win.dispatch('focus');
  await settle();
  assert.equal(calls.length, 2, 'focus 59 minutes later checks nothing');
  t.mock.timers.tick(2 * 60_000);
  win.dispatch('focus');
  await settle();
  assert.equal(calls.length, 3, 'focus 61 minutes later checks once');

  t.mock.timers.tick(21_600_000);
  await settle();
  assert.equal(calls.filter((c) => c === 'check_hub_update').length, 3);
});

test('the card stays locked until its own check has answered, even when the state event comes first', async () => {
  const doc = fakeDocument(CARD_IDS);
  const calls = [];
  let answer;
  const invoke = (command) => {
    calls.push(command);
    if (command === 'get_hub_update') return Promise.resolve({ phase: 'idle', current_version: '0.3.7', detail: 'Check for Hub updates.' });
    return new Promise((resolve) => {
      answer = resolve;
    });
  };
  const controller = mountHubUpdates({
    document: doc,
    window: new Node_(doc, 'window'),
    invoke,
    isDesktop: true,
    setInterval: () => 0,
    storage: memoryStorage({ [updateNoticeKeys.ack]: '0.3.7' }),
  });
  const settle = () => new Promise((resolve) => setImmediate(resolve));
  await settle();
  assert.deepEqual(calls, ['get_hub_update', 'check_hub_update']);
  const failed = { phase: 'error', current_version: '0.3.7', detail: 'Could not check for Hub updates. Check your connection and try again.' };
  controller.accept(failed); // the back end's state event, ahead of the call's answer
  assert.equal(doc.getElementById('hubUpdateStatus').textContent, failed.detail);
  assert.equal(doc.getElementById('hubUpdateCheck').disabled, true);
  await controller.check();
  assert.equal(calls.length, 2, 'a check pressed meanwhile asks nothing');
  answer(failed);
  await settle();
  assert.equal(doc.getElementById('hubUpdateCheck').disabled, false);
  void controller.check();
  assert.deepEqual(calls, ['get_hub_update', 'check_hub_update', 'check_hub_update']);
});

test('the preview card says where updates live and calls nothing', () => {
  const doc = fakeDocument(CARD_IDS);
  mountHubUpdates({ document: doc, window: new Node_(doc, 'window'), invoke: () => assert.fail('no call'), isDesktop: false });
  assert.equal(
    doc.getElementById('hubUpdateStatus').textContent,
    'Hub updates are available in the desktop app. Browser preview does not install updates.',
  );
  assert.equal(doc.getElementById('hubUpdateCheck').disabled, true);
  assert.equal(doc.getElementById('hubUpdateInstall').disabled, true);
});
