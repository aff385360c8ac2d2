// Locale-aware formatting shared by the header and the screens.

export function formatNumber(n: number | null | undefined): string {
  if (typeof n !== 'number' || !Number.isFinite(n)) return '0';
  return n.toLocaleString();
}

// "s" unless the count is exactly 1.
export function plural(count: number): string {
  return count === 1 ? '' : 's';
}

// A percentage with the given number of decimals, or "—" when the value is
// missing or not a number (the service sends null for an undefined rate).
export function percent(value: number | null | undefined, decimals: number): string {
  if (typeof value !== 'number' || !Number.isFinite(value)) return '—';
  return `${value.toFixed(decimals)}%`;
}
