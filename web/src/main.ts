// The page's entry: loads the style, keeps the web view's own menu to text fields, sends the
// start's requests and mounts the interface. The page's head has the interface font loaded.
import { createPinia } from "pinia";
import { createApp } from "vue";
import App from "./App.vue";
import { keepNativeMenuToTextFields } from "./app/shortcuts";
import { useMailStore } from "./app/stores/mail";
import "./page/style.css";

keepNativeMenuToTextFields();
const pinia = createPinia();
const app = createApp(App).use(pinia);
// The start's requests go out before the interface is built: the back end answers them while the
// page mounts its components, instead of after.
void useMailStore(pinia).start();
app.mount("#app");
