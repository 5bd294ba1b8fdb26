// Benchmark, run by hand (not a test): the CPU the shell costs while its
// start page is shown and nothing happens. Starts the real shell under a
// private Xvfb display, lets it settle, then reads the CPU time of the shell
// process and of each web-engine process it started over a 10 s window.
//
//   TAVREL_SHELL=build/shell/Tavrel TAVREL_DEPLOYMENT=build/deployment.json \
//     node shell/tests/bench/idle_cpu.mjs [seconds] [--still]
//
// --still stops the page's CSS animations first, which separates what the
// page's own animations cost from what the shell costs by itself.

import fs from 'node:fs';
import { startShell } from '../harness.mjs';

const args = process.argv.slice(2);
const still = args.includes('--still');
const seconds = Number(args.find((a) => /^\d+(\.\d+)?$/.test(a)) ?? 10);
const ticksPerSecond = 100; // USER_HZ on Linux

function cpuTicks(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return Number(fields[11]) + Number(fields[12]); // utime + stime
  } catch {
    return null;
  }
}

function childrenOf(pid) {
  const out = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === pid) out.push(Number(entry));
    } catch {}
  }
  return out;
}

function tree(pid) {
  const all = [pid];
  for (let i = 0; i < all.length; i++) all.push(...childrenOf(all[i]));
  return all;
}

function label(pid) {
  try {
    const cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
    const type = cmd.find((a) => a.startsWith('--type='));
    return type ? type.slice(7) : cmd[0].split('/').pop();
  } catch {
    return '?';
  }
}

const shell = await startShell();
try {
  if (still) {
    await shell.page.evaluate(() => {
      const style = document.createElement('style');
      style.textContent = '*, *::before, *::after { animation: none !important; transition: none !important; }';
      document.head.appendChild(style);
    });
  }
  // No debugging client stays attached while measuring.
  await shell.browser.close();
  shell.browser = null;
  await new Promise((r) => setTimeout(r, 3000)); // let start-up work finish
  const pids = tree(shell.process.pid);
  const before = new Map(pids.map((p) => [p, cpuTicks(p)]));
  const t0 = process.hrtime.bigint();
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const elapsed = Number(process.hrtime.bigint() - t0) / 1e9;
  const rows = pids.map((p) => {
    const used = (cpuTicks(p) ?? before.get(p)) - before.get(p);
    return { pid: p, process: p === shell.process.pid ? 'Tavrel' : label(p), percentOfOneCore: +((100 * used) / ticksPerSecond / elapsed).toFixed(2) };
  });
  const total = rows.reduce((s, r) => s + r.percentOfOneCore, 0);
  console.log(JSON.stringify({ still, seconds: +elapsed.toFixed(2), processes: rows, totalPercentOfOneCore: +total.toFixed(2) }, null, 2));
} finally {
  await shell.stop();
}
