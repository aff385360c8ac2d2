// Several texts differ on Linux, where the game runs inside Wine or Proton.
export function isLinuxAgent(userAgent: string): boolean {
  return /linux/i.test(userAgent);
}

export const IS_LINUX = typeof navigator !== 'undefined' && isLinuxAgent(navigator.userAgent);

// Whether the system asks for less motion; read when a movement starts, so a
// change of the setting counts from the next one.
export function prefersReducedMotion(): boolean {
  return typeof window !== 'undefined' && typeof window.matchMedia === 'function' && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
}
