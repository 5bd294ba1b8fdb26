// A user who stays on the login page longer than a knock keeps the
// controller's control port open still logs in: the real shell, the real
// local service and the reference controller, whose knock opens the port for
// three seconds only. Each pause lasts until the controller has shut the port
// again (it says so on its control interface and refuses connections), not a
// length of time. Runs inside a network namespace of its own, since a login
// that succeeds reaches the main layout and its tunnel check.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { waitFor } from './harness.mjs';
import { addLanAddress, inNamespaces } from './netns_fixtures.mjs';
import { seedControllers, startController, startSessionShell } from './session_fixtures.mjs';
import { admin, backToLogin, click, explained, fill, loginThroughForm, reachLogin, route } from './login_fixtures.mjs';

const env = await inNamespaces(import.meta.filename, ['c'], async ([c]) => addLanAddress(c));

if (env) {
  const DEMO_PASSWORD = 'Demo1234';
  let ctl;
  let shell;

  // Whether a plain connection to the control port is refused: nothing
  // listens there until the next knock.
  const refused = () =>
    new Promise((resolve) => {
      const socket = net.connect({ host: ctl.host, port: ctl.port });
      socket.once('connect', () => {
        socket.destroy();
        resolve(false);
      });
      socket.once('error', (e) => resolve(e.code === 'ECONNREFUSED'));
    });

  // Waits until the knock's window has passed and the port is shut.
  const pauseUntilThePortShuts = () =>
    waitFor('the control port to shut', async () => (await admin(ctl, 'GET', '/gate')).open.length === 0 && (await refused()));

  // Knocks the controller accepted so far.
  const acceptedKnocks = async () => (await ctl.records()).knocks.filter((k) => k.ok).length;

  before(async () => {
    ctl = await startController({ extraArgs: ['--knock-window', '3'] });
    shell = await startSessionShell();
    await seedControllers(shell, [ctl.url]);
  });

  after(async () => {
    await shell?.stop();
    await ctl?.stop();
  });

  test('a password login after the port has shut reaches /main', async () => {
    await explained(shell, () => reachLogin(shell));
    await fill(shell, '[data-testid=login-account]', 'demo');
    await fill(shell, '[data-testid=login-password]', DEMO_PASSWORD);
    await pauseUntilThePortShuts();
    const knocks = await acceptedKnocks();
    await explained(shell, () => loginThroughForm(shell, 'demo', DEMO_PASSWORD));
    // The local service knocked again on its own: the page never went back
    // to the start page.
    assert.ok((await acceptedKnocks()) > knocks);
    await backToLogin(shell);
  });

  test('a login with a second factor, each step after the port has shut, reaches /main', async () => {
    await pauseUntilThePortShuts();
    await explained(shell, () => loginThroughForm(shell, 'sms', DEMO_PASSWORD, { to: null }));
    await waitFor('the choice view', () => shell.visible('[data-testid=factor-choice]'));
    await click(shell, '[data-testid=factor-sms]');
    await pauseUntilThePortShuts();
    await click(shell, '[data-testid=factor-next]');
    await waitFor('the SMS channel view', () => shell.visible('[data-testid=factor-channel]'));
    const code = await waitFor('the code sent', async () => (await admin(ctl, 'GET', '/codes')).sms);
    await fill(shell, '[data-testid=factor-code]', code);
    await pauseUntilThePortShuts();
    await click(shell, '[data-testid=factor-confirm]');
    await explained(shell, () => waitFor('/main', async () => (await route(shell)) === '/main'));
  });
}
