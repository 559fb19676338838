// The Tools page's companion-app card and the readings of the VanTrel sensor card. Runs on the
// page's script thread; the workspace draws both (the card once at mount, the readings at every
// sensor state). Texts are always set as text.

const NO_READING = '—';

// The six readings in their order: label, key of the readings object, unit, capability, decimals.
const SENSOR_TILES = [
  ['CPU power', 'cpu_w', 'W', 'cpu_power', 1],
  ['GPU power', 'gpu_w', 'W', 'gpu_power', 1],
  ['CPU temperature', 'temp_cpu_c', '°C', 'temp', 1],
  ['Fan', 'fan_rpm', 'RPM', 'fan', 0],
  ['CPU load', 'load_pct', '%', 'load', 1],
  ['CPU clock', 'pcpu_mhz', 'MHz', 'freq', 0],
];

/**
 * The six sensor tiles of a service state as [label, value] pairs. A tile shows a value only for a
 * finite number under its key, and only when `caps` is absent or a list of texts naming the tile's
 * capability; any other `caps` shows no values.
 */
export function sensorTiles(state) {
  const readings = state && typeof state === 'object' ? state.snapshot : null;
  const usable = readings !== null && typeof readings === 'object' && !Array.isArray(readings);
  const caps = usable ? readings.caps : undefined;
  const anyCap = caps === undefined || caps === null;
  const capList = Array.isArray(caps) && caps.every((name) => typeof name === 'string') ? caps : null;
  return SENSOR_TILES.map(([label, key, unit, capability, decimals]) => {
    const value = usable ? readings[key] : undefined;
    const allowed = anyCap || (capList !== null && capList.includes(capability));
    const shown = allowed && typeof value === 'number' && Number.isFinite(value);
    return [label, shown ? `${value.toFixed(decimals)} ${unit}` : NO_READING];
  });
}

/** Rebuilds the readings grid (tiles of class `sensor`: a muted label over the value). */
export function renderSensorReadings(doc, grid, state) {
  if (!grid) return;
  grid.replaceChildren(
    ...sensorTiles(state).map(([label, value]) => {
      const tile = doc.createElement('div');
      tile.className = 'sensor';
      const name = doc.createElement('span');
      name.className = 'label muted';
      name.textContent = label;
      const reading = doc.createElement('span');
      reading.className = 'value';
      reading.textContent = value;
      tile.append(name, reading);
      return tile;
    }),
  );
}

/**
 * Fills the companion-app container with one card per catalog record. A published record's
 * download links open through `openUrl`; an unpublished one shows disabled buttons.
 */
export function renderCompanionTools({ document: doc, container, catalog, openUrl }) {
  if (!container) return;
  const make = (tag, className, text) => {
    const node = doc.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  };
  container.replaceChildren(
    ...(Array.isArray(catalog) ? catalog : []).map((tool) => {
      const published = tool.published === true;
      const card = make('article', 'surface companion-tool');
      const art = make('img', 'tool-art');
      art.src = 'assets/art/QUORRIN-WHEEL.png';
      art.alt = 'Quorrin Wheel standalone interface';
      art.loading = 'lazy';
      const body = make('div', 'tool-body');
      body.append(
        make('p', 'eyebrow', `STANDALONE APP · v${tool.version}`),
        make('h2', '', tool.name),
        make('span', 'pill', 'Release candidate'),
        make('p', '', 'Find musical keys from an audio source and explore compatible keys on the Quorrin wheel. Runs separately from your DAW.'),
        make('p', 'muted', 'Choose Audio source, select an app or input, then Listen. Audio stays on your computer.'),
      );
      const list = make('div', 'tool-downloads');
      for (const item of Array.isArray(tool.downloads) ? tool.downloads : []) {
        const entry = make('div', 'tool-download');
        if (published) {
          const link = make('a', 'b tool-download-link', `Download for ${item.label}`);
          link.href = item.url;
          link.download = item.filename;
          link.addEventListener('click', (event) => {
            event.preventDefault();
            openUrl(item.url);
          });
          entry.append(link);
        } else {
          const waiting = make('button', 'b ghost', `${item.label} · Preparing download`);
          waiting.type = 'button';
          waiting.disabled = true;
          entry.append(waiting);
        }
        entry.append(make('small', 'tool-requirements', item.requirements));
        list.append(entry);
      }
      body.append(list);
      if (!published) body.append(make('p', 'footnote', 'Downloads will be enabled when this release is published.'));
      card.append(art, body);
      return card;
    }),
  );
}
