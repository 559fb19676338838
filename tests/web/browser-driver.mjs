// The user's browser in Google sign-in tests, as the native driver plays it: it follows the
// authorization address to the account service (trusting only the test CA, following no redirect),
// reads where the service sends it back, and sends that request to the Hub's loopback listener over a
// raw connection, answering every byte the Hub wrote back before closing.
import { readFileSync } from 'node:fs';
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

/** Whether a connection to 127.0.0.1:<port> is refused: nothing listens there. */
export function nothingListens(port) {
  return new Promise((resolve) => {
    const socket = connect({ host: '127.0.0.1', port });
    socket.once('connect', () => {
      socket.destroy();
      resolve(false);
    });
    socket.once('error', (error) => resolve(error.code === 'ECONNREFUSED'));
  });
}

/** The loopback port that an authorization address names in its redirect_to. */
export function redirectPort(address) {
  const redirect = new URL(address).searchParams.get('redirect_to');
  return Number(new URL(redirect).port);
}
