// The page's settings. The Hub serves its own copy of this module, written at start from its
// effective settings, so the page and the back end always name the same site; this file is what a
// plain browser (the preview) reads.
export const SITE_ORIGIN = 'https://www.ostrevan.com';
