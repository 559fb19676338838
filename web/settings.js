// The page's settings: the maker's web-site origin and, for the browser preview's own password
// sign-in, the account service's address and publishable key. The Hub serves its own copy of this
// module, written at start from its effective settings, so the page and the back end always name the
// same site; this file, with the build's default values, is what a plain browser (the preview) reads.
export const SITE_ORIGIN = 'https://www.ostrevan.com';
export const settings = Object.freeze({
  siteOrigin: SITE_ORIGIN,
  accountUrl: 'https://accounts.ostrevan.com',
  accountKey: 'sb_publishable_ostrevan_hub_placeholder_key_00',
});
export default settings;
