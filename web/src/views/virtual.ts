// The window of a long list that is drawn: items of known heights, and the ones that meet the visible span.

export interface Sized {
  height: number;
}

export interface Layout {
  /** Where each item begins, and after the last one the total height. */
  offsets: number[];
  total: number;
}

export function layoutOf(items: Sized[]): Layout {
  const offsets = new Array<number>(items.length + 1);
  let at = 0;
  for (let i = 0; i < items.length; i++) {
    offsets[i] = at;
    at += items[i].height;
  }
  offsets[items.length] = at;
  return { offsets, total: at };
}

/** The first item that ends below `y`. */
function firstEndingAfter(offsets: number[], count: number, y: number): number {
  let low = 0;
  let high = count;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (offsets[mid + 1] <= y) low = mid + 1;
    else high = mid;
  }
  return low;
}

export interface Span {
  start: number;
  end: number;
  /** Room above the first drawn item and below the last. */
  before: number;
  after: number;
}

/** Items [start, end) meet the span from `top` for `height` pixels, widened by `margin` on both sides. */
export function visibleSpan(layout: Layout, top: number, height: number, margin: number): Span {
  const count = layout.offsets.length - 1;
  const start = firstEndingAfter(layout.offsets, count, Math.max(0, top - margin));
  let end = start;
  const bottom = top + height + margin;
  while (end < count && layout.offsets[end] < bottom) end++;
  return { start, end, before: layout.offsets[start], after: layout.total - layout.offsets[end] };
}

/** The scroll position that brings an item fully into view, or null when it already is. */
export function scrollToShow(layout: Layout, index: number, top: number, height: number): number | null {
  const begin = layout.offsets[index];
  const finish = layout.offsets[index + 1];
  if (begin < top) return begin;
  if (finish > top + height) return finish - height;
  return null;
}
