// The gateway page in the real shell, with the real local service and the
// reference controller's gateways (the controller answers the reachability
// ports of the online ones): rows with measured delay and loss, the
// selection that follows the gateway in use, "连接" and "节点探测".

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor } from './harness.mjs';
import { goTo } from './session_fixtures.mjs';
import { admin, clickText, framesOf, loggedIn, snapshot, waitMessage } from './pages_fixtures.mjs';

let s;
before(async () => {
  // This account's login puts gateway 1 in use.
  s = await loggedIn({ account: 'gateway' });
  await goTo(s.shell, '/main/gateway');
});
after(async () => {
  await s?.stop();
});

// The table as the user reads it: one object per row, by column title.
const table = () =>
  s.shell.page.evaluate(() => {
    const titles = [...document.querySelectorAll('.gateway-page thead th')].map((th) => th.textContent.trim());
    return [...document.querySelectorAll('.gateway-page tbody tr.ant-table-row')].map((tr) => {
      const row = { key: Number(tr.dataset.rowKey), selected: tr.querySelector('input[type=radio]')?.checked ?? false };
      [...tr.children].forEach((td, i) => {
        if (titles[i]) row[titles[i]] = td.textContent.trim();
      });
      return row;
    });
  });
const rowOf = async (id) => (await table()).find((r) => r.key === id);

// The replies the page received, as its log shows them ("resp decode===> ").
const replies = (method) =>
  s.shell
    .logLines()
    .filter((l) => l.includes('resp decode===> '))
    .map((l) => JSON.parse(l.slice(l.indexOf('resp decode===> ') + 'resp decode===> '.length)))
    .filter((r) => r.method === method);
// The local service rebuilds its gateway table (its one-second cache of the
// controller's list) only while it answers a GatewayList or GatewayPing
// request, and a request made after an edit at the controller can only
// rebuild it from the edited list. Waits until no such request is pending
// and the last answer was seen more than `quietMs` ago. With a second, the
// table then holds the edit or is too old to be used: the next list goes to
// the controller. The time counts from when each answer was seen, never
// from before it came.
async function gatewayRequestsSettled(quietMs) {
  const seen = new Map();
  await waitFor(`no gateway request pending, the last answered ${quietMs} ms ago`, () => {
    const sent = new Set();
    let pending = 0;
    for (const l of s.shell.logLines()) {
      const req = l.indexOf('req===> ');
      if (req >= 0 && /"method":"Gateway(List|Ping)"/.test(l)) {
        sent.add(JSON.parse(l.slice(req + 'req===> '.length)).reqId);
        pending += 1;
      }
      const resp = l.indexOf('resp decode===> ');
      if (resp >= 0 && /"method":"Gateway(List|Ping)"/.test(l)) {
        const id = JSON.parse(l.slice(resp + 'resp decode===> '.length)).reqId;
        if (!sent.has(id)) continue;
        pending -= 1;
        if (!seen.has(id)) seen.set(id, Date.now());
      }
    }
    return pending === 0 && Date.now() - Math.max(0, ...seen.values()) > quietMs;
  });
}

const requestsLogged = (method) => s.shell.logLines().filter((l) => l.includes('req===> ') && l.includes(`"method":"${method}"`)).length;

