// Mounts the kit gallery that the browser tests drive, or with "#mail-body" the message body view.
import { createPinia } from "pinia";
import { createApp } from "vue";
import "../../src/page/style.css";
import Gallery from "./Gallery.vue";
import MailBodyHarness from "./MailBodyHarness.vue";

if (location.hash === "#mail-body") createApp(MailBodyHarness).use(createPinia()).mount("#app");
else createApp(Gallery).mount("#app");
