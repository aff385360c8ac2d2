import { cleanup } from '@testing-library/react';
import { afterEach, vi } from 'vitest';

// Testing Library drains pending work with the test runner's fake clock
// when it finds one under the name it knows; without this, a user-event
// call under fake timers waits for a timer that never fires.
(globalThis as { jest?: unknown }).jest = { advanceTimersByTime: (ms: number) => vi.advanceTimersByTime(ms) };

afterEach(() => cleanup());
