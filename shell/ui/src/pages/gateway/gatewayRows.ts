// The gateway table's rows: each gateway of the list joined with its probe
// figures, and the texts of the delay, loss and status columns.

export interface GatewayEntry {
  id: number;
  name?: string;
  ip?: string;
  state?: number;
  loss?: number;
  avg_micro?: number;
  [member: string]: unknown;
}

export type GatewayRow = GatewayEntry;

// The list's fields, then the probe's of the same id except its state: the
// list says which gateway is in use, the probe only measures.
export function joinRows(list: GatewayEntry[] | null | undefined, ping: GatewayEntry[] | null | undefined): GatewayRow[] {
  const probes = new Map<number, GatewayEntry>();
  for (const p of ping ?? []) probes.set(p.id, p);
  return (list ?? []).map((g) => {
    const probe = probes.get(g.id);
    if (!probe) return { ...g };
    const { state: _ignored, ...figures } = probe;
    return { ...g, ...figures };
  });
}

export function inUse(rows: GatewayRow[]): GatewayRow | undefined {
  return rows.find((r) => r.state === 1);
}

// Milliseconds with two decimals, halves rounded up (rounded in whole
// hundredths, so a binary fraction never turns 1.005 into 1.00).
export function delayText(avgMicro: number | undefined): string {
  if (!avgMicro) return '0ms';
  return `${(Math.round(avgMicro / 10) / 100).toFixed(2)}ms`;
}

export function lossText(loss: number | undefined): string {
  return `${loss ?? 0}%`;
}

export function statusText(row: GatewayRow, tunnelStatus: string): string {
  return row.state === 1 ? tunnelStatus : '空闲';
}
