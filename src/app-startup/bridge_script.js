// The page's side of the bridge, run in the top frame before the page's own script: the object
// the page reaches the back end through. Messages go to the native side as JSON text and come
// back as {"ok": value, "sent": {channel: pieces}} or {"err": text}.
(() => {
  "use strict";
  if (window.envelarkNative) return;
  const post = (message) => window.webkit.messageHandlers.envelark.postMessage(message);
  const channels = new Map();
  const listeners = new Map();
  let nextChannel = 1;
  let nextListener = 1;

  class Channel {
    constructor(onMessage) {
      this.id = nextChannel++;
      this.onMessage = onMessage;
      this.delivered = 0;
      this.waiting = new Map();
      this.watchers = [];
      Object.freeze(this.id);
    }
    toJSON() { return { channel: this.id }; }
    take(seq, piece) {
      this.waiting.set(seq, piece);
      while (this.waiting.has(this.delivered)) {
        const next = this.waiting.get(this.delivered);
        this.waiting.delete(this.delivered);
        this.delivered += 1;
        try { this.onMessage(next); } catch (error) { console.error(error); }
      }
      this.watchers = this.watchers.filter((w) => !w());
    }
    // Resolves once `count` pieces have been handed to the callback.
    reached(count) {
      return new Promise((resolve) => {
        const check = () => (this.delivered >= count ? (resolve(), true) : false);
        if (!check()) this.watchers.push(check);
      });
    }
  }

  const channelsIn = (args) =>
    Object.values(args || {}).filter((value) => value instanceof Channel);

  async function settle(replyText, used) {
    const reply = JSON.parse(replyText);
    if ("err" in reply) {
      used.forEach((c) => channels.delete(c.id));
      throw reply.err;
    }
    const sent = reply.sent || {};
    await Promise.all(used.map((c) => c.reached(sent[c.id] || 0)));
    used.forEach((c) => channels.delete(c.id));
    return reply.ok;
  }

  async function invoke(command, args) {
    const used = channelsIn(args);
    let replyText;
    try {
      replyText = await post(JSON.stringify({ cmd: String(command), args: args || {} }));
    } catch (error) {
      used.forEach((c) => channels.delete(c.id));
      throw String(error && error.message ? error.message : error);
    }
    return settle(replyText, used);
  }

  async function invokeRaw(command, body, headers) {
    if (!(body instanceof ArrayBuffer)) throw "The body must be an ArrayBuffer.";
    let response;
    try {
      response = await fetch("ipc://local/" + encodeURIComponent(command), {
        method: "POST",
        body,
        headers: headers || {},
      });
    } catch (error) {
      throw String(error && error.message ? error.message : error);
    }
    return settle(await response.text(), []);
  }

  const native = {
    invoke,
    invokeRaw,
    channel(onMessage) {
      const channel = new Channel(onMessage);
      channels.set(channel.id, channel);
      return channel;
    },
    async listen(event, handler) {
      const id = nextListener++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, handler);
      return id;
    },
    async unlisten(event, id) {
      const map = listeners.get(event);
      if (map) map.delete(id);
    },
    window: Object.freeze({
      minimize: () => invoke("plugin:window|minimize"),
      toggleMaximize: () => invoke("plugin:window|toggle_maximize"),
      close: () => invoke("plugin:window|close"),
      isMaximized: () => invoke("plugin:window|is_maximized"),
      startDragging: () => invoke("plugin:window|start_dragging"),
    }),
    appVersion: () => invoke("plugin:app|version"),
  };
  // Called by the native side only.
  Object.defineProperty(native, "__emit", {
    value(event, payload) {
      const map = listeners.get(event);
      if (!map) return;
      for (const [id, handler] of [...map]) {
        try { handler({ event, id, payload }); } catch (error) { console.error(error); }
      }
    },
  });
  Object.defineProperty(native, "__piece", {
    value(id, seq, piece) {
      const channel = channels.get(id);
      if (channel) channel.take(seq, piece);
    },
  });
  Object.defineProperty(window, "envelarkNative", { value: Object.freeze(native) });
})();
