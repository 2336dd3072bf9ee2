// The page's copy of the local-AI status, kept current after the back end's "ai-changed" events.
import { defineStore } from "pinia";
import { computed, ref } from "vue";
import { backend } from "../../bridge";
import type { AiFeature, AiStatus } from "../../bridge/types";

/** How long a burst of "ai-changed" events is gathered before one refetch. */
export const AI_REFETCH_DELAY_MS = 400;

export const useAiStore = defineStore("ai", () => {
  const status = ref<AiStatus | null>(null);
  const error = ref("");
  /** Why the status couldn't be read, while none has been. */
  const statusError = ref("");
  const writingReady = computed(() => status.value?.writing.ready === true);
  const searchReady = computed(() => status.value?.search.ready === true);

  let timer: ReturnType<typeof setTimeout> | undefined;
  let subscribed = false;

  async function refresh(): Promise<void> {
    try {
      status.value = await backend.aiStatus();
      statusError.value = "";
    } catch (failure) {
      // The last known status stays on screen.
      statusError.value = failure instanceof Error ? failure.message : String(failure);
    }
  }

  function changed(): void {
    if (timer !== undefined) return;
    timer = setTimeout(() => {
      timer = undefined;
      void refresh();
    }, AI_REFETCH_DELAY_MS);
  }

  async function start(): Promise<void> {
    await refresh();
    if (subscribed) return;
    // Marked before subscribing, so overlapping starts subscribe once.
    subscribed = true;
    await backend.onAiChange(changed);
  }

  async function setFeature(feature: AiFeature, on: boolean): Promise<void> {
    error.value = "";
    try {
      await backend.aiSetFeature({ feature, on });
    } catch (failure) {
      error.value = String(failure);
    }
    await refresh();
  }

  async function setGpu(on: boolean): Promise<void> {
    await backend.aiSetGpu({ on });
    await refresh();
  }

  async function setGpuCard(card: string | null): Promise<void> {
    await backend.aiSetGpuCard({ card });
    await refresh();
  }

  async function removeDownloads(): Promise<void> {
    await backend.aiRemoveDownloads();
    await refresh();
  }

  return { status, error, statusError, writingReady, searchReady, start, refresh, setFeature, setGpu, setGpuCard, removeDownloads };
});
