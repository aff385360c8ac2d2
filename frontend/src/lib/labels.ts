// Region and party labels.

const REGION_CODES: Record<number, string> = { 1: 'NA', 2: 'EU', 3: 'KR', 5: 'CN' };

// The header's and settings' form: unknown regions show their number.
export function regionCode(region: number | null | undefined): string {
  if (typeof region === 'number' && REGION_CODES[region]) return REGION_CODES[region];
  return `R${region ?? ''}`;
}

// The lobby's form: an unknown region is shown as NA.
export function lobbyRegion(region: number | null | undefined): { code: string; segment: string } {
  const code = (typeof region === 'number' && REGION_CODES[region]) || 'NA';
  return { code, segment: code.toLowerCase() };
}

const PARTY_LABELS: Record<string, string> = {
  'party-1': 'Party A',
  'party-2': 'Party B',
  'party-3': 'Party C',
  'party-4': 'Party D',
};

export function partyLabel(partyId: string | null | undefined): string | null {
  return (partyId && Object.hasOwn(PARTY_LABELS, partyId) && PARTY_LABELS[partyId]) || null;
}
