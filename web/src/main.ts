// The page's entry: loads the style, keeps the web view's own menu to text fields, and mounts the interface.
import { createPinia } from "pinia";
import { createApp } from "vue";
import App from "./App.vue";
import { keepNativeMenuToTextFields } from "./app/shortcuts";
import "./page/style.css";

keepNativeMenuToTextFields();
createApp(App).use(createPinia()).mount("#app");
