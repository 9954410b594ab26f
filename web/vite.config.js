import { defineConfig } from "vite";
import vue from "@vitejs/plugin-vue";

// The update host is one build setting shared with the native side (CMake passes it).
const updateBaseUrl = process.env.VITE_UPDATE_BASE_URL || "https://updates.quorlemint.com";

export default defineConfig({
  plugins: [vue()],
  define: {
    __UPDATE_BASE_URL__: JSON.stringify(updateBaseUrl),
    // The page uses the Composition API only; leaving the rest out keeps the script small.
    __VUE_OPTIONS_API__: "false",
    __VUE_PROD_DEVTOOLS__: "false",
    __VUE_PROD_HYDRATION_MISMATCH_DETAILS__: "false",
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // One entry without dynamic imports gives one script and one style sheet.
    modulePreload: { polyfill: false },
    // Fonts stay files of their own rather than data URLs inside the style sheet.
    assetsInlineLimit: 0,
    rollupOptions: {
      output: { inlineDynamicImports: true },
    },
  },
});
