import { bridge } from './bridge';

// The channel key and IV stay in the shell: the page only hands over texts.
export const seal = (text: string) => bridge().channel.seal(text);
export const open = (frame: string) => bridge().channel.open(frame);
