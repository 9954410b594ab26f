// The built page's weight and how fast Chromium draws it: node bench/first-render.mjs [runs]
import { readdir, readFile } from "node:fs/promises";
import { join } from "node:path";
import { gzipSync, brotliCompressSync, constants } from "node:zlib";
import { serveDist, launchBrowser, distDir, DEFAULT_ANSWERS } from "../test/support/harness.mjs";

const runs = Number(process.argv[2] ?? 15);

function brotli(bytes) {
  // The agent stores its assets like this (quality 11, 22-bit window).
  return brotliCompressSync(bytes, {
    params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_LGWIN]: 22 },
  }).length;
}

const assets = join(distDir, "assets");
for (const name of (await readdir(assets)).filter((n) => /\.(js|css)$/.test(n))) {
  const bytes = await readFile(join(assets, name));
  console.log(`${name}: ${bytes.length} B raw, ${gzipSync(bytes, { level: 9 }).length} B gzip, ${brotli(bytes)} B brotli`);
}

const server = await serveDist();
const browser = await launchBrowser();
const samples = { firstRender: [] };
for (let i = 0; i < runs; i++) {
  const context = await browser.newContext({ viewport: { width: 1200, height: 900 } });
  const page = await context.newPage();
  await page.addInitScript((answers) => {
    window.webkit = {
      messageHandlers: {
        quorlemint: {
          postMessage(message) {
            const name = message.kind === "plugin" ? `${message.plugin}:${message.cmd}` : message.cmd;
            const answer = answers[name] ?? { value: null };
            return Promise.resolve(JSON.stringify("error" in answer ? { ok: false, error: answer.error } : { ok: true, value: answer.value }));
          },
        },
      },
    };
    // The first render is when the component's markup lands in #app.
    new MutationObserver((_, observer) => {
      const app = document.getElementById("app");
      if (app && app.firstElementChild) {
        window.__firstRender = performance.now();
        observer.disconnect();
      }
    }).observe(document, { childList: true, subtree: true });
  }, DEFAULT_ANSWERS);
  await page.goto(`${server.url}/`, { waitUntil: "load" });
  const timing = await page.evaluate(async () => {
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 50)));
    return { firstRender: window.__firstRender };
  });
  samples.firstRender.push(timing.firstRender);
  await context.close();
}
await browser.close();
await server.close();

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};
console.log(
  `navigation to first render (component in #app): median ${median(samples.firstRender).toFixed(1)} ms, ` +
    `min ${Math.min(...samples.firstRender).toFixed(1)} ms over ${runs} runs`,
);
