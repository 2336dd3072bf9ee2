// The page's entry: loads the style and the interface font, keeps the web view's own menu to text
// fields, sends the start's requests and mounts the interface.
import { createPinia } from "pinia";
import { createApp } from "vue";
import App from "./App.vue";
import { keepNativeMenuToTextFields } from "./app/shortcuts";
import { useMailStore } from "./app/stores/mail";
import "./page/style.css";

keepNativeMenuToTextFields();
// The font is asked for now rather than by the first layout, which would otherwise lay the whole
// window out in a stand-in font and then again, at a high cost, once the font came in.
void document.fonts.load('1em "Inter Variable"').catch(() => {});
const pinia = createPinia();
const app = createApp(App).use(pinia);
// The start's requests go out before the interface is built: the back end answers them while the
// page mounts its components, instead of after.
void useMailStore(pinia).start();
app.mount("#app");
