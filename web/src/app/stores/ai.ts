// The local AI: the page's copy of its status, kept current after the back end's "ai-changed" events, and its streamed writing.
import { defineStore } from "pinia";
import { computed, ref } from "vue";
import { backend, type PieceHandler } from "../../bridge";
import type { AiFeature, AiStatus, DraftedEmail, Id, Person } from "../../bridge/types";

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

  // ---- Writing and summaries, streamed: each request carries its caller's token, which stops it ----

  const summarise = (conversationId: Id, token: number, onPiece: PieceHandler): Promise<string> =>
    backend.aiSummarise({ conversationId, token, onPiece });

  const draftReply = (conversationId: Id, instruction: string | null, token: number, onPiece: PieceHandler) =>
    backend.aiDraftReply({ conversationId, instruction, token, onPiece });

  const draftNew = (
    accountId: Id,
    to: Person[],
    subject: string,
    notes: string,
    token: number,
    onPiece: PieceHandler,
  ): Promise<DraftedEmail> => backend.aiDraftNew({ accountId, to, subject, notes, token, onPiece });

  /** Stops a request; a failure to stop is nothing the user can act on. */
  function cancel(token: number): void {
    void backend.aiCancel({ token }).catch(() => {});
  }

  /** Loads the writing model ahead of use, so the first request doesn't wait for it. */
  function warm(): void {
    void backend.aiWarm().catch(() => {});
  }

  return {
    status, error, statusError, writingReady, searchReady, start, refresh, setFeature, setGpu, setGpuCard,
    removeDownloads, summarise, draftReply, draftNew, cancel, warm,
  };
});
