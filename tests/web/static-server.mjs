// A tiny static server for the page tests: serves the web folder on 127.0.0.1 (an ephemeral port)
// with the same path resolution and content-type table as the desktop shell, so that what the
// browser sees in preview mode matches what the Hub window is served.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { join, normalize, sep } from 'node:path';

const BY_EXTENSION = {
  js: 'text/javascript', mjs: 'text/javascript',
  css: 'text/css', less: 'text/css', sass: 'text/css', styl: 'text/css',
  html: 'text/html', json: 'application/json', jsonld: 'application/ld+json', csv: 'text/csv',
  ico: 'image/vnd.microsoft.icon', mp4: 'video/mp4', rtf: 'application/rtf', svg: 'image/svg+xml',
  txt: 'text/plain', bin: 'application/octet-stream',
};

/** The content type the shell gives an asset: sniffed bytes first, then the extension. */
export function contentType(key, bytes) {
  if (key.endsWith('.svg')) return 'image/svg+xml';
  if (bytes.length >= 8 && bytes.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]))) return 'image/png';
  if (bytes.length >= 3 && bytes[0] === 0xff && bytes[1] === 0xd8 && bytes[2] === 0xff) return 'image/jpeg';
  if (bytes.length >= 4 && bytes.readUInt32BE(0) === 0x00010000) return 'application/font-sfnt';
  const name = key.slice(key.lastIndexOf('/') + 1);
  const dot = name.lastIndexOf('.');
  if (dot < 0) return 'application/octet-stream';
  return BY_EXTENSION[name.slice(dot + 1)] ?? 'text/html';
}

async function lookUp(root, key) {
  const path = normalize(join(root, key));
  if (!path.startsWith(root + sep)) return null;
  try {
    return await readFile(path);
  } catch {
    return null;
  }
}

/** Resolves a request path as the shell does, with its fallbacks; null when nothing matches. */
export async function resolveAsset(root, address) {
  let path = address.split(/[?#]/, 1)[0];
  if (path.endsWith('/')) path = path.slice(0, -1);
  try {
    path = decodeURIComponent(path);
  } catch {
    // keep the raw text: it simply names no asset
  }
  path = path.replace(/^\/+/, '');
  if (path === '') path = 'index.html';
  const key = `/${path.split(/[\\/]/).filter(Boolean).join('/')}`;
  for (const candidate of [key, `${key}.html`, `${key}/index.html`, '/index.html']) {
    const bytes = await lookUp(root, candidate);
    if (bytes) return { key: candidate, bytes };
  }
  return null;
}

/** Starts the server; answers its origin and a close function. */
export async function startStaticServer(root) {
  const base = normalize(root).replace(/[\\/]+$/, '');
  const server = createServer(async (request, response) => {
    const asset = request.method === 'GET' ? await resolveAsset(base, request.url ?? '/') : null;
    if (!asset) {
      response.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found');
      return;
    }
    response.writeHead(200, { 'Content-Type': contentType(asset.key, asset.bytes), 'Cache-Control': 'no-store' });
    response.end(asset.bytes);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections?.();
        server.close(() => resolve());
      }),
  };
}
