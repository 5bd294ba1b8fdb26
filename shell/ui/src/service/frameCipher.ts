import { open, seal } from '../shell/channel';

/**
 * Turns envelope texts into websocket frames and back. The real one is the
 * shell's channel cipher, which keeps the deployment's key and IV out of the
 * page; logic tests inject their own.
 */
export interface FrameCipher {
  encrypt(text: string): Promise<string>;
  decrypt(frame: string): Promise<string>;
}

export const shellFrameCipher: FrameCipher = {
  encrypt: (text) => seal(text),
  decrypt: (frame) => open(frame),
};
