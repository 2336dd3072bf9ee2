// Rules of the reader's small dialogs: unsubscribing only on a web page, and the cut of a long text preview.
import type { UnsubscribeMethods } from "../../bridge/types";

/** The message offers nothing but a web page to leave its list. */
export const pageOnly = (methods: UnsubscribeMethods | null | undefined) =>
  !!methods && !methods.oneClick && !methods.mailto;

export const TEXT_PREVIEW_LIMIT = 524_288;

export const cutPreview = (text: string) =>
  text.length > TEXT_PREVIEW_LIMIT ? `${text.slice(0, TEXT_PREVIEW_LIMIT)}\n…` : text;
