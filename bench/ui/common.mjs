// Shared set-up of the page benchmarks: the build's paths, as CTest gives
// them to the shell tests.
import path from 'node:path';
import fs from 'node:fs';

const root = path.resolve(import.meta.dirname, '../..');
const build = process.env.BUILD_DIR ? path.resolve(root, process.env.BUILD_DIR) : path.join(root, 'build');
process.env.TAVREL_SHELL ??= path.join(build, 'shell/Tavrel');
process.env.TAVREL_SOURCE_DIR ??= root;
process.env.TAVREL_BINARY_DIR ??= build;
process.env.TAVREL_DEPLOYMENT ??= path.join(build, 'deployment.json');
process.env.TAVREL_CLIENT ??= path.join(build, 'client-api/client');
for (const f of [process.env.TAVREL_SHELL, process.env.TAVREL_DEPLOYMENT]) {
  if (!fs.existsSync(f)) throw new Error(`${f} is missing: build first (scripts/build.sh)`);
}

export const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
