import { bridge } from './bridge';

/** The application's version text ("1.3.31"). */
export const getVersion = () => bridge().app.getVersion();
/** The machine architecture as the shell reports it ("x86_64", "aarch64", ...). */
export const arch = () => bridge().os.arch();
/** The page offered when the tunnel helper's runtime is missing (a deployment setting). */
export const runtimeDownloadUrl = () => bridge().deployment.runtimeDownloadUrl();
