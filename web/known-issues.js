// The page's known-issue list: plugin problems the maker reports, read by the library rows, the
// plugin detail dialog, the Betas page and the Tools page's known-issues card. The built-in list
// holds until the maker's document (fetched once at start in the desktop application) passes every
// check below; then it is replaced as a whole and `known-issues-updated` is sent on the document.
// Every text of an issue is set as text, never parsed as markup.

export const KNOWN_ISSUES_EVENT = 'known-issues-updated';
export const NO_ISSUES = 'No current issues are listed.';

const BUILTIN_PLATFORMS = ['Windows', 'Linux / Wine'];

/** The list shipped with the page. */
export const BUILTIN_ISSUES = Object.freeze([
  Object.freeze({
    id: 'beltrison-cpu',
    slug: 'BELTRISON',
    name: 'Beltrison',
    status: 'Reported issue',
    title: 'High CPU use',
    platforms: Object.freeze([...BUILTIN_PLATFORMS]),
    detail:
      'High CPU use has been reported on Windows and Linux / Wine. Performance on the affected machines is still being investigated.',
  }),
  Object.freeze({
    id: 'nimbergast-cpu',
    slug: 'NIMBERGAST',
    name: 'Nimbergast',
    status: 'Under investigation',
    title: 'Possible high CPU overhead',
    platforms: Object.freeze([...BUILTIN_PLATFORMS]),
    detail:
      'Nimbergast may still have high CPU overhead on Windows and Linux / Wine. This has not been confirmed as a general issue.',
  }),
]);
export const BUILTIN_REVIEWED = '3 November 2026';

/** The current list and its "Last reviewed" date (live bindings: readers see the latest). */
export let knownIssues = BUILTIN_ISSUES;
export let issuesReviewed = BUILTIN_REVIEWED;

const MAX_ISSUES = 100;
const MAX_TEXT = 2000;
const TEXT_KEYS = ['id', 'slug', 'name', 'status', 'title', 'detail'];
const PLATFORMS = new Set(['Windows', 'Linux / Wine', 'Linux', 'macOS']);
const SLUG = /^[A-Z0-9_-]+$/;
const DATE = /^[0-9]{4}-[0-9]{2}-[0-9]{2}$/;
const BOM = '\uFEFF';

/** The issues of a slug (compared in upper case), in list order. */
export function issuesFor(slug) {
  const wanted = String(slug ?? '').toUpperCase();
  return knownIssues.filter((issue) => issue.slug === wanted);
}

/** The tooltip of an issue's pill: its title, then its platforms, joined by " · ". */
export function issueSummary(issue) {
  return [issue.title, ...issue.platforms].join(' · ');
}

/** Appends one issue box per issue of the slug to `container`. */
export function appendKnownIssues(container, slug) {
  const doc = container.ownerDocument;
  for (const issue of issuesFor(slug)) {
    const box = doc.createElement('aside');
    box.className = 'plugin-issue';
    const title = doc.createElement('strong');
    title.className = 'issue-title';
    title.textContent = `${issue.title} · ${issue.status}`;
    const platforms = doc.createElement('small');
    platforms.className = 'issue-platforms';
    platforms.textContent = issue.platforms.join(' · ');
    const detail = doc.createElement('p');
    detail.className = 'issue-detail';
    detail.textContent = issue.detail;
    box.append(title, platforms, detail);
    container.append(box);
  }
}

// At most `max` code points (a surrogate pair is one character).
function shortText(value, max) {
  if (typeof value !== 'string') return false;
  if (value.length <= max) return true;
  let count = 0;
  for (const _ of value) {
    count += 1;
    if (count > max) return false;
  }
  return true;
}

function validIssue(issue) {
  if (issue === null || typeof issue !== 'object' || Array.isArray(issue)) return false;
  if (!TEXT_KEYS.every((key) => shortText(issue[key], MAX_TEXT))) return false;
  if (!SLUG.test(issue.slug)) return false;
  const { platforms } = issue;
  return Array.isArray(platforms) && platforms.length > 0 && platforms.every((value) => PLATFORMS.has(value));
}

// The issues of a known-issues document, or null when any rule fails.
function parseDocument(raw) {
  if (typeof raw !== 'string') return null;
  const text = raw.startsWith(BOM) ? raw.slice(BOM.length) : raw;
  const document = JSON.parse(text);
  if (document === null || typeof document !== 'object' || Array.isArray(document)) return null;
  if (document.schema !== 1) return null;
  if (typeof document.updated !== 'string' || !DATE.test(document.updated)) return null;
  const { issues } = document;
  if (!Array.isArray(issues) || issues.length > MAX_ISSUES) return null;
  if (!issues.every(validIssue)) return null;
  return { issues: [...issues], updated: document.updated };
}

/**
 * Checks a known-issues document given as its text and, when it passes, replaces the list and the
 * reviewed date and sends `known-issues-updated` on the page's document. Answers whether it was
 * taken; never throws (anything unreadable is simply not taken).
 */
export function updateKnownIssues(raw) {
  let parsed;
  try {
    parsed = parseDocument(raw);
  } catch {
    return false;
  }
  if (!parsed) return false;
  knownIssues = parsed.issues;
  issuesReviewed = parsed.updated;
  try {
    globalThis.document?.dispatchEvent(new Event(KNOWN_ISSUES_EVENT));
  } catch {
    // The list is replaced; a listener's failure does not undo that.
  }
  return true;
}

/**
 * Builds the known-issues card in `host` (an `article` of class `surface cleanup-issues`) and
 * draws it again whenever the list is replaced. Answers the card.
 */
export function mountKnownIssuesCard(host) {
  const doc = host.ownerDocument;
  const el = (tag, className, text) => {
    const node = doc.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  };
  const card = el('article', 'surface cleanup-issues');
  card.setAttribute('aria-labelledby', 'knownIssuesTitle');
  const title = el('h2', '', 'Known issues');
  title.id = 'knownIssuesTitle';
  const reviewed = el('p', 'muted');
  const blocks = el('div', 'issue-list');
  blocks.id = 'knownIssuesList';
  card.append(el('p', 'eyebrow', 'CURRENT REPORTS'), title, reviewed, blocks);

  function render() {
    reviewed.textContent = `Reported plugin issues, separate from local installation findings. Last reviewed ${issuesReviewed}.`;
    if (knownIssues.length === 0) {
      blocks.replaceChildren(el('p', 'issue-empty', NO_ISSUES));
      return;
    }
    blocks.replaceChildren(
      ...knownIssues.map((issue) => {
        const block = el('div', 'issue-block');
        block.append(el('h3', '', issue.name));
        appendKnownIssues(block, issue.slug);
        return block;
      }),
    );
  }

  render();
  doc.addEventListener(KNOWN_ISSUES_EVENT, render);
  host.append(card);
  return card;
}
