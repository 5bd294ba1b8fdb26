// "立即升级" in the real shell: the installer comes from a local https
// server, is saved by the shell and run by it, and the shell ends. The
// installer leaves a mark when it runs; the test looks for the mark once the
// shell has ended, and never sets the installer's mode itself. Runs inside a
// network and mount namespace of its own: the login reaches the update
// dialog, and the test's certificate authority is made the only trusted one
// there (bound over the system's certificate folder), never on the machine.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { waitFor } from './harness.mjs';
import { addLanAddress, inNamespaces } from './netns_fixtures.mjs';
import { seedControllers, startController, startSessionShell } from './session_fixtures.mjs';
import { click, editData, explained, loginThroughForm, reachLogin } from './login_fixtures.mjs';

const env = await inNamespaces(import.meta.filename, ['c'], async ([c]) => addLanAddress(c));

// A certificate authority and a server certificate for 127.0.0.1, made for
// this run in `dir`.
function makeCertificates(dir) {
  const openssl = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  openssl('req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '1', '-subj', '/CN=upgrade test authority',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign');
  openssl('req', ...ec, '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=127.0.0.1');
  fs.writeFileSync(path.join(dir, 'server.ext'), 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n');
  openssl('x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
    '-out', 'server.pem', '-days', '1', '-extfile', 'server.ext');
  const hash = execFileSync('openssl', ['x509', '-hash', '-noout', '-in', path.join(dir, 'ca.pem')], { encoding: 'utf8' }).trim();
  return { hash, ca: path.join(dir, 'ca.pem'), key: path.join(dir, 'server.key'), cert: path.join(dir, 'server.pem') };
}

if (env) {
  const DEMO_PASSWORD = 'Demo1234';
  let ctl;
  let shell;
  let server;
  let work;
  let trustMounted = false;

  before(async () => {
    work = fs.mkdtempSync('/tmp/tavrel-upgrade-');
    const certs = makeCertificates(work);
    const trust = path.join(work, 'trust');
    fs.mkdirSync(trust);
    fs.copyFileSync(certs.ca, path.join(trust, `${certs.hash}.0`));
    // This process runs in a mount namespace of the test's own (see above).
    execFileSync('mount', ['--bind', trust, '/etc/ssl/certs']);
    trustMounted = true;

    ctl = await startController();
    shell = await startSessionShell();
    await seedControllers(shell, [ctl.url]);
    await explained(shell, () => reachLogin(shell));
    server = https.createServer({ key: fs.readFileSync(certs.key), cert: fs.readFileSync(certs.cert) });
    server.listen(0, '127.0.0.1');
    await once(server, 'listening');
  });

  after(async () => {
    server?.close();
    await shell?.stop();
    await ctl?.stop();
    if (trustMounted) execFileSync('umount', ['/etc/ssl/certs']);
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  test('"立即升级" fetches the installer over https, runs it into the shell folder and the shell ends', async () => {
    const mark = path.join(shell.user.root, 'installer-ran');
    // It also lists the descriptors it inherited, through a shell that holds
    // none of its own (the script's is close-on-exec, and the redirection is
    // made before that shell starts).
    const installer = `#!/bin/sh\nprintf '%s\\n' "$@" > '${mark}'\n/bin/sh -c '/bin/ls -l /proc/$$/fd' > '${mark}.fds'\n`;
    server.on('request', (req, res) => {
      if (req.url !== '/setup.sh') {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, { 'Content-Length': Buffer.byteLength(installer) }).end(installer);
    });
    await editData(ctl, (d) => {
      d.clientVersion.appVersion = '99.0.0';
      d.clientVersion.link = `https://127.0.0.1:${server.address().port}/setup.sh`;
    });
    await explained(shell, () => loginThroughForm(shell, 'oldclient', DEMO_PASSWORD, { to: null }));
    await waitFor('the update dialog', () => shell.visible('[data-testid=update-dialog]'));
    await click(shell, '[data-testid=update-now]');

    const { code } = await shell.exited();
    assert.equal(code, 0);
    assert.equal(fs.readFileSync(mark, 'utf8'), `/S\n/R\n/D=${shell.binDir}\n`);
    // Its standard streams and nothing else of the shell's.
    const listing = fs.readFileSync(`${mark}.fds`, 'utf8');
    assert.deepEqual([...listing.matchAll(/ (\d+) -> /g)].map((m) => Number(m[1])).sort((a, b) => a - b), [0, 1, 2], listing);
    // As saved and started: executable for its owner, for nobody else.
    const saved = fs.statSync(path.join(shell.user.appData, 'update', 'setup.sh'));
    assert.equal(saved.mode & 0o777, 0o700);
  });
}
