// The page's build settings: the maker's web-site origin (signup and account pages) and, for the
// browser preview's own password sign-in, the account service's address and publishable key. These
// are the build's default values; the desktop page never talks to the account service itself.
export const settings = Object.freeze({
  siteOrigin: 'https://www.ostrevan.com',
  accountUrl: 'https://accounts.ostrevan.com',
  accountKey: 'sb_publishable_ostrevan_hub_placeholder_key_00',
});

export default settings;
