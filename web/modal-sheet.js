// The page's sheets (a `div.modal` around a `.sheet` with aria-modal: the sign-in dialog and the
// install wizard) are modal to the keyboard as a native modal dialog is: while one is shown, the
// page outside it is inert, Tab and Shift+Tab cycle inside it, and when it closes the focus goes
// back to where it was when it opened. Runs on the page's script thread.

const FOCUSABLE = 'a[href], button, input, select, textarea, [tabindex]';

/** The elements of `root` that Tab stops at, in document order: enabled, rendered, not taken out. */
export function tabStops(root) {
  return [...root.querySelectorAll(FOCUSABLE)].filter(
    (node) => !node.disabled && node.tabIndex >= 0 && !node.inert && node.getClientRects().length > 0,
  );
}

/**
 * The sheets of one document. `open(sheet, { returnTo })` shows a sheet and makes the page outside
 * it inert; `close(sheet)` hides it, lifts what its opening made inert and returns the focus: to
 * `returnTo` (an element, or a function that names one when the sheet closes), else to where the
 * focus was when it opened. Sheets stack: the one opened last is the modal one, and the one below
 * takes over when it closes. Elements marked `data-above-sheets` (the toasts, drawn above every
 * sheet) stay live.
 */
export function createSheetLayer(doc = globalThis.document) {
  // Open sheets, oldest first, each with where the focus was and what its opening made inert.
  const open = [];

  const top = () => open.at(-1) ?? null;

  // Every element beside the path from the sheet up to the body, so the sheet and its ancestors stay live.
  function outside(sheet) {
    const nodes = [];
    for (let node = sheet; node.parentElement && node !== doc.body; node = node.parentElement) {
      for (const sibling of node.parentElement.children) if (sibling !== node && !sibling.hasAttribute('data-above-sheets')) nodes.push(sibling);
    }
    return nodes;
  }

  function lift(entry) {
    for (const node of entry.inerted) node.inert = false;
    entry.inerted = [];
  }

  function settle(entry) {
    entry.inerted = outside(entry.sheet).filter((node) => !node.inert);
    for (const node of entry.inerted) node.inert = true;
  }

  function onKey(event) {
    const entry = top();
    if (!entry || event.key !== 'Tab' || event.defaultPrevented) return;
    const stops = tabStops(entry.sheet);
    const at = stops.indexOf(doc.activeElement);
    const step = event.shiftKey ? -1 : 1;
    // Inside the row of stops the browser moves on by itself; at either end, or from anywhere
    // else, the focus wraps round to the other end.
    if (at >= 0 && at + step >= 0 && at + step < stops.length) return;
    event.preventDefault();
    if (stops.length === 0) return;
    stops[at < 0 ? (event.shiftKey ? stops.length - 1 : 0) : (at + step + stops.length) % stops.length].focus();
  }

  doc.addEventListener('keydown', onKey, true);

  return {
    open(sheet, options = {}) {
      if (!sheet || open.some((entry) => entry.sheet === sheet)) {
        if (sheet) sheet.hidden = false;
        return;
      }
      const below = top();
      if (below) lift(below);
      const entry = { sheet, returnTo: options.returnTo ?? doc.activeElement, inerted: [] };
      open.push(entry);
      sheet.hidden = false;
      settle(entry);
      // The focus leaves the page at once, so no key reaches what now lies behind the sheet.
      if (!sheet.contains(doc.activeElement)) doc.activeElement?.blur?.();
    },
    close(sheet) {
      const index = open.findIndex((entry) => entry.sheet === sheet);
      if (sheet) sheet.hidden = true;
      if (index < 0) return;
      const [entry] = open.splice(index, 1);
      lift(entry);
      if (index === open.length && top()) settle(top());
      const back = typeof entry.returnTo === 'function' ? entry.returnTo() : entry.returnTo;
      if (back && back.isConnected && back !== doc.body && typeof back.focus === 'function') back.focus();
    },
    isOpen: (sheet) => open.some((entry) => entry.sheet === sheet),
  };
}

/**
 * Keeps the toasts (the stack `node`) above every modal dialog: a modal `dialog` lies in the
 * browser's top layer and makes the rest of the page inert, so while one is open the stack lives
 * inside the one opened last, where it is drawn on top and stays live, and goes back to its own
 * place when the last one closes. The entries matching `stays` (the announcements, which wait to
 * be dismissed) are kept meanwhile in a stack of the same look at that place, beneath the dialog,
 * so that they never cover it; they rejoin the stack when it returns. The sheets need nothing: the
 * stack is marked to stay live above them.
 */
export function keepAboveDialogs(doc, node, stays = null) {
  const Observer = globalThis.MutationObserver;
  if (!Observer || !node?.parentElement) return;
  const home = node.parentElement;
  const next = node.nextSibling;
  const shelf = doc.createElement('div');
  shelf.className = node.className;
  shelf.setAttribute('data-above-sheets', '');
  // Open modal dialogs, oldest first.
  const stack = [];
  const modal = (dialog) => {
    if (!dialog.isConnected || !dialog.open) return false;
    try {
      return dialog.matches(':modal');
    } catch {
      return true;
    }
  };
  function settle() {
    for (let i = stack.length - 1; i >= 0; i -= 1) if (!modal(stack[i])) stack.splice(i, 1);
    for (const dialog of doc.querySelectorAll('dialog')) if (!stack.includes(dialog) && modal(dialog)) stack.push(dialog);
    const host = stack.at(-1) ?? null;
    if (host) {
      if (node.parentElement !== host) host.append(node);
      const staying = stays ? [...node.children].filter((entry) => entry.matches(stays)) : [];
      if (staying.length > 0) {
        if (shelf.parentElement !== home) home.insertBefore(shelf, next?.parentNode === home ? next : null);
        shelf.append(...staying);
      }
      return;
    }
    if (node.parentElement !== home) home.insertBefore(node, shelf.parentElement === home ? shelf : next?.parentNode === home ? next : null);
    if (shelf.firstChild) node.prepend(...shelf.children);
    shelf.remove();
  }
  new Observer(settle).observe(doc.documentElement, { subtree: true, childList: true, attributes: true, attributeFilter: ['open'] });
}
