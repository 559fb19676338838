// The user's browser in Google sign-in tests, as the native driver plays it: it follows the
// authorization address to the account service (trusting only the test CA, following no redirect),
// reads where the service sends it back, and sends that request to the Hub's loopback listener over a
// raw connection, answering every byte the Hub wrote back before closing.
import { readdirSync, readFileSync, readlinkSync } from 'node:fs';
import { request } from 'node:https';
import { connect } from 'node:net';

/** GETs the authorization address; resolves the Location of the service's redirect. */
export function followAuthorization(address, caFile) {
  return new Promise((resolve, reject) => {
    const call = request(address, { ca: readFileSync(caFile) }, (response) => {
      response.resume();
      const location = response.headers.location;
      if (response.statusCode >= 300 && response.statusCode < 400 && location) resolve(location);
      else reject(new Error(`authorization answered ${response.statusCode}`));
    });
    call.once('error', reject);
    call.end();
  });
}

/** Sends a browser's request for the address's path and query to its loopback port; resolves the answer. */
export function sendLoopbackRequest(location) {
  const url = new URL(location);
  if (url.protocol !== 'http:' || url.hostname !== '127.0.0.1') throw new Error(`not a loopback address: ${location}`);
  return new Promise((resolve, reject) => {
    const socket = connect({ host: '127.0.0.1', port: Number(url.port) }, () => {
      socket.write(`GET ${url.pathname}${url.search} HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: test-browser\r\n\r\n`);
    });
    let answer = '';
    socket.setEncoding('utf8');
    socket.on('data', (chunk) => {
      answer += chunk;
    });
    socket.once('end', () => resolve(answer));
    socket.once('error', reject);
  });
}

/**
 * Whether neither this process nor one it started (the bridge, and its children) listens on
 * 127.0.0.1:<port> any more, read from the kernel's table of sockets and the processes' descriptors.
 * A listener of an unrelated process, which may have taken the port since it was given up, does not
 * count.
 */
export function nothingListens(port) {
  const local = `0100007F:${port.toString(16).toUpperCase().padStart(4, '0')}`;
  const links = new Set(
    readFileSync('/proc/net/tcp', 'utf8')
      .split('\n')
      .slice(1)
      .map((line) => line.trim().split(/\s+/))
      .filter((fields) => fields[1] === local && fields[3] === '0A')
      .map((fields) => `socket:[${fields[9]}]`),
  );
  if (links.size === 0) return true;
  const parent = new Map();
  for (const name of readdirSync('/proc').filter((entry) => /^\d+$/.test(entry))) {
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      parent.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {
      // ended meanwhile
    }
  }
  const ours = (pid) => {
    for (let steps = 0; pid > 1 && steps < 64; steps += 1) {
      if (pid === process.pid) return true;
      pid = parent.get(pid) ?? 0;
    }
    return false;
  };
  for (const pid of [...parent.keys()].filter(ours)) {
    let fds = [];
    try {
      fds = readdirSync(`/proc/${pid}/fd`);
    } catch {
      continue; // ended meanwhile
    }
    for (const fd of fds) {
      try {
        if (links.has(readlinkSync(`/proc/${pid}/fd/${fd}`))) return false;
      } catch {
        // closed meanwhile
      }
    }
  }
  return true;
}

/** The loopback port that an authorization address names in its redirect_to. */
export function redirectPort(address) {
  const redirect = new URL(address).searchParams.get('redirect_to');
  return Number(new URL(redirect).port);
}
