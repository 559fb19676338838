// Pure functions over install-queue snapshots and jobs. No DOM, no I/O: the page's queue client,
// the library status line and the preview back end all read the queue through these, and the
// unit tests run them under Node.

/** A job is pending while the worker still owes it work. */
export function isPending(job) {
  return Boolean(job) && (job.status === 'queued' || job.status === 'running');
}

function jobsOf(snapshot) {
  return snapshot && Array.isArray(snapshot.jobs) ? snapshot.jobs : [];
}

/** True when any job of the snapshot is queued or running. */
export function queueBusy(snapshot) {
  return jobsOf(snapshot).some(isPending);
}

// The last job seen per slug, in the order in which each slug first appeared.
function latestPerSlug(jobs) {
  const latest = new Map();
  for (const job of Array.isArray(jobs) ? jobs : []) {
    if (!job || typeof job !== 'object') continue;
    latest.set(job.slug, job);
  }
  return [...latest.values()];
}

/**
 * Per slug the latest job, kept when it failed. A slug whose latest attempt succeeded is no
 * failure, however many earlier attempts failed.
 */
export function latestFailures(jobs) {
  return latestPerSlug(jobs).filter((job) => job.status === 'failed');
}

function shortPhase(phase) {
  const text = typeof phase === 'string' ? phase : '';
  const cut = text.indexOf(' · ');
  return cut < 0 ? text : text.slice(0, cut);
}

export const NO_PENDING_OPERATIONS = 'No pending operations';
export const COMPLETED_WITH_ISSUES = 'Completed with issues';

/** The one-line summary of the activity bar. */
export function queueSummary(snapshot) {
  const jobs = jobsOf(snapshot);
  const running = jobs.find((job) => job && job.status === 'running');
  const queued = jobs.filter((job) => job && job.status === 'queued').length;
  const completed = latestPerSlug(jobs).filter((job) => job.status === 'succeeded').length;
  const failures = latestFailures(jobs).length;
  const cancelled = jobs.filter((job) => job && job.status === 'cancelled').length;

  const parts = [];
  if (!running && queued === 0 && completed > 0 && failures > 0) parts.push(COMPLETED_WITH_ISSUES);
  if (running) parts.push(`${running.name} · ${shortPhase(running.phase)}`);
  if (queued > 0) parts.push(`${queued} queued`);
  if (completed > 0) parts.push(`${completed} completed`);
  if (failures > 0) parts.push(failures === 1 ? `${failures} needs attention` : `${failures} need attention`);
  if (cancelled > 0) parts.push(`${cancelled} cancelled`);
  return parts.length > 0 ? parts.join(' · ') : NO_PENDING_OPERATIONS;
}

export const QUEUE_IN_PROGRESS = 'Queue in progress';
export const UP_TO_DATE = 'Up to date';

/**
 * The bulk button's label and state for the given rows. `busy` is the page's busy rule, as a
 * function or as its current value.
 */
export function bulkAction(rows, busy) {
  const list = Array.isArray(rows) ? rows.filter((row) => row && typeof row === 'object') : [];
  const missing = list.filter((row) => !row.installed).length;
  const updates = list.filter((row) => row.installed && row.update).length;
  const count = missing + updates;
  const isBusy = typeof busy === 'function' ? Boolean(busy()) : Boolean(busy);
  let label;
  if (missing > 0 && updates > 0) label = `Install / update · ${count}`;
  else if (missing > 0) label = `Install missing · ${missing}`;
  else if (updates > 0) label = `Update all · ${updates}`;
  else label = UP_TO_DATE;
  if (isBusy) label = QUEUE_IN_PROGRESS;
  return { label, count, missing, updates, disabled: isBusy || count === 0 };
}

/**
 * Whether `next` may replace `current`: a job list and a finite revision not below the current
 * one. Equal revisions are accepted, so a command's answer and its own event may arrive in
 * either order.
 */
export function acceptsSnapshot(current, next) {
  if (!next || typeof next !== 'object' || !Array.isArray(next.jobs)) return false;
  if (typeof next.revision !== 'number' || !Number.isFinite(next.revision)) return false;
  const have = current && typeof current.revision === 'number' ? current.revision : -1;
  return next.revision >= have;
}
