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

/**
 * Outside: makes one namespace per suffix (the first holds the test), lets
 * `setUp(names)` fill them and answer extra environment, runs this file
 * again inside and removes every namespace; resolves to null. Inside:
 * resolves to the handed-over environment.
 */
export async function inNamespaces(file, suffixes, setUp = async () => ({})) {
  if (process.env[INNER]) return JSON.parse(process.env[INNER]);
  const why =
    process.getuid?.() !== 0 ? 'needs root to make network namespaces' : !fs.existsSync(netnsScript) ? 'no namespace script' : false;
  test(`${path.basename(file)} in network namespaces of its own`, { skip: why, timeout: 900_000 }, async () => {
    // Short names: the script derives interface names from them (15 characters).
    const names = suffixes.map((s) => `tvl${process.pid % 100000}${s}`);
    const made = [];
    try {
      for (const n of names) {
        netns('add', n);
        made.push(n);
      }
      const extra = (await setUp(names)) ?? {};
      const env = { ...process.env, [INNER]: JSON.stringify({ names, ...extra }) };
      const child = spawn(netnsScript, ['exec', names[0], process.execPath, '--test', file], { env, stdio: 'inherit' });
      const [code] = await once(child, 'exit');
      assert.equal(code, 0, 'the tests inside the namespace failed');
    } finally {
      for (const n of made.reverse()) {
        try {
          netns('del', n);
        } catch (e) {
          console.error(`removing namespace ${n}: ${e.message}`);
        }
      }
    }
  });
  return null;
}
