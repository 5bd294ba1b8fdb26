// Page tests that reach the main layout run inside a network namespace of
// their own: the main layout's tunnel check pings the tunnel's gateway
// address every second and brings tunnels up, and neither may touch the
// machine's own network. A test file calls `inNamespaces` at its top level:
// outside, it makes the namespaces (root only; skipped otherwise), runs the
// same file again inside the first one and removes them all afterwards;
// inside, `inNamespaces` answers the environment the outer run handed over.
//
//   const inside = await inNamespaces(import.meta.filename, ['c'], async (ns) => ({ ... }));
//   if (inside) { test(...); test(...); }

import { spawn, execFileSync } from 'node:child_process';
import { once } from 'node:events';
import { randomBytes } from 'node:crypto';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

const sourceDir = process.env.TAVREL_SOURCE_DIR ?? path.resolve(import.meta.dirname, '../..');
export const netnsScript = process.env.TAVREL_NETNS_SCRIPT ?? path.join(sourceDir, 'testing/netns/tvr-netns');
const INNER = 'TAVREL_TEST_NETNS_INNER';

/** Runs the namespace script; throws with its standard error on failure. */
export function netns(...args) {
  return execFileSync(netnsScript, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
}

/** Runs a command inside namespace `name` and waits; throws on failure. */
export function inside(name, ...argv) {
  return netns('exec', name, ...argv);
}

/** Starts a command inside namespace `name` without waiting. */
export function spawnInside(name, argv, options = {}) {
  return spawn(netnsScript, ['exec', name, ...argv], { stdio: ['ignore', 'pipe', 'pipe'], ...options });
}

/** Why namespaces cannot be made here, or false. */
export function cannotMakeNamespaces() {
  if (process.getuid?.() !== 0) return 'needs root to make network namespaces';
  if (!fs.existsSync(netnsScript)) return 'no namespace script';
  return false;
}

/** The environment an outer run handed over, or null outside. */
export const handedOver = () => (process.env[INNER] ? JSON.parse(process.env[INNER]) : null);

/**
 * Makes one namespace per suffix (the first holds the run), lets
 * `setUp(names)` fill them and answer extra environment, runs `argv` inside
 * the first with that environment handed over, and removes every namespace,
 * also on failure. Resolves to the exit code of `argv`.
 */
export async function runInNamespaces(suffixes, setUp, argv) {
  // Short names: the script derives interface names from them (15 characters).
  // Runs in PID namespaces of their own all have small, equal process ids,
  // so a random part keeps two of them from choosing the same names.
  const run = `${process.pid % 100000}${randomBytes(3).toString('hex')}`;
  const names = suffixes.map((s) => `tvl${run}${s}`);
  const made = [];
  try {
    for (const n of names) {
      netns('add', n);
      made.push(n);
    }
    const extra = (await setUp(names)) ?? {};
    const env = { ...process.env, [INNER]: JSON.stringify({ names, ...extra }) };
    // A test runner seeing its parent's marker would skip the file.
    delete env.NODE_TEST_CONTEXT;
    const child = spawn(netnsScript, ['exec', names[0], ...argv], { env, stdio: 'inherit' });
    const [code] = await once(child, 'exit');
    return code;
  } finally {
    for (const n of made.reverse()) {
      try {
        netns('del', n);
      } catch (e) {
        console.error(`removing namespace ${n}: ${e.message}`);
      }
    }
  }
}

/**
 * For a test file: outside, one test that runs the file again inside new
 * namespaces (skipped without root) and resolves to null; inside, resolves
 * to the handed-over environment.
 */
export async function inNamespaces(file, suffixes, setUp = async () => ({})) {
  const env = handedOver();
  if (env) return env;
  test(`${path.basename(file)} in network namespaces of its own`, { skip: cannotMakeNamespaces(), timeout: 900_000 }, async () => {
    const code = await runInNamespaces(suffixes, setUp, [process.execPath, '--test', file]);
    assert.equal(code, 0, 'the tests inside the namespace failed');
  });
  return null;
}

/**
 * A LAN address for a namespace that has no link to another: the local
 * service reports the machine's LAN address to the controller and refuses to
 * go on without one. One end of a veth pair inside the namespace holds it
 * (this kernel has no dummy interfaces); nothing answers there.
 */
export function addLanAddress(name, cidr = '192.168.78.1/24') {
  inside(name, 'ip', 'link', 'add', 'lan0', 'type', 'veth', 'peer', 'name', 'lan1');
  inside(name, 'ip', 'address', 'add', cidr, 'dev', 'lan0');
  inside(name, 'ip', 'link', 'set', 'lan0', 'up');
  inside(name, 'ip', 'link', 'set', 'lan1', 'up');
}
