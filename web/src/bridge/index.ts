// The page's back end, chosen once when the script loads: the desktop shell's, or the demo outside it.
import { shellBackend, type BackendApi } from "./api";
import { demoBackend } from "./demo";
import { nativeBridge } from "./native";

export type { BackendApi, PieceHandler, Unsubscribe } from "./api";

/** The shell's injected object; absent in a plain browser. */
export const native = nativeBridge();

/** Whether the page runs inside the desktop shell. */
export const insideShell = native !== undefined;

export const backend: BackendApi = native ? shellBackend(native) : demoBackend();
