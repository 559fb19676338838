// Reading the Betas page in the browser tests. The page re-draws itself whenever its inputs change
// (a renewed token, the library's beta rows arriving, the window regaining focus), passing through
// its waiting state each time, so a test reads the message and the cards in one page task and waits
// until that reading is the one it expects.
import assert from 'node:assert/strict';

// The message title, whether the region waits, and the state of the named cards (null when absent).
function readBetas(names) {
  const text = (node, selector) => node.querySelector(selector)?.textContent ?? null;
  const cards = [...document.querySelectorAll('#betaAccessContent article.beta-product')];
  const region = document.getElementById('betaAccessContent');
  return {
    message: [region.querySelector('.beta-access-message strong')?.textContent ?? null, region.querySelector('.beta-access-message p')?.textContent ?? null],
    busy: region.getAttribute('aria-busy'),
    cards: names.map((name) => {
      const card = cards.find((node) => text(node, '.beta-name') === name);
      if (!card) return null;
      const action = card.querySelector('.beta-install-action');
      return {
        tone: card.dataset.releaseState,
        accent: card.style.getPropertyValue('--beta-accent'),
        eyebrow: text(card, '.beta-eyebrow'),
        label: text(card, '.beta-label'),
        version: text(card, '.beta-version'),
        state: text(card, '.beta-state'),
        platforms: text(card, '.beta-platforms'),
        source: text(card, '.beta-access-source'),
        // [text, enabled or disabled, blocked or '', primary or '']
        action: action
          ? [action.textContent, action.disabled ? 'disabled' : 'enabled', action.dataset.blocked === 'true' ? 'blocked' : '', action.classList.contains('primary') ? 'primary' : '']
          : null,
      };
    }),
  };
}

/** The page's reading of the named cards, in one page task. */
export const betasReading = (page, names) => page.evaluate(readBetas, names);

/**
 * Waits (at most `seconds`) until the page reads `message` (a title, or [title, line]) and, for each
 * name of `cards`, that card's state (the fields of `readBetas`; a field left out is not compared);
 * then asserts that reading.
 */
export async function settleBetas(page, message, cards = {}, seconds = 120) {
  const names = Object.keys(cards);
  const withLine = Array.isArray(message);
  const expected = { message: withLine ? message : [message], busy: 'false', cards: Object.values(cards) };
  const pick = (reading) => ({
    ...reading,
    message: withLine ? reading.message : reading.message.slice(0, 1),
    cards: reading.cards.map((card, index) =>
      card === null || cards[names[index]] === null ? card : Object.fromEntries(Object.keys(cards[names[index]]).map((key) => [key, card[key]])),
    ),
  });
  let seen = null;
  for (let round = 0; round < seconds * 10; round += 1) {
    seen = pick(await betasReading(page, names));
    if (JSON.stringify(seen) === JSON.stringify(expected)) return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.deepEqual(seen, expected);
}

/**
 * Clicks `selector` inside the named card in the same page task that sees the card's action button
 * read `action` and enabled, so the click never lands on a card of a drawing still waiting.
 */
export const clickInCard = (page, name, selector, action) =>
  page.waitForFunction(
    ([wanted, inner, label]) => {
      const card = [...document.querySelectorAll('#betaAccessContent article.beta-product')].find((node) => node.querySelector('.beta-name')?.textContent === wanted);
      const button = card?.querySelector('.beta-install-action');
      if (!button || button.textContent !== label || button.disabled) return false;
      card.querySelector(inner).click();
      return true;
    },
    [name, selector, action],
  );

/**
 * Scrolls the named card (or its `inner` part) into view in one page task, so that a re-draw between
 * finding the card and scrolling cannot detach it; waits until the card exists.
 */
export const scrollToCard = (page, name, inner = null) =>
  page.waitForFunction(
    ([wanted, part]) => {
      const card = [...document.querySelectorAll('#betaAccessContent article.beta-product')].find((node) => node.querySelector('.beta-name')?.textContent === wanted);
      const target = card && part ? card.querySelector(part) : card;
      if (!target) return false;
      target.scrollIntoView({ block: 'nearest' });
      return true;
    },
    [name, inner],
  );
