// Benchmark (not a test): the shell's CPU use while the start page is shown
// and nothing happens: the shell and its web engine processes over 10 s
// (no debugging client attached),
// after the page has settled. Run: node bench/ui/idle_cpu.mjs
import './common.mjs';
import { treeCpuSeconds } from './common.mjs';
import { startDisplay, waitFor } from '../../shell/tests/harness.mjs';
import { startSessionShell } from '../../shell/tests/session_fixtures.mjs';

const WINDOW_S = 10;
const display = await startDisplay();
const shell = await startSessionShell({ display, attach: false });
try {
  await waitFor('the service answer', () => shell.logLines().some((l) => l.includes('dllVersion{')));
  // The page has finished starting up; the runtime check has run.
  await new Promise((r) => setTimeout(r, 3000));
  const before = treeCpuSeconds(shell.process.pid);
  const t0 = process.hrtime.bigint();
  await new Promise((r) => setTimeout(r, WINDOW_S * 1000));
  const used = treeCpuSeconds(shell.process.pid) - before;
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  console.log(`idle start page: ${used.toFixed(2)} CPU s over ${seconds.toFixed(1)} s = ${((100 * used) / seconds).toFixed(2)}% of one core`);
} finally {
  await shell.stop();
  await display.stop();
}
