// The page's one way into the desktop shell: `window.tavrel`, installed by the
// shell before any script of the page runs. Every call answers with a Promise;
// a refusal rejects it with a text. This file is the reference for the UI.

export type UnlistenFn = () => void;

export interface ShellEvent<T = unknown> {
  event: string;
  payload: T;
}

/** Result of a helper program that was waited for. */
export interface ChildOutput {
  code: number | null;
  signal: number | null;
  stdout: string;
  stderr: string;
}

export type WsMessage =
  | { type: 'Text'; data: string }
  | { type: 'Binary'; data: number[] }
  | { type: 'Close'; data: { code: number; reason: string } | null };

export interface ShellWebSocket {
  readonly id: number;
  /** Sends one text frame. */
  send(text: string): Promise<void>;
  /** Closes with a close frame (default code 1000). */
  disconnect(code?: number, reason?: string): Promise<void>;
  /**
   * Every frame and every failure of this socket, in order. A failure is a
   * plain text; a connection reset by the peer (or a peer that vanished
   * without a close frame) reads exactly
   * "IO error: 远程主机强迫关闭了一个现有的连接。 (os error 10054)".
   */
  addListener(cb: (msg: WsMessage | string) => void): UnlistenFn;
}

export interface ShellStore {
  readonly path: string;
  get<T = unknown>(key: string): Promise<T | null>;
  set(key: string, value: unknown): Promise<void>;
  has(key: string): Promise<boolean>;
  delete(key: string): Promise<boolean>;
  keys(): Promise<string[]>;
  clear(): Promise<void>;
  /** Writes the store to its file now (the shell also saves changed stores at a normal end). */
  save(): Promise<void>;
  /** Reads the file again, dropping unsaved changes. */
  reload(): Promise<void>;
}

export interface TavrelBridge {
  /**
   * Runs one of the shell's commands: get_system_info, check_connect,
   * find_process {processName}, kill_process_by_name {processName},
   * close_all_process, get_available_port, get_install_path,
   * export_log {src, dest}, upgrade {filepath}.
   * Unknown name: rejected with "command <name> not found". A missing, null
   * or non-text argument: rejected with a text naming the command and key.
   */
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  /** Shell events: protocol-change ("udp"|"tcp"), export-log (""), single-instance ({args, cwd}), and page events. */
  listen<T = unknown>(event: string, handler: (e: ShellEvent<T>) => void): Promise<UnlistenFn>;
  /** Raises an event to every listener of every page of the shell. */
  emit(event: string, payload?: unknown): Promise<void>;

