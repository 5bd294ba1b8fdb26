import { bridge } from './bridge';

/** The device posture as the shell collects it. */
export interface AppInfo {
  name: string;
  version: string;
  state: string;
}
export interface SystemInfo {
  mac: string;
  osNameTitle: string;
  osVersion: string;
  portList: string[];
  processList: string[];
  appList: AppInfo[];
}

const invoke = <T>(command: string, args?: Record<string, unknown>) => bridge().invoke<T>(command, args);

export const getSystemInfo = () => invoke<SystemInfo>('get_system_info');
/** One echo through the tunnel; true when it answered. */
export const checkConnect = () => invoke<boolean>('check_connect');
export const findProcess = (processName: string) => invoke<boolean>('find_process', { processName });
export const killProcessByName = (processName: string) => invoke<null>('kill_process_by_name', { processName });
export const closeAllProcess = () => invoke<null>('close_all_process');
/** The first loopback port from 30000 up that binds, or null when none does. */
export const getAvailablePort = () => invoke<number | null>('get_available_port');
export const getInstallPath = () => invoke<string>('get_install_path');
export const exportLog = (src: string, dest: string) => invoke<null>('export_log', { src, dest });
/** Runs the installer; the shell ends and never answers. */
export const upgrade = (filepath: string) => invoke<never>('upgrade', { filepath });
