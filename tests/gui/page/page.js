// Drives the shell's bridge from the page and reports each finding through
// the host's `report` command.
const bridge = window.__TARVEX__;
const report = (name, ok, detail = '') => bridge.invoke('report', { name, ok, detail: String(detail) });
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const text = (e) => (typeof e === 'string' ? e : e && e.message);

async function roundTrip() {
  const sent = { text: 'héllo "quoted" </script> \u2028', nested: { list: [1, 2.5, null, true] } };
  const reply = await bridge.invoke('echo', sent);
  report('echo', JSON.stringify(reply) === JSON.stringify({ echoed: sent }), JSON.stringify(reply));
}

async function rejections() {
  try {
    await bridge.invoke('fail', {});
    report('reject', false, 'resolved');
  } catch (e) {
    report('reject', text(e) === 'it failed: "quoted" \\ back', text(e));
  }
  try {
    await bridge.invoke('no_such_command');
    report('unknown', false, 'resolved');
  } catch (e) {
    report('unknown', text(e) === 'Command no_such_command not found', text(e));
  }
}

async function eventsInOrder() {
  const threads = 4;
  const count = 500;
  const next = new Array(threads).fill(0);
  let total = 0;
  let ordered = true;
  const unlisten = bridge.listen('seq', ({ payload }) => {
    if (payload.i !== next[payload.t]) ordered = false;
    next[payload.t] = payload.i + 1;
    total += 1;
  });
  const reply = await bridge.invoke('burst', { threads, count });
  unlisten();
  // The host answers after every event was emitted, so all of them are here.
  report('events', ordered && total === threads * count && reply.sent === total, `${total} ordered=${ordered}`);
}

async function policyRefusesOtherOrigins() {
  const violation = new Promise((resolve) =>
    document.addEventListener('securitypolicyviolation', (e) => resolve(e), { once: true }),
  );
  let fetched = 'pending';
  fetch('http://127.0.0.1:9/outside').then(
    () => (fetched = 'succeeded'),
    () => (fetched = 'failed'),
  );
  const v = await Promise.race([violation, sleep(5000).then(() => null)]);
  report('csp-connect', v !== null && v.effectiveDirective === 'connect-src' && fetched !== 'succeeded',
    v ? `${v.effectiveDirective} ${v.blockedURI}` : 'no violation event');
}

async function navigationStaysHome() {
  window.location.href = 'https://127.0.0.1:9/elsewhere';
  await sleep(700);
  report('navigation', window.location.href.startsWith('tarvex://localhost/'), window.location.href);
}

function stylesheetApplies() {
  const color = getComputedStyle(document.getElementById('status')).color;
  report('stylesheet', color === 'rgb(1, 2, 3)', color);

}

async function main() {
  stylesheetApplies();
  await roundTrip();
  await rejections();
  await eventsInOrder();
  await policyRefusesOtherOrigins();
  await navigationStaysHome();
  await bridge.invoke('start_background_work');
  document.getElementById('status').textContent = 'done';
  await report('done', true);
}

main().catch((e) => report('page-error', false, text(e)));
