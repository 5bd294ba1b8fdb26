import { describe, expect, it } from 'vitest';
import { keepLogin, restoreLogin, type SavedLoginDeps } from './savedLogin';

function world(opts: { storeReachable?: boolean } = {}) {
  const storage = new Map<string, string>();
  const secrets = new Map<string, string>();
  const warnings: string[] = [];
  const reachable = opts.storeReachable ?? true;
  const deps: SavedLoginDeps = {
    storage: {
      getItem: (k) => storage.get(k) ?? null,
      setItem: (k, v) => void storage.set(k, v),
    },
    secrets: {
      get: async (k) => (reachable ? (secrets.get(k) ?? null) : null),
      set: async (k, v) => {
        if (!reachable) return false;
        secrets.set(k, v);
        return true;
      },
      delete: async (k) => void secrets.delete(k),
    },
    warn: (m) => warnings.push(m),
  };
  return { deps, storage, secrets, warnings };
}

const PASSWORD = 'Pw-made-by-this-test-7';

describe('keepLogin and restoreLogin', () => {
  it('keeps a remembered password in the protected store only, per method', async () => {
    const w = world();
    await keepLogin(1, { account: 'demo', password: PASSWORD, rememberPassword: true }, w.deps);
    await keepLogin(2, { account: 'ldap', password: 'other', rememberPassword: false }, w.deps);
    expect(Object.fromEntries(w.storage)).toEqual({
      user1: '{"account":"demo","rememberPassword":true}',
      user2: '{"account":"ldap","rememberPassword":false}',
    });
    expect([...w.storage.values()].join()).not.toContain(PASSWORD);
    expect(Object.fromEntries(w.secrets)).toEqual({ user1: PASSWORD });
    expect(await restoreLogin(1, w.deps)).toEqual({ account: 'demo', password: PASSWORD, rememberPassword: true });
    expect(await restoreLogin(2, w.deps)).toEqual({ account: 'ldap', password: '', rememberPassword: false });
  });

  it('forgets the password when the box is cleared at the next login', async () => {
    const w = world();
    await keepLogin(1, { account: 'demo', password: PASSWORD, rememberPassword: true }, w.deps);
    await keepLogin(1, { account: 'demo', password: PASSWORD, rememberPassword: false }, w.deps);
    expect(w.secrets.size).toBe(0);
    expect((await restoreLogin(1, w.deps))?.password).toBe('');
  });

  it('keeps nothing and says so once when no protected store is reachable', async () => {
    const w = world({ storeReachable: false });
    await keepLogin(1, { account: 'demo', password: PASSWORD, rememberPassword: true }, w.deps);
    expect(w.warnings).toHaveLength(1);
    expect(w.warnings[0]).not.toContain(PASSWORD);
    expect([...w.storage.values()].join()).not.toContain(PASSWORD);
    expect(await restoreLogin(1, w.deps)).toEqual({ account: 'demo', password: '', rememberPassword: true });
  });

  it.each([
    ['nothing saved', null, undefined],
    ['not JSON', '{', undefined],
    ['JSON null', 'null', { account: '', password: '', rememberPassword: false }],
    ['odd types', '{"account":5,"rememberPassword":"yes"}', { account: '', password: '', rememberPassword: false }],
  ])('restores %s as %j', async (_name, text, want) => {
    const w = world();
    if (text !== null) w.storage.set('user1', text);
    expect(await restoreLogin(1, w.deps)).toEqual(want);
  });
});

describe('a store that fails', () => {
  it('counts as no store, whether it rejects or throws at once', async () => {
    for (const broken of [async () => Promise.reject(new Error('no bus')), () => { throw new TypeError('no bridge'); }]) {
      const w = world();
      w.deps.secrets = { get: broken as never, set: broken as never, delete: broken as never };
      await keepLogin(1, { account: 'demo', password: PASSWORD, rememberPassword: true }, w.deps);
      expect(w.warnings).toHaveLength(1);
      expect(await restoreLogin(1, w.deps)).toEqual({ account: 'demo', password: '', rememberPassword: true });
    }
  });
});
