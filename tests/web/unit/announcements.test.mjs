// Toasts and announcements over a small fake document: only the members the notice builder uses.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createNotices, openableAddress, webAddress, TOAST_MS, DISMISSED_KEY } from '../../../web/main.js';

class FakeNode {
  constructor(tag) {
    this.tagName = tag.toUpperCase();
    this.children = [];
    this.parent = null;
    this.className = '';
    this.textContent = '';
    this.listeners = {};
    this.dataset = {};
    const node = this;
    this.classList = {
      add: (name) => {
        if (/\s/.test(name) || name === '') throw new Error('InvalidCharacterError');
        node.className = node.className ? `${node.className} ${name}` : name;
      },
      contains: (name) => node.className.split(' ').includes(name),
    };
  }
  append(...nodes) {
    for (const child of nodes) {
      child.parent = this;
      this.children.push(child);
    }
  }
  remove() {
    if (!this.parent) return;
    this.parent.children = this.parent.children.filter((c) => c !== this);
    this.parent = null;
  }
  addEventListener(type, fn) { (this.listeners[type] ??= []).push(fn); }
  click() { for (const fn of this.listeners.click ?? []) fn(); }
  find(className) {
    for (const child of this.children) {
      if (child.className.split(' ').includes(className)) return child;
      const deep = child.find(className);
      if (deep) return deep;
    }
    return null;
  }
}

function fixture({ now = Date.parse('2026-05-01T12:00:00Z'), dismissed } = {}) {
  const doc = { createElement: (tag) => new FakeNode(tag) };
  const container = new FakeNode('div');
  const store = new Map(dismissed ? [[DISMISSED_KEY, dismissed]] : []);
  const storage = { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => store.set(k, v) };
  const timers = [];
  const opened = [];
  const notices = createNotices({
    document: doc,
    container,
    storage,
    openUrl: (url) => opened.push(url),
    now: () => now,
    setTimer: (fn, ms) => { timers.push({ fn, ms, cleared: false }); return timers.length - 1; },
    clearTimer: (id) => { timers[id].cleared = true; },
  });
  return { notices, container, store, timers, opened };
}

const titles = (container) => container.children.map((t) => t.find('tt').textContent);

test('a toast closes after its timer or its close button, and shows markup as text', () => {
  const { notices, container, timers } = fixture();
  notices.toast('<b>Saved</b>');
  notices.toast('Second');
  assert.deepEqual(titles(container), ['<b>Saved</b>', 'Second']);
  assert.deepEqual(timers.map((t) => t.ms), [TOAST_MS, TOAST_MS]);
  timers[0].fn();
  assert.deepEqual(titles(container), ['Second']);
  container.children[0].find('tx').click();
  assert.equal(container.children.length, 0);
  assert.equal(timers[1].cleared, true);
});

test('announcements: order, expiry, dismissed ids and malformed entries', () => {
  const { notices, container } = fixture({ dismissed: JSON.stringify(['old']) });
  const shown = notices.showMessages(JSON.stringify({
    messages: [
      { id: 'a', title: 'First', body: 'Body', type: 'promo' },
      null,
      { title: 'no id' },
      { id: 'old', title: 'dismissed before' },
      { id: 'gone', title: 'expired', expires: '2026-05-01T12:00:00Z' },
      { id: 'bad-date', title: 'unreadable date', expires: 'soon' },
      { id: 'b', title: { nested: true }, body: 7, type: 'two words', action: 'not an object' },
      { id: 'c', title: 'Third', type: 42, expires: '2027-01-01T00:00:00Z' },
    ],
  }));
  assert.equal(shown, 4);
  assert.deepEqual(titles(container), ['First', 'unreadable date', '', 'Third']);
  assert.equal(container.children[0].className, 'toast promo');
  assert.equal(container.children[0].find('tb').textContent, 'Body');
  assert.equal(container.children[2].className, 'toast');
  assert.equal(container.children[2].find('tb'), null);
  assert.equal(container.children[3].className, 'toast');
});

test('a message whose build throws is skipped and the next one still shows', () => {
  const { notices, container } = fixture();
  const hostile = { id: 'x', get title() { throw new Error('boom'); } };
  const text = { messages: [{ id: 'one', title: 'One' }, hostile, { id: 'two', title: 'Two' }] };
  assert.equal(notices.showMessages(text), 2);
  assert.deepEqual(titles(container), ['One', 'Two']);
});

