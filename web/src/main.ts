// The page's entry: loads the style and mounts the interface into the page's one element.
import { createPinia } from "pinia";
import { createApp } from "vue";
import App from "./App.vue";
import "./page/style.css";

createApp(App).use(createPinia()).mount("#app");