  app: {
    /** The application's version ("1.3.31"). */
    getVersion(): Promise<string>;
  };
  os: {
    /** The machine architecture as the shell reports it ("x86_64", "aarch64", ...). */
    arch(): Promise<string>;
  };
  path: {
    /** Per-user application-data directory (holds settings.json, tavrel.conf, v2ray.json). */
    appDataDir(): Promise<string>;
    /** Application log directory. */
    appLogDir(): Promise<string>;
    /** The user's data directory, parent of appDataDir. */
    dataDir(): Promise<string>;
  };
  window: {
    minimize(): Promise<void>;
    hide(): Promise<void>;
    show(): Promise<void>;
    /** Closes the main window (even while close requests are intercepted); the application then ends. */
    close(): Promise<void>;
    /**
     * From now on the window system's close request (a window manager's close
     * button, Alt+F4) no longer closes the window but calls `handler`; the page
     * decides (e.g. hide to the tray or quit) and calls close() itself.
     * Unlistening the last handler restores the normal close.
     */
    onCloseRequested(handler: () => void): Promise<UnlistenFn>;
    /** Call from a mousedown on the page's own title bar. */
    startDragging(): Promise<void>;
    /** The inner size in physical pixels, and the scale factor (logical = physical / scaleFactor). */
    innerSize(): Promise<{ width: number; height: number; scaleFactor: number }>;
    /** Sets the inner size in logical pixels; the user still cannot resize the window. */
    setSize(width: number, height: number): Promise<void>;
    /** Every change of the inner size (physical pixels). */
    onResized(handler: (size: { width: number; height: number; scaleFactor: number }) => void): Promise<UnlistenFn>;
  };
  /** WebSocket client living in the shell (the page's own WebSocket sends an Origin the local service refuses). */
  websocket: {
    /**
     * Opens a websocket. With `servedBy`, it opens only when process
     * `servedBy` holds the far end of the connection (on loopback: serves it);
     * otherwise it rejects with "websocket at <url> is not served by process
     * <pid>", and nothing but the upgrade request has reached the server.
     */
    connect(url: string, options?: { servedBy?: number }): Promise<ShellWebSocket>;
  };
  /**
   * The local service's channel cipher. The deployment's channel key and IV
   * stay in the shell; the page hands over texts and frames.
   */
  channel: {
    /** One envelope text to one frame text: standard Base64 of AES-192-CBC (PKCS#7). */
    seal(text: string): Promise<string>;
    /** One frame text back to its envelope text; rejects when it does not decrypt. */
    open(frame: string): Promise<string>;
  };
  /** Settings of the deployment that the page may read. */
  deployment: {
    /** The page offered when the tunnel helper's runtime is missing. */
    runtimeDownloadUrl(): Promise<string>;
  };
  /**
   * The operating system's protected per-user credential store (the Secret
   * Service on Linux). Nothing here ever falls back to a file of ours.
   */
  secrets: {
    /** The stored text, or null when none is stored or no store is reachable. */
    get(key: string): Promise<string | null>;
    /** Stores the text; resolves false (and keeps nothing) when no store is reachable. */
    set(key: string, value: string): Promise<boolean>;
    /** Removes the entry; quiet when there is none. */
    delete(key: string): Promise<void>;
  };
  /** Key-value stores on files relative to appDataDir; one object per file, shared with the shell. */
  store: {
    load(path: string): Promise<ShellStore>;
  };
  /** Log sink: one line per call in the shell's log file, standard output and this console. */
  log: {
    trace(message: string): Promise<void>;
    debug(message: string): Promise<void>;
    info(message: string): Promise<void>;
    warn(message: string): Promise<void>;
    error(message: string): Promise<void>;
  };
  /** Downloads url into path (inside the file area); progress(received, total) as bytes arrive (total 0 when unknown). */
  download(url: string, path: string, progress?: (received: number, total: number) => void): Promise<void>;
  /**
   * Helper programs beside the shell: "sidecar/vpn" (2 variable args),
   * "sidecar/v2ray" ("run", "-config", variable), "sidecar/client" ("-port", variable).
   * Variable args must match \S+; anything else is refused and nothing starts.
   * `encoding` decodes the output (e.g. "GBK"; default UTF-8).
   */
  shell: {
    execute(sidecar: string, args: string[], options?: { encoding?: string }): Promise<ChildOutput>;
    /**
     * Starts without waiting; answers the process id. The helper outlives the
     * shell; its end is the event "tavrel://sidecar-ended" with {pid, code, signal}.
     */
    spawn(sidecar: string, args: string[]): Promise<number>;
  };
  /** Hands a link matching ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+ to the system's default handler. */
  opener: {
    open(url: string): Promise<void>;
  };
  /** File access limited to dataDir/** and appLogDir/** (absolute paths). */
  fs: {
    readTextFile(path: string): Promise<string>;
    writeTextFile(path: string, contents: string): Promise<void>;
    exists(path: string): Promise<boolean>;
    mkdir(path: string, options?: { recursive?: boolean }): Promise<void>;
    remove(path: string): Promise<void>;
    readDir(path: string): Promise<{ name: string; isDirectory: boolean; isFile: boolean; isSymlink: boolean }[]>;
  };
  /** The system's save dialog; resolves with the chosen path, or null when cancelled. */
  dialog: {
    save(options?: {
      title?: string;
      defaultPath?: string;
      filters?: { name: string; extensions: string[] }[];
    }): Promise<string | null>;
  };
}

declare global {
  interface Window {
    tavrel: TavrelBridge;
  }
}
