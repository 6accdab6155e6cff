// Placeholder until the browser client lands.
"use strict";
document.documentElement.dataset.ready = "1";