test('rows show the probe figures the local service measured; the offline gateway shows 100% loss', async () => {
  const pinged = await waitFor('a probe reply', () => replies('GatewayPing').at(-1));
  const figures = new Map(pinged.data.data.map((g) => [g.id, g]));
  // The probe's figures show once both replies are in: the rows come from
  // the list, their figures from the probe.
  await waitFor('probe figures in the table', async () => {
    const rows = await table();
    return rows.length === 3 && rows.find((r) => r.key === 1)['延迟'] !== '0ms';
  });
  for (const id of [1, 3]) {
    const { avg_micro, loss } = figures.get(id);
    assert.equal(loss, 0, `gateway ${id} answers every probe`);
    assert.ok(avg_micro > 0);
    const row = await rowOf(id);
    // Microseconds shown as milliseconds with two decimals, halves up.
    const hundredths = Math.round(avg_micro / 10);
    assert.equal(row['延迟'], `${Math.floor(hundredths / 100)}.${String(hundredths % 100).padStart(2, '0')}ms`);
    assert.equal(row['丢包率'], '0%');
  }
  const offline = await rowOf(2);
  assert.deepEqual([offline['延迟'], offline['丢包率']], ['0ms', '100%']);
  const rows = await table();
  assert.deepEqual(rows.map((r) => r.key), [1, 3, 2]);
  assert.deepEqual(rows.map((r) => r.selected), [true, false, false]);
  assert.match(rows[0]['状态'], /^(连接中|已连接|已断开)$/);
  assert.deepEqual([rows[1]['状态'], rows[2]['状态']], ['空闲', '空闲']);
  assert.equal(rows[0]['IP'], s.gateways[0].ip);
  snapshot(s.shell, 'gateways');
});

test('"连接" on the gateway in use sends nothing', async () => {
  const sets = requestsLogged('GatewaySet');
  const pings = requestsLogged('GatewayPing');
  await clickText(s.shell, '连接');
  // "节点探测" asks for a probe; what "连接" sent would have been logged before it.
  await clickText(s.shell, '节点探测');
  await waitFor('the probe request', () => requestsLogged('GatewayPing') === pings + 1);
  assert.equal(requestsLogged('GatewaySet'), sets);
  assert.equal((await framesOf(s.ctl, 'gateway.set')).length, 0);
});

test('"连接" on another gateway stores it, selects it at the controller, refreshes the list and connects', async () => {
  // A gateway published after the last probe has no probe figures yet: the
  // probe that "节点探测" asked for above is answered before it is published
  // (one still running could list it).
  await gatewayRequestsSettled(0);
  const data = await admin(s.ctl, 'GET', '/data');
  data.gateways.push({ id: 4, name: 'New gateway', ip: '127.0.0.1', online: true, config: '[Interface]\n', vlessCfg: '', info: 'New', endPoint: '' });
  await admin(s.ctl, 'POST', '/data', data);
  // The local service answers list requests from its table for a second
  // after each fetch: the list asked after "连接" must reach the controller.
  await gatewayRequestsSettled(1000);

  const connectsBefore = s.shell.logLines().filter((l) => l.includes('协议连接')).length;
  await s.shell.page.evaluate(() => document.querySelector('.gateway-page tr[data-row-key="3"] input[type=radio]').click());
  await clickText(s.shell, '连接');
  const set = await waitFor('the gateway choice at the controller', async () => (await framesOf(s.ctl, 'gateway.set'))[0]);
  assert.equal(set.body.ip, s.gateways[2].ip);
  assert.equal(await s.shell.page.evaluate(() => localStorage.getItem('gateway')), '3');
  await waitFor('gateway 3 in use', async () => (await rowOf(3))?.selected && (await rowOf(3))['状态'] !== '空闲');
  assert.equal((await rowOf(1))['状态'], '空闲');
  const added = await rowOf(4);
  assert.deepEqual([added['延迟'], added['丢包率']], ['0ms', '0%']);
  await waitFor('the connect', () => s.shell.logLines().filter((l) => l.includes('协议连接')).length > connectsBefore);
  snapshot(s.shell, 'gateways-after-connect');
});

test('without a gateway in use nothing is selected and "连接" asks for one', async () => {
  // Every gateway offline at the controller: the list then has none in use.
  const data = await admin(s.ctl, 'GET', '/data');
  for (const g of data.gateways) g.online = false;
  await admin(s.ctl, 'POST', '/data', data);
  await gatewayRequestsSettled(1000);
  await goTo(s.shell, '/main');
  await goTo(s.shell, '/main/gateway');
  await waitFor('the offline list', async () => {
    const rows = await table();
    return rows.length === 4 && rows.every((r) => !r.selected && r['状态'] === '空闲');
  });
  await clickText(s.shell, '连接');
  await waitMessage(s.shell, '请选择一个网关');
  snapshot(s.shell, 'gateways-none-in-use');
});
