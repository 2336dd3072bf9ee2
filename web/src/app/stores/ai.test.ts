// The local-AI status store: refetching, the gathered events, one subscription, and the error sentence.
import { createPinia, setActivePinia } from "pinia";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { backend } from "../../bridge";
import type { AiStatus } from "../../bridge/types";
import { useAiStore } from "./ai";

const feature = (ready: boolean) => ({ on: ready, ready, downloaded: 0, total: 1, downloading: false, error: null });
const status = (writing: boolean, search = false): AiStatus => ({
  search: feature(search),
  writing: feature(writing),
  gpu: false,
  gpuFound: null,
  gpus: [],
  gpuCard: null,
  indexed: 0,
  messages: 0,
  memoryGb: 8,
});

describe("local-AI status store", () => {
  let changeHandler: (() => void) | undefined;

  beforeEach(() => {
    setActivePinia(createPinia());
    vi.useFakeTimers();
    vi.spyOn(backend, "aiStatus").mockResolvedValue(status(true));
    vi.spyOn(backend, "onAiChange").mockImplementation(async (handler) => {
      changeHandler = handler as () => void;
      return () => {};
    });
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it("is not ready before the first answer, nor after a failed one", async () => {
    const ai = useAiStore();
    expect([ai.writingReady, ai.searchReady]).toEqual([false, false]);
    vi.mocked(backend.aiStatus).mockRejectedValueOnce("Couldn't read your mail. Try restarting Envelark.");
    await ai.refresh();
    expect(ai.status).toBeNull();
    await ai.refresh();
    expect([ai.writingReady, ai.searchReady]).toEqual([true, false]);
    vi.mocked(backend.aiStatus).mockRejectedValueOnce("no");
    await ai.refresh();
    expect(ai.writingReady).toBe(true);
  });

  it("fetches on every start but subscribes once", async () => {
    const ai = useAiStore();
    await Promise.all([ai.start(), ai.start()]);
    await ai.start();
    expect(backend.aiStatus).toHaveBeenCalledTimes(3);
    expect(backend.onAiChange).toHaveBeenCalledTimes(1);
  });

  it("gathers a burst of events into one refetch 400 ms after the first", async () => {
    const ai = useAiStore();
    await ai.start();
    vi.mocked(backend.aiStatus).mockClear();
    for (let i = 0; i < 5; i++) {
      changeHandler!();
      await vi.advanceTimersByTimeAsync(50);
    }
    expect(backend.aiStatus).toHaveBeenCalledTimes(0);
    await vi.advanceTimersByTimeAsync(150);
    expect(backend.aiStatus).toHaveBeenCalledTimes(1);
    changeHandler!();
    await vi.advanceTimersByTimeAsync(400);
    expect(backend.aiStatus).toHaveBeenCalledTimes(2);
  });

  it("shows a failed switch's sentence, refetches anyway, and clears it on success", async () => {
    const ai = useAiStore();
    const setFeature = vi.spyOn(backend, "aiSetFeature").mockRejectedValueOnce("Something went wrong. Try again.");
    await ai.setFeature("writing", true);
    expect(ai.error).toBe("Something went wrong. Try again.");
    expect(backend.aiStatus).toHaveBeenCalledTimes(1);
    setFeature.mockResolvedValueOnce(null);
    await ai.setFeature("writing", true);
    expect(ai.error).toBe("");
  });

  it("reads the demo's refusal as the page shows it", async () => {
    const ai = useAiStore();
    await ai.setFeature("search", true);
    expect(ai.error).toBe("Error: Local AI needs the desktop app.");
  });

  it("passes other failures to the caller without refetching", async () => {
    const ai = useAiStore();
    vi.spyOn(backend, "aiSetGpu").mockRejectedValueOnce("Couldn't read your mail. Try restarting Envelark.");
    await expect(ai.setGpu(true)).rejects.toBe("Couldn't read your mail. Try restarting Envelark.");
    expect(backend.aiStatus).not.toHaveBeenCalled();
    expect(ai.error).toBe("");
    await ai.removeDownloads();
    expect(backend.aiStatus).toHaveBeenCalledTimes(1);
  });
});
