// The page's entry: loads the style and the interface font, keeps the web view's own menu to text
// fields, and mounts the interface.
import { createPinia } from "pinia";
import { createApp } from "vue";
import App from "./App.vue";
import { keepNativeMenuToTextFields } from "./app/shortcuts";
import "./page/style.css";

keepNativeMenuToTextFields();
// The font is asked for now rather than by the first layout, which would otherwise lay the whole
// window out in a stand-in font and then again, at a high cost, once the font came in.
void document.fonts.load('1em "Inter Variable"').catch(() => {});
createApp(App).use(createPinia()).mount("#app");
