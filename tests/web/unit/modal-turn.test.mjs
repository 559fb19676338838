// The page's modal turn under Node: a view that holds the turn may still open its own dialog while
// others wait behind it, and a waiter that cannot go yet never keeps a later one that can.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createModalTurn } from '../../../web/modal-turn.js';

// A document whose open modals the test sets.
function fakeDocument() {
  const doc = { dialogs: [] };
  doc.querySelectorAll = (selector) => (selector === 'dialog' ? doc.dialogs.map((id) => ({ id, open: true, matches: () => true })) : []);
  return doc;
}

test('the checklist opens under its own hold before the notice that asked first; the notice goes once it closes', () => {
  const doc = fakeDocument();
  const turn = createModalTurn(doc);
  const opened = [];
  turn.hold('setup');
  turn.whenFree(() => opened.push('notice'));
  turn.whenFree(() => {
    opened.push('setup');
    doc.dialogs.push('setup');
  }, 'setup');
  assert.deepEqual(opened, ['setup']);
  // Its own dialog is open: a second opening waits like any other.
  let again = 0;
  turn.whenFree(() => (again += 1), 'setup');
  assert.equal(again, 0);
  doc.dialogs = [];
  turn.release('setup');
  assert.deepEqual([opened, again], [['setup', 'notice'], 1]);
});

test('a sign-in holding the turn keeps both waiting, whatever the checklist holds', () => {
  const doc = fakeDocument();
  const turn = createModalTurn(doc);
  const opened = [];
  turn.hold('sign-in 1');
  turn.hold('setup');
  turn.whenFree(() => opened.push('notice'));
  turn.whenFree(() => opened.push('setup'), 'setup');
  assert.deepEqual(opened, []);
  // Another view's dialog (opened in the gap) keeps the checklist waiting after the sign-in ends.
  doc.dialogs.push('pluginDetail');
  turn.release('sign-in 1');
  assert.deepEqual(opened, []);
  doc.dialogs = [];
  // The observer would call this on the dialog's closing; without one, the next release does.
  turn.hold('other');
  turn.release('other');
  assert.deepEqual(opened, ['setup']);
  turn.release('setup');
  assert.deepEqual(opened, ['setup', 'notice']);
});
