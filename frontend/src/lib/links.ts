// Addresses of the service's web site. The origin is a build setting; empty
// selects the public site.

export const PUBLIC_WEB_ORIGIN = 'https://www.tarvex.example';
export const SERVICE_DOMAIN = 'tarvex.example';

const configured = (import.meta as { env?: Record<string, string | undefined> }).env?.VITE_TARVEX_WEB_ORIGIN ?? '';
export const WEB_ORIGIN = (configured.trim() || PUBLIC_WEB_ORIGIN).replace(/\/+$/, '');

export const analyticsUrl = () => `${WEB_ORIGIN}/analytics`;
export const profileUrl = () => `${WEB_ORIGIN}/profile`;
export const matchPageUrl = (fingerprint: string) => `${WEB_ORIGIN}/replays/${encodeURIComponent(fingerprint.trim())}`;
// Player profiles always live on the public site.
export const playerProfileUrl = (regionSegment: string, battletag: string) =>
  `${PUBLIC_WEB_ORIGIN}/players/${regionSegment}/${encodeURIComponent(battletag)}`;

// The community chat where users report problems; a fixed value of the build.
export const COMMUNITY_INVITE_URL = 'https://discord.gg/tarvex-example';
