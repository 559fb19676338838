// The browser-only back end: answers the page's commands with demo data when the page runs in a
// plain browser, and simulates the install queue with the native Snapshot contract at a fixed
// pace. It never touches plugin files and never contacts an account service. Everything runs on
// the page's script thread; the queue run is one asynchronous loop guarded by a flag.

import { isPending, latestFailures } from './queue-state.js?v=hub-036';

export const ALREADY_QUEUED = (slug) => `${slug} is already queued`;
export const WAIT_FOR_QUEUE = 'Wait for the current queue to finish';
export const WAIT_BEFORE_FOLDERS = 'Wait for the queue to finish before changing folders.';
export const SELECT_A_FORMAT = 'Select at least one format.';
export const CLEANUP_NEEDS_DESKTOP =
  'Plugin cleanup needs the desktop Hub to inspect real files. Browser preview cannot scan or change plugins.';
export const UNSUPPORTED = (command) => `Unsupported preview action: ${command}`;
export const INTERRUPTED_DETAIL =
  'The preview restarted before this operation finished. Retry when ready.';
export const DOWNLOAD_INTERRUPTED =
  'Download interrupted. Check your connection and retry. Your installed copy was not changed.';
export const NOT_IN_CATALOG = 'Plugin is not in the preview catalog.';
export const PREVIEW_ONLY = 'Preview only. No plugin files were changed.';
export const CANCELLED_DETAIL = 'Stopped before installation started.';
export const SAVE_FAILED_NOTICE = 'Preview history could not be saved.';

const FOLDERS = {
  win: { default: 'C:\\Program Files\\Common Files\\VST3\\Ostrevan', custom: 'D:\\Audio\\VST3' },
  mac: { default: '~/Library/Audio/Plug-Ins/VST3/Ostrevan', custom: '/Studio/Plugins/VST3' },
  linux: { default: '~/.vst3/Ostrevan', custom: '/Studio/Plugins/VST3' },
};

const STEPS = [
  { phase: 'Connecting', pct: 2 },
  { phase: 'Downloading · 2.4 MB', pct: 35 },
  { phase: 'Extracting', pct: 70 },
  { phase: 'Installing', pct: 85 },
];

const copy = (value) => (value === undefined ? undefined : structuredClone(value));

function readJson(storage, key) {
  if (!storage) return null;
  try {
    const text = storage.getItem(key);
    if (typeof text !== 'string') return null;
    const value = JSON.parse(text);
    return value && typeof value === 'object' && !Array.isArray(value) ? value : null;
  } catch {
    return null; // unreadable or invalid content counts as none
  }
}

function validQueue(queue) {
  return (
    queue &&
    typeof queue === 'object' &&
    Array.isArray(queue.jobs) &&
    typeof queue.revision === 'number' &&
    Number.isFinite(queue.revision)
  );
}