test('dismissal and the action button record the id; message toasts have no timer', () => {
  const { notices, container, store, timers, opened } = fixture();
  notices.showMessages(JSON.stringify({ messages: [
    { id: 'm1', title: 'Dismiss me' },
    { id: 'm2', title: 'Act', action: { label: 'Open', url: 'https://example.com/news' } },
  ] }));
  assert.equal(timers.length, 0);
  assert.equal(container.children[0].find('tx').title, 'Dismiss');
  container.children[0].find('tx').click();
  assert.deepEqual(JSON.parse(store.get(DISMISSED_KEY)), ['m1']);
  const action = container.children[0].find('ta').children[0];
  assert.equal(action.textContent, 'Open');
  action.click();
  assert.deepEqual(opened, ['https://example.com/news']);
  assert.deepEqual(JSON.parse(store.get(DISMISSED_KEY)), ['m1', 'm2']);
  assert.equal(container.children.length, 0);
  assert.equal(notices.showMessages(JSON.stringify({ messages: [{ id: 'm1' }, { id: 'm2' }] })), 0);
});

test('empty, invalid and odd documents show nothing; an unreadable dismissed list counts as empty', () => {
  const { notices, container } = fixture({ dismissed: '{broken' });
  assert.equal(notices.showMessages(''), 0);
  assert.equal(notices.showMessages('not json'), 0);
  assert.equal(notices.showMessages('{"messages": "nope"}'), 0);
  assert.equal(notices.showMessages('[1,2]'), 0);
  assert.equal(notices.showMessages('{"messages":[{"id":"z","title":"Shown"}]}'), 1);
  assert.deepEqual(titles(container), ['Shown']);
});

test('openableAddress admits web, e-mail and telephone addresses only', () => {
  const cases = [
    ['https://ostrevan.example/account', 'https://ostrevan.example/account'],
    ['http://localhost:8080/x', 'http://localhost:8080/x'],
    ['mailto:support@ostrevan.example', 'mailto:support@ostrevan.example'],
    ['tel:+4930123', 'tel:+4930123'],
    ['javascript:alert(1)', null],
    ['JAVASCRIPT:alert(1)', null],
    ['data:text/html,<p>x</p>', null],
    ['file:///etc/passwd', null],
    ['/account', null],
    ['', null],
    [42, null],
  ];
  for (const [input, expected] of cases) assert.equal(openableAddress(input), expected, String(input));
});

test('an action is drawn only for an absolute web address; the toast shows without it otherwise', () => {
  const { notices, container, opened } = fixture();
  const urls = ['javascript:alert(1)', 'file:///etc/passwd', 'data:text/html,x', 'hub://app/', 'mailto:a@b.example', '/account', 'news', ' HTTPS://Ostrevan.example/News '];
  const messages = urls.map((url, i) => ({ id: `u${i}`, title: url, action: { label: 'Open', url } }));
  assert.equal(notices.showMessages(JSON.stringify({ messages })), urls.length);
  assert.deepEqual(titles(container), urls);
  assert.deepEqual(container.children.map((toast) => toast.find('ta') !== null), [false, false, false, false, false, false, false, true]);
  container.children[7].find('ta').children[0].click();
  assert.deepEqual(opened, ['https://ostrevan.example/News']);
  assert.equal(webAddress('http://localhost:8080/x'), 'http://localhost:8080/x');
  assert.equal(webAddress('tel:+4930123'), null);
});

test('at most ten announcements show, the first ten shown in list order; one leading BOM is skipped', () => {
  const { notices, container } = fixture({ dismissed: JSON.stringify(['m1']) });
  const messages = Array.from({ length: 300 }, (_, i) => ({ id: `m${i}`, title: `T${i}` }));
  assert.equal(notices.showMessages(`\uFEFF${JSON.stringify({ messages })}`), 10);
  assert.deepEqual(titles(container), ['T0', 'T2', 'T3', 'T4', 'T5', 'T6', 'T7', 'T8', 'T9', 'T10']);
  assert.equal(notices.showMessages(`\uFEFF\uFEFF${JSON.stringify({ messages })}`), 0);
});
