import { bridge } from './bridge';

type Level = 'trace' | 'debug' | 'info' | 'warn' | 'error';

// Logging never fails the caller: a line the shell cannot take is dropped.
function write(level: Level, message: string) {
  try {
    void bridge().log[level](message).catch(() => {});
  } catch {
    // no bridge (a logic test without one)
  }
}

export const log = {
  trace: (message: string) => write('trace', message),
  debug: (message: string) => write('debug', message),
  info: (message: string) => write('info', message),
  warn: (message: string) => write('warn', message),
  error: (message: string) => write('error', message),
};
