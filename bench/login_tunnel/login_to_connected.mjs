// Benchmark (run by hand, as root; never part of the tests): from pressing
// "登录" to the status "已连接", in the namespace set-up of the tunnel test
// (shell, local service and reference controller in a client namespace, a
// WireGuard gateway with a V2Ray server in a gateway namespace). Five runs
// each over UDP and TCP; prints every run and the median.
//
//   sudo node bench/login_tunnel/login_to_connected.mjs [BUILD_DIR]
//
// Before each run the tunnel is taken down and the check must fail, so each
// run measures a login that brings a tunnel up from nothing.

import path from 'node:path';
import fs from 'node:fs';

const repo = path.resolve(import.meta.dirname, '../..');
const build = path.resolve(process.argv[2] ?? process.env.BUILD_DIR ?? path.join(repo, 'build'));
process.env.TAVREL_SOURCE_DIR ??= repo;
process.env.TAVREL_BINARY_DIR ??= build;
process.env.TAVREL_SHELL ??= path.join(build, 'shell/Tavrel');
process.env.TAVREL_DEPLOYMENT ??= path.join(build, 'deployment.json');

const RUNS = 5;
const tests = path.join(repo, 'shell/tests');
const { cannotMakeNamespaces, handedOver, runInNamespaces } = await import(path.join(tests, 'netns_fixtures.mjs'));
const { makeGateway, ACCOUNT } = await import(path.join(tests, 'tunnel_fixtures.mjs'));

const env = handedOver();
if (!env) {
  const why = cannotMakeNamespaces();
  if (why) {
    console.error(why);
    process.exit(2);
  }
  let dir;
  const code = await runInNamespaces(['c', 'g'], async ([c, g]) => {
    const made = await makeGateway(c, g);
    dir = made.dir;
    return made;
  }, [process.execPath, import.meta.filename, build]);
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
  process.exit(code ?? 1);
}

const { waitFor } = await import(path.join(tests, 'harness.mjs'));
const { seedControllers, startController, startSessionShell } = await import(path.join(tests, 'session_fixtures.mjs'));
const { backToLogin, fill, reachLogin } = await import(path.join(tests, 'login_fixtures.mjs'));

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ctl = await startController({ data: env.org });
const shell = await startSessionShell();
try {
  await seedControllers(shell, [ctl.url]);
  await reachLogin(shell);
  const conf = path.join(shell.user.appData, 'tavrel.conf');
  const results = {};
  for (const protocol of ['udp', 'tcp']) {
    await shell.hook({ op: 'tray', id: protocol });
    results[protocol] = [];
    for (let i = 0; i < RUNS; i += 1) {
      if (i > 0 || protocol !== 'udp') await backToLogin(shell);
      await shell.bridge(async (t, file) => t.shell.execute('sidecar/vpn', ['remove', file]), conf);
      await shell.invoke('kill_process_by_name', { processName: 'v2ray.exe' });
      await waitFor('the tunnel to be down', async () => (await shell.invoke('check_connect')) === false);
      await fill(shell, '[data-testid=login-account]', ACCOUNT);
      await fill(shell, '[data-testid=login-password]', env.password);
      // Both ends are taken in the page, on its own clock.
      await shell.page.evaluate(() => {
        window.__connectedAt = undefined;
        const seen = new MutationObserver(() => {
          if (document.querySelector('[data-testid=tunnel-status-text]')?.textContent === '已连接') {
            window.__connectedAt = performance.now();
            seen.disconnect();
          }
        });
        seen.observe(document.body, { subtree: true, childList: true, characterData: true });
        window.__pressedAt = performance.now();
        document.querySelector('[data-testid=login-submit]').click();
      });
      const ms = await waitFor('已连接', () =>
        shell.page.evaluate(() => (window.__connectedAt === undefined ? null : window.__connectedAt - window.__pressedAt)),
        { timeoutMs: 120000, intervalMs: 20 },
      );
      results[protocol].push(Math.round(ms));
      console.log(`${protocol} run ${i + 1}: ${Math.round(ms)} ms`);
    }
  }
  for (const [protocol, runs] of Object.entries(results)) {
    console.log(`${protocol}: median ${median(runs)} ms of ${runs.join(', ')}`);
  }
} finally {
  await shell.stop();
  await ctl.stop();
}
