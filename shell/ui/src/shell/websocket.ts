import type { ShellWebSocket, WsMessage } from '../tavrel';
import { bridge } from './bridge';

export type { ShellWebSocket, WsMessage };

/**
 * The text the shell's websocket client reports when the peer reset the
 * connection or vanished without a close frame.
 */
export const PEER_RESET = 'IO error: 远程主机强迫关闭了一个现有的连接。 (os error 10054)';

/** Opens a websocket; with `servedBy`, only to a server that process holds. */
export const connectWebSocket = (url: string, servedBy?: number) =>
  bridge().websocket.connect(url, servedBy === undefined ? undefined : { servedBy });
