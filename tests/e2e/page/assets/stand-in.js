// The stand-in page shown until the real page is built into the executable: a title bar that
// drags the window, the app's version and a log of the events the back end raises.
const native = window.envelarkNative;
const app = document.getElementById("app");
app.innerHTML = `
  <header data-drag-region>
    <span data-drag-region>Envelark</span>
    <button id="minimise" title="Minimise">–</button>
    <button id="maximise" title="Maximise">□</button>
    <button id="close" title="Close">×</button>
  </header>
  <main>
    <p id="status">Not inside the desktop shell.</p>
    <ul id="events"></ul>
  </main>`;
if (native) {
  native.appVersion().then((version) => {
    document.getElementById("status").textContent = `Envelark ${version} is running.`;
  });
  for (const name of ["mail-changed", "sync-status", "mail-notice", "compose-requested", "open-conversation"]) {
    native.listen(name, (event) => {
      const item = document.createElement("li");
      item.textContent = `${event.event} ${JSON.stringify(event.payload)}`;
      document.getElementById("events").append(item);
    });
  }
  document.getElementById("minimise").onclick = () => native.window.minimize();
  document.getElementById("maximise").onclick = () => native.window.toggleMaximize();
  document.getElementById("close").onclick = () => native.window.close();
  document.querySelector("header").addEventListener("mousedown", (event) => {
    if (event.button !== 0 || event.target.closest("button")) return;
    event.preventDefault();
    if (event.detail === 2) native.window.toggleMaximize();
    else native.window.startDragging();
  });
}
