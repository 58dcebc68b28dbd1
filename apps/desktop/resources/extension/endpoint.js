// Where the desktop program's collector listens (loopback only).
export const COLLECTOR_URL = "ws://127.0.0.1:39871/ws";
