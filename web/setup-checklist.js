// The setup checklist that greets the user at the first start of the desktop application, and
// that the Settings page reopens at any time. Runs on the page's script thread. Its only state is
// the completion mark in local storage; "Later" leaves it unset, so the next start shows it again.

export const SETUP_KEY = 'ostv_setup_complete_v1';

/** Whether the checklist was finished before; a storage that cannot be read counts as finished. */
export function setupCompleted(storage) {
  try {
    return storage.getItem(SETUP_KEY) !== null;
  } catch {
    return true;
  }
}

/**
 * Mounts the checklist. Options: `document`, `storage`, `getSession`, `signIn` (with a
 * continuation after a sign-in and a callback when the sign-in dialog is dismissed),
 * `loadPreferences` (reads the preferences and the install location first), `preferencesRead`
 * (whether the preferences were ever read), `formats` (the default formats), `go` (navigation),
 * `turn` (the page's modal turn). Answers `showSetup`.
 *
 * The checklist holds the turn from the moment it is asked for (it reads the preferences before
 * it opens) until it closes, and also while its "Sign in" has handed over to the sign-in dialog,
 * up to the reopening after a sign-in or the dismissal of that dialog: no other dialog that waits
 * its turn slips in between. It opens only once no other modal dialog or sheet is open and no
 * other view holds the turn, waiting for that otherwise.
 */
export function mountSetupChecklist(options) {
  const doc = options.document ?? document;
  const turn = options.turn ?? { hold() {}, release() {} };
  let dialog = null;
  // Set while the checklist's "Sign in" has handed over to the sign-in dialog.
  let handedOver = false;
  // Set while the checklist waits for its turn to open.
  let waiting = false;

  const make = (tag, className, text) => {
    const node = doc.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  };
  const button = (text, className, onClick) => {
    const node = make('button', className, text);
    node.type = 'button';
    node.addEventListener('click', onClick);
    return node;
  };
  const close = () => {
    if (dialog?.open) dialog.close();
  };
  const release = () => {
    if (!handedOver && !waiting && !dialog?.open) turn.release('setup');
  };
  const card = (title, ...children) => {
    const node = make('section', 'surface');
    node.append(make('h3', '', title), ...children);
    return node;
  };

  async function showSetup() {
    turn.hold('setup');
    handedOver = false;
    await options.loadPreferences();
    // Open already: only its content is drawn again.
    if (dialog?.open) {
      draw();
      return;
    }
    if (waiting) return;
    waiting = true;
    turn.whenFree(() => {
      waiting = false;
      draw();
      if (!dialog.open) dialog.showModal();
    }, 'setup');
  }

  function draw() {
    if (!dialog) {
      dialog = make('dialog', 'detail-dialog setup-checklist');
      dialog.id = 'hubSetup';
      dialog.setAttribute('aria-label', 'Hub setup checklist');
      // Every way out (the buttons, Escape) ends in this event.
      dialog.addEventListener('close', release);
      doc.body.append(dialog);
    }
    const token = options.getSession()?.access_token;
    const account = card('1 · Account');
    if (typeof token === 'string' && token !== '') {
      account.append(make('p', '', 'You’re signed in.'));
    } else {
      account.append(
        make('p', '', 'Sign in with the account that owns your plugins or received an invitation.'),
        button('Sign in', 'b primary', () => {
          handedOver = true;
          close();
          options.signIn(
            () => void showSetup(),
            () => {
              handedOver = false;
              release();
            },
          );
        }),
      );
    }
    const formats = (Array.isArray(options.formats()) ? options.formats() : []).map((name) => String(name).toUpperCase());
    const location = doc.getElementById('settingsLocation')?.textContent ?? '';
    const folders = card(
      '2 · Formats & folders',
      make('p', '', 'New installs use these preferences. Existing copies keep their recorded location.'),
      make('p', 'selectable location-line', location),
      make('p', '', `Formats: ${formats.join(' · ')}`),
      button('Review installation settings', 'b ghost', () => {
        close();
        options.go('settings');
      }),
    );
    const next = card(
      '3 · Install, then rescan',
      make('p', '', 'Choose plugins in My plugins or Betas. Watch Plugin activity for individual results, then reopen or rescan your DAW.'),
    );
    const finish = button('Finish setup', 'b primary', () => {
      try {
        options.storage.setItem(SETUP_KEY, '1');
      } catch {
        // A storage that cannot be written only means the checklist greets the user again.
      }
      close();
      options.go('plugins');
    });
    finish.disabled = !options.preferencesRead();
    const actions = make('div', 'button-group setup-actions');
    actions.append(finish, button('Later', 'b ghost', close));
    dialog.replaceChildren(
      make('h2', '', 'Ready for your next session'),
      make('p', '', 'Confirm these once before installing your plugins.'),
      account,
      folders,
      next,
      actions,
    );
  }

  return { showSetup };
}
