// Benchmark (not a test): from the shell's start to a start page that can
// answer "下一步" — local service started, websocket open, DllVersion
// answered — median of 10 starts. The page opens the websocket as soon as
// the service listens (it tries again at short, growing pauses, at most half
// a second apart).
// Run: node bench/ui/start_time.mjs [starts]
import './common.mjs';
import { median } from './common.mjs';
import { startDisplay, waitFor } from '../../shell/tests/harness.mjs';
import { startSessionShell } from '../../shell/tests/session_fixtures.mjs';

const runs = Number(process.argv[2] ?? 10);
const display = await startDisplay();
const times = [];
try {
  for (let i = 0; i < runs; i++) {
    const t0 = performance.now();
    const shell = await startSessionShell({ display, attach: false });
    try {
      await waitFor('the DllVersion answer', () => shell.logLines().some((l) => l.includes('dllVersion{')), {
        timeoutMs: 60000,
        intervalMs: 10,
      });
      times.push(performance.now() - t0);
    } finally {
      await shell.stop();
    }
  }
} finally {
  await display.stop();
}
console.log(`start to ready (ms): ${times.map((t) => t.toFixed(0)).join(' ')}`);
console.log(`median of ${runs}: ${median(times).toFixed(0)} ms`);
