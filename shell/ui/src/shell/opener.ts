import { bridge } from './bridge';

/** Hands a web, mail or phone link to the system's default handler. */
export const openUrl = (url: string) => bridge().opener.open(url);
