// The page's dialogs and its one toast: which dialog is open, and the sentence on screen.
import { defineStore } from "pinia";
import { ref } from "vue";
import type * as T from "../../bridge/types";

export const TOAST_MS = 6000;
/** The button of a toast that takes its action back. */
export const UNDO = "Undo";

export interface Toast {
  text: string;
  action?: string;
  run?: () => void;
}

export const useUiStore = defineStore("ui", () => {
  const addingAccount = ref(false);
  /** The account the add-account dialog signs in again, when it is not adding a new one. */
  const reconnecting = ref<T.AccountSummary | null>(null);
  const maskedAccount = ref<T.AccountSummary | null>(null);
  const rawMessageId = ref<T.Id | null>(null);
  const unsubscribing = ref<T.MessageDetail | null>(null);
  const previewing = ref<T.Attachment | null>(null);
  const paletteOpen = ref(false);
  const settingsOpen = ref(false);
  const toast = ref<Toast | null>(null);

  let toastTimer: ReturnType<typeof setTimeout> | undefined;
  let toastFrame: number | undefined;
  /**
   * A new toast replaces the shown one, button included, and stays its full time on screen: the time counts
   * from the frame after the one that drew it, so a page busy drawing other things doesn't eat it up.
   */
  function showToast(text: string, action?: string, run?: () => void): void {
    clearTimeout(toastTimer);
    if (toastFrame !== undefined) cancelAnimationFrame(toastFrame);
    toast.value = { text, action, run };
    toastFrame = requestAnimationFrame(() => {
      toastFrame = requestAnimationFrame(() => {
        toastFrame = undefined;
        toastTimer = setTimeout(() => {
          toast.value = null;
        }, TOAST_MS);
      });
    });
  }

  return {
    addingAccount, reconnecting, maskedAccount, rawMessageId, unsubscribing, previewing, paletteOpen, settingsOpen,
    toast, showToast,
  };
});

export type UiStore = ReturnType<typeof useUiStore>;
