import { describe, expect, it } from 'vitest';
import { installerFileName, isSafeLink, runUpgrade, UNSAFE_LINK_TEXT, type UpdateRecord, type UpgradeDeps } from './runUpgrade';

describe('installerFileName', () => {
  it.each([
    ['https://dl.example.test/client/setup.exe', 'setup.exe'],
    ['https://dl.example.test/client/', 'default.exe'],
    ['https://dl.example.test', 'default.exe'],
    ['https://dl.example.test/client/tavrel-1.3.13.exe?sig=abc#top', 'tavrel-1.3.13.exe'],
    // Dot segments are resolved by the address itself and never leave the folder.
    ['https://dl.example.test/client/..', 'default.exe'],
  ])('%s is saved as %s', (link, name) => {
    expect(installerFileName(link)).toBe(name);
  });
});

describe('isSafeLink', () => {
  it.each([
    ['https://dl.example.test/setup.exe', true],
    ['HTTPS://dl.example.test/setup.exe', true],
    ['http://dl.example.test/setup.exe', false],
    ['ftp://dl.example.test/setup.exe', false],
    ['file:///tmp/setup.exe', false],
    ['/update/setup.exe', false],
    ['', false],
  ])('%s -> %s', (link, safe) => {
    expect(isSafeLink(link)).toBe(safe);
  });
});

function fakeDeps(over: Partial<UpgradeDeps> = {}) {
  const calls: string[] = [];
  const deps: UpgradeDeps = {
    appDataDir: async () => '/home/u/.local/share/tavrel',
    exists: async () => false,
    mkdir: async (p) => void calls.push(`mkdir ${p}`),
    download: async (u, p) => void calls.push(`download ${u} ${p}`),
    upgrade: async (p) => void calls.push(`upgrade ${p}`),
    ...over,
  };
  return { deps, calls };
}

const record = (link: string): UpdateRecord => ({ latest: false, appVersion: '1.3.40', appPlat: 'x', link, desc: '' });

describe('runUpgrade', () => {
  it('downloads into the update folder and hands the file to the shell', async () => {
    const { deps, calls } = fakeDeps();
    await runUpgrade(record('https://dl.example.test/c/setup.exe'), deps);
    expect(calls).toEqual([
      'mkdir /home/u/.local/share/tavrel/update',
      'download https://dl.example.test/c/setup.exe /home/u/.local/share/tavrel/update/setup.exe',
      'upgrade /home/u/.local/share/tavrel/update/setup.exe',
    ]);
  });

  it.each(['http://dl.example.test/c/setup.exe', 'not a link'])('refuses %s and fetches nothing', async (link) => {
    const { deps, calls } = fakeDeps();
    await expect(runUpgrade(record(link), deps)).rejects.toThrow(UNSAFE_LINK_TEXT);
    expect(calls).toEqual([]);
  });

  it('runs nothing when the download fails', async () => {
    const { deps, calls } = fakeDeps({
      exists: async () => true,
      download: async () => {
        throw new Error('download failed: certificate verify failed');
      },
    });
    await expect(runUpgrade(record('https://dl.example.test/c/'), deps)).rejects.toThrow('certificate verify failed');
    expect(calls).toEqual([]);
  });
});
