// What the browser tests inject before the page's script: the fake shell and
// the fixtures, under one global.
export * from './fakeBridge';
export * as fixtures from './fixtures';