/** Creates the preview back end; see the options table of the page's preview mode. */
export function createPreviewBackend(options = {}) {
  const storage = options.storage ?? null;
  const key = options.key ?? 'ostv_preview_queue';
  const prefsKey = `${key}_preferences`;
  const platform = FOLDERS[options.platform] ? options.platform : 'win';
  const separator = platform === 'win' ? '\\' : '/';
  const delay = typeof options.delay === 'number' && options.delay >= 0 ? options.delay : 180;
  const failing = new Set(Array.isArray(options.failOnce) ? options.failOnce : []);
  const handlers = new Set();

  // Creation, step 1: saved rows and queue, else the demo rows and an empty queue.
  const saved = readJson(storage, key);
  const plugins = Array.isArray(saved?.plugins)
    ? saved.plugins.filter((row) => row && typeof row === 'object')
    : copy(Array.isArray(options.plugins) ? options.plugins : []);
  for (const beta of Array.isArray(options.betaPlugins) ? options.betaPlugins : []) {
    if (beta && !plugins.some((row) => row.slug === beta.slug)) plugins.push(copy(beta));
  }
  const queue = validQueue(saved?.queue)
    ? {
        revision: saved.queue.revision,
        jobs: saved.queue.jobs.filter((job) => job && typeof job === 'object'),
        notice: typeof saved.queue.notice === 'string' ? saved.queue.notice : null,
      }
    : { revision: 0, jobs: [], notice: null };

  // Step 2: preferences.
  const savedPrefs = readJson(storage, prefsKey);
  const prefs = {
    formats:
      Array.isArray(savedPrefs?.formats) && savedPrefs.formats.every((f) => typeof f === 'string')
        ? savedPrefs.formats
        : ['vst3'],
    vantrelEnabled: savedPrefs?.vantrelEnabled === true,
  };

  let customFolder = false;
  let sequence = 0;
  let running = false;

  // Step 3: a reload interrupted whatever was still pending.
  for (const job of queue.jobs) {
    if (isPending(job)) {
      job.status = 'failed';
      job.phase = 'Interrupted';
      job.detail = INTERRUPTED_DETAIL;
    }
  }

  function folder() {
    return { path: customFolder ? FOLDERS[platform].custom : FOLDERS[platform].default, custom: customFolder };
  }

  function sensor() {
    const on = prefs.vantrelEnabled;
    return {
      enabled: on,
      supported: true,
      status: on ? 'running' : 'off',
      detail: on ? 'Simulated sensor stream. No hardware is being read.' : 'Off. No sensors are being read.',
      snapshot: on
        ? { cpu_w: 8.3, gpu_w: 1.2, temp_cpu_c: 48.2, fan_rpm: 1100, load_pct: 12.4, pcpu_mhz: 3200 }
        : null,
    };
  }

  function preferences() {
    return {
      formats: [...prefs.formats],
      service: sensor(),
      au_path: platform === 'mac' ? '~/Library/Audio/Plug-Ins/Components' : null,
    };
  }

  function publish() {
    queue.revision += 1;
    if (storage) {
      try {
        storage.setItem(key, JSON.stringify({ plugins, queue }));
      } catch {
        queue.notice = SAVE_FAILED_NOTICE;
      }
    }
    for (const handler of handlers) {
      try {
        handler({ payload: copy(queue) });
      } catch {
        // One failing listener must not starve the others of the snapshot.
      }
    }
    return copy(queue);
  }

  const busy = () => queue.jobs.some(isPending);
  const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const scheduleRun = () => setTimeout(() => void runQueue(), 0);

  function fail(job, sentence) {
    job.status = 'failed';
    job.phase = 'Failed';
    job.detail = sentence;
  }

  async function runJob(job) {
    job.status = 'running';
    job.phase = 'Connecting';
    publish();
    for (let i = 0; i < STEPS.length; i += 1) {
      const step = STEPS[i];
      job.phase = i === 3 && job.action === 'uninstall' ? 'Removing' : step.phase;
      job.pct = step.pct;
      publish();
      await wait(delay);
      if (i === 0 && failing.has(job.slug)) {
        failing.delete(job.slug);
        fail(job, DOWNLOAD_INTERRUPTED);
        return;
      }
    }
    const row = plugins.find((candidate) => candidate.slug === job.slug);
    if (!row) {
      fail(job, NOT_IN_CATALOG);
      return;
    }
    const uninstall = job.action === 'uninstall';
    row.installed = !uninstall;
    row.install_locations = uninstall ? [] : [`${job.destination}${separator}${row.name}.vst3`];
    if (!uninstall && row.update) {
      row.ver = row.update;
      delete row.update;
    }
    job.status = 'succeeded';
    job.pct = 100;
    job.phase = uninstall ? 'Removed' : 'Installed';
    job.detail = PREVIEW_ONLY;
  }

  async function runQueue() {
    if (running) return; // the loop in progress picks up new jobs itself
    running = true;
    try {
      for (;;) {
        const job = queue.jobs.find((candidate) => candidate.status === 'queued');
        if (!job) break;
        await runJob(job);
        publish();
      }
    } finally {
      running = false;
    }
  }

  function enqueue(args) {
    const requests = Array.isArray(args?.requests) ? args.requests : [];
    const seen = new Set();
    for (const request of requests) {
      const slug = request?.slug;
      if (seen.has(slug) || queue.jobs.some((job) => isPending(job) && job.slug === slug)) {
        throw new Error(ALREADY_QUEUED(slug));
      }
      seen.add(slug);
    }
    for (const request of requests) {
      queue.jobs.push({
        id: `${Date.now()}-${sequence++}`,
        slug: request.slug,
        name: request.name,
        action: request.action,
        formats: copy(request.formats ?? []),
        version: request.version ?? null,
        beta_release: request.beta_release ?? null,
        beta_sha256: request.beta_sha256 ?? null,
        destination: folder().path,
        status: 'queued',
        phase: 'Queued',
        pct: 0,
        detail: null,
      });
    }
    const snapshot = publish();
    scheduleRun();
    return snapshot;
  }

  const commands = {
    get_hub_preferences: () => preferences(),
    get_vantrel_service: () => sensor(),
    set_hub_preferences: (args) => {
      if (!Array.isArray(args?.formats) || args.formats.length === 0) throw new Error(SELECT_A_FORMAT);
      prefs.formats = args.formats.map(String);
      prefs.vantrelEnabled = Boolean(args.vantrelEnabled);
      if (storage) storage.setItem(prefsKey, JSON.stringify(prefs)); // a storage error rejects
      return preferences();
    },
    clear_beta_credentials: () => null,
    get_beta_catalog: () => ({ plugins: plugins.filter((row) => row.phase === 'beta'), graduated: [] }),
    get_beta_access: () => ({
      configured: true,
      grants: plugins
        .filter((row) => row.phase === 'beta')
        .map((row) => ({ product_slug: row.slug, source: 'admin', expires_at: null })),
    }),
    get_partner_summary: () => ({
      partner: true,
      refSlug: 'studio-demo',
      codes: ['STUDIODEMO'],
      pendingCents: 2400,
      approvedCents: 6800,
      paidCents: 18200,
    }),
    list_plugins: () => plugins.filter((row) => row.phase !== 'beta'),
    get_install_queue: () => queue,
    enqueue_install_jobs: enqueue,
    cancel_pending_installs: () => {
      for (const job of queue.jobs) {
        if (job.status === 'queued') {
          job.status = 'cancelled';
          job.phase = 'Cancelled';
          job.detail = CANCELLED_DETAIL;
        }
      }
      return publish();
    },
    retry_failed_installs: () => {
      if (busy()) throw new Error(WAIT_FOR_QUEUE);
      for (const job of latestFailures(queue.jobs)) {
        job.status = 'queued';
        job.phase = 'Queued';
        job.pct = 0;
        job.detail = null;
      }
      const snapshot = publish();
      scheduleRun();
      return snapshot;
    },
    clear_install_history: () => {
      queue.jobs = queue.jobs.filter(isPending);
      queue.notice = null;
      return publish();
    },
    get_install_location: () => folder(),
    get_plugin_install_location: () => folder(),
    open_install_location: () => folder(),
    open_plugin_location: () => folder(),
    pick_install_location: () => {
      if (busy()) throw new Error(WAIT_BEFORE_FOLDERS);
      customFolder = true;
      return folder();
    },
    reset_install_location: () => {
      if (busy()) throw new Error(WAIT_BEFORE_FOLDERS);
      customFolder = false;
      return folder();
    },
    scan_plugin_cleanup: () => {
      throw new Error(CLEANUP_NEEDS_DESKTOP);
    },
    quarantine_plugin_copy: () => {
      throw new Error(CLEANUP_NEEDS_DESKTOP);
    },
    restore_plugin_copy: () => {
      throw new Error(CLEANUP_NEEDS_DESKTOP);
    },
  };

  // Creation, step 4.
  publish();

  return {
    /** Answers a command with a deep copy, or rejects with the command's sentence. */
    async invoke(command, args = {}) {
      const handler = Object.hasOwn(commands, command) ? commands[command] : null;
      if (!handler) throw new Error(UNSUPPORTED(command));
      return copy(handler(args ?? {}));
    },
    /** Every published snapshot reaches the handler, whatever the event name. */
    async listen(_event, handler) {
      handlers.add(handler);
      return () => {
        handlers.delete(handler);
      };
    },
  };
}
