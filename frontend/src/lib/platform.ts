// Several texts differ on Linux, where the game runs inside Wine or Proton.
export function isLinuxAgent(userAgent: string): boolean {
  return /linux/i.test(userAgent);
}

export const IS_LINUX = typeof navigator !== 'undefined' && isLinuxAgent(navigator.userAgent);
