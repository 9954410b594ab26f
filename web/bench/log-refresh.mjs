// What the page spends on its log refresh and poll answers once the log is full, in Chromium:
// node bench/log-refresh.mjs [refreshes]
// Each refresh gets the 200 newest lines of a log that grew by two lines since the last one (a poll
// writes two), or the same 200 lines; a 204 poll answer comes every 3 s as in the agent.
import { serveDist, launchBrowser, PageDriver, savedConfig } from "../test/support/harness.mjs";

const refreshes = Number(process.argv[2] ?? 150);

const server = await serveDist();
const browser = await launchBrowser();
const results = [];
for (const [name, step] of [
  ["log moved by two lines", 2],
  ["log unchanged", 0],
]) {
  const p = await PageDriver.open(browser, server.url, { answers: { get_config: savedConfig() } });
  // Every fetch answers the window of a log that grows by `step` lines per fetch.
  await p.page.evaluate((step) => {
    let fetches = 0;
    Object.defineProperty(window.__stub.answers, "get_latest_logs", {
      get() {
        const end = 400 + step * fetches++;
        const value = [];
        for (let n = end - 200; n < end; n++) value.push(`[2025-03-14T10:00:00.000+00:00] Poll response status: 204, body length: ${n}`);
        return { value };
      },
    });
  }, step);
  await p.click("#start-service");
  await p.tick(10000); // past the start and the first polls
  const cdp = await p.context.newCDPSession(p.page);
  await cdp.send("Performance.enable");
  const metrics = async () =>
    Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));
  const before = await metrics();
  for (let i = 0; i < refreshes; i++) await p.tick(2000);
  const after = await metrics();
  const per = (key) => ((after[key] - before[key]) * 1000) / refreshes;
  results.push({
    name,
    rows: await p.page.$$eval("#log-box > div", (rows) => rows.length),
    task: per("TaskDuration"),
    script: per("ScriptDuration"),
    layout: per("LayoutDuration"),
    style: per("RecalcStyleDuration"),
    nodes: after.Nodes,
  });
  await p.close();
}
await browser.close();
await server.close();
for (const r of results) {
  console.log(
    `${r.name}: per 2 s refresh (and 2/3 of a poll answer) ${r.task.toFixed(3)} ms busy: ` +
      `script ${r.script.toFixed(3)} ms, style ${r.style.toFixed(3)} ms, layout ${r.layout.toFixed(3)} ms; ` +
      `${r.rows} rows, ${r.nodes} DOM nodes`,
  );
}
