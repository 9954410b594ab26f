import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { fileURLToPath } from "node:url";
import { launchBrowser } from "./support/harness.mjs";

const BRIDGE = fileURLToPath(new URL("../src/bridge.js", import.meta.url));
const ORIGIN = "http://127.0.0.1:9";
let browser;
let source;
before(async () => {
  browser = await launchBrowser();
  source = await readFile(BRIDGE, "utf8");
});
after(async () => {
  await browser?.close();
});

// A blank page with the agent's message handler; each test scripts its replies with window.reply(message).
async function openBridge() {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.route(`${ORIGIN}/**`, (route) => {
    const path = new URL(route.request().url()).pathname;
    if (path === "/bridge.js") return route.fulfill({ body: source, contentType: "text/javascript" });
    return route.fulfill({
      contentType: "text/html",
      body: '<!doctype html><script type="module">import * as b from "/bridge.js"; window.__bridge = b;</script>',
    });
  });
  await page.addInitScript(() => {
    window.sent = [];
    window.alerts = [];
    window.alert = (text) => window.alerts.push(text);
    window.reply = () => JSON.stringify({ ok: true, value: null });
    window.webkit = {
      messageHandlers: {
        quorlemint: {
          postMessage(message) {
            window.sent.push(JSON.parse(JSON.stringify(message)));
            return window.reply(message);
          },
        },
      },
    };
    window.__before = Object.getOwnPropertyNames(window);
  });
  await page.goto(`${ORIGIN}/`);
  await page.waitForFunction(() => window.__bridge);
  return { page, close: () => context.close() };
}

// Runs invoke in the page and reports how it settled and with what kind of value.
const settleInvoke = (page, reply, args) =>
  page.evaluate(
    async ([replyCode, a]) => {
      window.reply = new Function("message", replyCode);
      try {
        const value = await window.__bridge.invoke("get_config", a);
        return { resolved: value };
      } catch (error) {
        return { rejected: error, type: typeof error };
      }
    },
    [reply, args],
  );

test("invoke resolves with the value and rejects with plain strings only", async (t) => {
  const cases = [
    { name: "an answer", reply: `return Promise.resolve('{"ok":true,"value":{"a":[1,"x"]}}')`, expected: { resolved: { a: [1, "x"] } } },
    { name: "an answer without a value", reply: `return Promise.resolve('{"ok":true}')`, expected: { resolved: null } },
    {
      name: "an error text",
      reply: `return Promise.resolve('{"ok":false,"error":"invalid args \`configPath\` for command \`get_config\`"}')`,
      expected: { rejected: "invalid args `configPath` for command `get_config`", type: "string" },
    },
    { name: "postMessage rejects with an Error", reply: `return Promise.reject(new Error("reply lost"))`, expected: { rejected: "reply lost", type: "string" } },
    { name: "postMessage throws", reply: `throw new TypeError("handler gone")`, expected: { rejected: "handler gone", type: "string" } },
    { name: "postMessage rejects with a string", reply: `return Promise.reject("refused")`, expected: { rejected: "refused", type: "string" } },
  ];
  const b = await openBridge();
  try {
    for (const c of cases) {
      await t.test(c.name, async () => {
        assert.deepEqual(await settleInvoke(b.page, c.reply, {}), c.expected);
      });
    }
    await t.test("an answer that is no JSON", async () => {
      const outcome = await settleInvoke(b.page, `return Promise.resolve("<html>")`, {});
      assert.equal(outcome.type, "string");
      assert.match(outcome.rejected, /^Unreadable answer from the agent/);
    });
  } finally {
    await b.close();
  }
});

test("invoke sends its name and plain JSON arguments", async () => {
  const b = await openBridge();
  try {
    await settleInvoke(b.page, `return '{"ok":true,"value":1}'`, { configPath: "/c.json", skip: undefined, nested: { x: 1 } });
    assert.deepEqual(await b.page.evaluate(() => window.sent), [
      { kind: "invoke", cmd: "get_config", args: { configPath: "/c.json", nested: { x: 1 } } },
    ]);
  } finally {
    await b.close();
  }
});

test("listen registers with the agent, then its handler gets the events of its name", async () => {
  const b = await openBridge();
  try {
    const got = await b.page.evaluate(async () => {
      const seen = [];
      const fire = (event, payload) =>
        window.dispatchEvent(new CustomEvent("quorlemint:event", { detail: { event, payload } }));
      fire("check-for-updates", 0); // before listening: nobody hears it
      await window.__bridge.listen("check-for-updates", () => {
        throw new Error("a failing handler stops nobody");
      });
      const unlisten = await window.__bridge.listen("check-for-updates", (e) => seen.push(e));
      fire("check-for-updates", null);
      fire("other-event", 1);
      fire("check-for-updates", { n: 2 });
      unlisten();
      fire("check-for-updates", 3);
      return { seen, sent: window.sent, added: Object.getOwnPropertyNames(window).filter((k) => !window.__before.includes(k)) };
    });
    assert.deepEqual(got.seen, [
      { event: "check-for-updates", payload: null },
      { event: "check-for-updates", payload: { n: 2 } },
    ]);
    assert.deepEqual(got.sent[0], { kind: "plugin", plugin: "event", cmd: "listen", args: { event: "check-for-updates" } });
    assert.deepEqual(got.added.sort(), ["__before", "__bridge"], "bridge.js adds no global of its own");
  } finally {
    await b.close();
  }
});

test("showNotification asks once with the default sound and falls back to an alert only when it cannot ask", async (t) => {
  const cases = [
    { name: "asked", reply: `return Promise.resolve('{"ok":true,"value":null}')`, alerts: [] },
    { name: "refused later: console only", reply: `return Promise.resolve('{"ok":false,"error":"not allowed"}')`, alerts: [] },
    { name: "cannot ask", reply: `throw new Error("no handler")`, alerts: ["Order ready: Table 4\nTwo burgers"] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const b = await openBridge();
      try {
        const got = await b.page.evaluate(async (replyCode) => {
          window.reply = new Function("message", replyCode);
          const result = window.__bridge.showNotification({ title: "Order ready", body: "Table 4\nTwo burgers" });
          await new Promise((r) => setTimeout(r, 0));
          return { result: result === undefined, sent: window.sent, alerts: window.alerts };
        }, c.reply);
        assert.equal(got.result, true, "returns at once, with nothing");
        assert.deepEqual(got.sent, [
          {
            kind: "plugin",
            plugin: "notification",
            cmd: "notify",
            args: { title: "Order ready", body: "Table 4\nTwo burgers", sound: "default" },
          },
        ]);
        assert.deepEqual(got.alerts, c.alerts);
      } finally {
        await b.close();
      }
    });
  }
});
