// Mounts the kit gallery that the browser tests drive.
import { createApp } from "vue";
import "../../src/page/style.css";
import Gallery from "./Gallery.vue";

createApp(Gallery).mount("#app");
