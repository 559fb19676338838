// The maker's standalone companion apps that the Tools page offers, with their downloads. The
// archives live on the maker's web site under /downloads/tools/; the page reads the names, the
// labels, the addresses and the requirements, while `slug`, `status`, `sha256` and `bytes` are
// carried for the web site's own download list. The digests stay zero until the release is
// published (the page never reads them).
import { SITE_ORIGIN } from './settings.js?v=hub-036';

const UNPUBLISHED_SHA256 = '0'.repeat(64);

const download = (origin, platform, label, filename, bytes, requirements) => ({
  platform,
  label,
  filename,
  url: `${origin}/downloads/tools/${filename}`,
  sha256: UNPUBLISHED_SHA256,
  bytes,
  requirements,
});

/** The companion catalog with its download addresses on the given site origin. */
export function companionCatalog(origin = SITE_ORIGIN) {
  return [
    {
      slug: 'quorrin-wheel',
      name: 'Quorrin Wheel',
      version: '0.1.2',
      status: 'release-candidate',
      published: false,
      downloads: [
        download(origin, 'mac', 'macOS · Apple Silicon', 'Quorrin-Wheel-0.1.2-macOS-arm64.zip', 3922265, 'Desktop/app capture requires macOS 14.2+. Not notarized.'),
        download(origin, 'win', 'Windows · x64', 'Quorrin-Wheel-0.1.2-Windows-x64.zip', 4474349, 'Process capture requires Windows 11 or build 20348+. Unsigned release candidate.'),
        download(origin, 'linux', 'Linux · x64', 'Quorrin-Wheel-0.1.2-Linux-x64.tar.gz', 4415141, 'glibc 2.35+, X11/XWayland and PulseAudio or PipeWire-Pulse.'),
      ],
    },
  ];
}

export const companionTools = companionCatalog();
