// What the program's windows define at document start.
export interface Host {
  invoke(cmd: string, args?: object, options?: { bytes?: ArrayBuffer | Uint8Array }): Promise<unknown>;
  listen(event: string, handler: (payload: unknown, event: string) => void): () => void;
  readonly window: string;
  readonly webview?: string;
}

declare global {
  interface Window {
    __LUMENARCH__?: Host;
  }
}
