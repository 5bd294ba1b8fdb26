import { bridge } from './bridge';

export const minimizeWindow = () => bridge().window.minimize();
export const hideWindow = () => bridge().window.hide();
export const showWindow = () => bridge().window.show();
/** Closes the main window, which ends the program. */
export const closeWindow = () => bridge().window.close();
export const onCloseRequested = (handler: () => void) => bridge().window.onCloseRequested(handler);
export const startDragging = () => bridge().window.startDragging();
export const innerSize = () => bridge().window.innerSize();
export const setWindowSize = (width: number, height: number) => bridge().window.setSize(width, height);
export const onResized = (handler: (size: { width: number; height: number; scaleFactor: number }) => void) =>
  bridge().window.onResized(handler);
