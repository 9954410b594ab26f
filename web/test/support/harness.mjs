// Drives the built page in Debian's Chromium with a stubbed agent behind the message bridge.
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { existsSync } from "node:fs";
import { extname, join, normalize, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { before, after } from "node:test";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
export const distDir = join(here, "..", "..", "dist");
export const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".woff2": "font/woff2",
};

// Serves the built page on 127.0.0.1, as the agent's asset table does: unknown paths get the document.
export async function serveDist() {
  if (!existsSync(join(distDir, "index.html"))) {
    throw new Error(`No built page in ${distDir}: run "npm run build" first`);
  }
  const server = createServer(async (req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname)).replace(/^(\.\.[/\\])+/, "");
    let file = join(distDir, path);
    if (!file.startsWith(distDir) || path === "/" || !existsSync(file)) file = join(distDir, "index.html");
    try {
      const body = await readFile(file);
      res.writeHead(200, { "content-type": TYPES[extname(file)] || "application/octet-stream" });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { url: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

export async function launchBrowser() {
  // Playwright gives every launch a fresh, temporary user-data-dir of its own.
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

export const CONFIG_PATH = "/home/cook/.config/quorlemint-printer/config.json";

export const DEFAULT_ANSWERS = {
  "event:listen": { value: null },
  "notification:notify": { value: null },
  get_config_path_command: { value: CONFIG_PATH },
  get_config: {
    value: {
      domainUrl: "",
      key: "",
      printerName: "POS80",
      printerMappings: {},
      openDrawerAfterPrint: false,
      drawerPin: false,
    },
  },
  get_environment_domain_url: {
    error:
      "DOMAIN_URL environment variable is required. Please create a .env file in the src-tauri directory with DOMAIN_URL=your_domain_url",
  },
  check_for_updates: {
    value: { success: true, has_update: false, current_version: "2.0.33", latest_version: "2.0.33" },
  },
  is_autostart_enabled: { value: { success: true, enabled: false } },
  save_config: { value: { success: true } },
  set_polling_status: { value: null },
  update_tray_status: { value: null },
  get_latest_logs: { value: [] },
  poll_print_jobs: { value: { status: 204, message: "No jobs pending", timestamp: "2025-03-14T10:00:03+00:00" } },
  fetch_printers: { value: { success: true, printers: [], localPrinters: [], mappedPrinters: [] } },
  minimize_to_tray: { value: { success: true, message: "Application hidden to tray" } },
};

// Runs in the page before its script: the agent's side of the bridge, scripted by the test.
// An answer is {value}, {error} (a rejection text), {defer: true} (held until released)
// or {queue: [answers...]} (used in turn, the last one kept).
function installStubAgent(config) {
  const stub = {
    calls: [],
    answers: config.answers,
    deferred: [],
    confirms: [],
    confirmAnswer: true,
    alerts: [],
    console: [],
  };
  window.__stub = stub;
  const pick = (name) => {
    let answer = stub.answers[name];
    if (answer && Array.isArray(answer.queue)) answer = answer.queue.length > 1 ? answer.queue.shift() : answer.queue[0];
    return answer ?? { error: `Command ${name} not found` };
  };
  const envelope = (answer) =>
    "error" in answer ? JSON.stringify({ ok: false, error: answer.error }) : JSON.stringify({ ok: true, value: answer.value ?? null });
  stub.settle = (entry, answer) => entry.resolve(envelope(answer));
  window.webkit = {
    messageHandlers: {
      quorlemint: {
        postMessage(message) {
          const name = message.kind === "plugin" ? `${message.plugin}:${message.cmd}` : message.cmd;
          stub.calls.push({ name, args: JSON.parse(JSON.stringify(message.args ?? null)), at: Date.now(), message });
          const answer = pick(name);
          if (answer.defer) {
            return new Promise((resolve) => stub.deferred.push({ name, resolve }));
          }
          return Promise.resolve(envelope(answer));
        },
      },
    },
  };
  window.confirm = (text) => {
    stub.confirms.push(text);
    return stub.confirmAnswer;
  };
  window.alert = (text) => stub.alerts.push(text);
  for (const level of ["log", "error", "warn", "info"]) {
    const original = console[level].bind(console);
    console[level] = (...args) => {
      stub.console.push(args.map((a) => (typeof a === "string" ? a : JSON.stringify(a))).join(" "));
      original(...args);
    };
  }
  if (config.platform !== undefined) {
    Object.defineProperty(Navigator.prototype, "platform", { get: () => config.platform });
  }
  if (config.userAgent !== undefined) {
    Object.defineProperty(Navigator.prototype, "userAgent", { get: () => config.userAgent });
  }
}

export const START_TIME = new Date("2025-03-14T10:00:00Z");

export class PageDriver {
  constructor(context, page) {
    this.context = context;
    this.page = page;
  }

  static async open(browser, baseUrl, options = {}) {
    const context = await browser.newContext({
      locale: options.locale ?? "en-US",
      timezoneId: options.timezoneId ?? "UTC",
      viewport: options.viewport ?? { width: 1200, height: 900 },
    });
    const page = await context.newPage();
    const answers = { ...DEFAULT_ANSWERS, ...(options.answers ?? {}) };
    await page.addInitScript(installStubAgent, { answers, platform: options.platform, userAgent: options.userAgent });
    // The clock stands still: only the test moves it, so timers fire at exact times.
    const time = options.time ?? START_TIME;
    await page.clock.install({ time: new Date(time.getTime() - 60000) });
    await page.clock.pauseAt(time);
    const driver = new PageDriver(context, page);
    await page.goto(`${baseUrl}/`);
    await page.waitForSelector("h1");
    await driver.settle();
    return driver;
  }

  async close() {
    await this.context.close();
  }

  // Lets every answered call run to its end; the page's timers stay where they are.
  async settle() {
    await this.page.clock.runFor(0);
    await this.page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
  }

  async tick(ms) {
    await this.page.clock.runFor(ms);
    await this.settle();
  }

  async answer(name, answer) {
    await this.page.evaluate(([n, a]) => {
      window.__stub.answers[n] = a;
    }, [name, answer]);
  }

  // Answers the oldest held call of that name.
  async release(name, answer) {
    await this.page.evaluate(([n, a]) => {
      const at = window.__stub.deferred.findIndex((entry) => entry.name === n);
      if (at === -1) throw new Error(`no held call of ${n}`);
      const [entry] = window.__stub.deferred.splice(at, 1);
      window.__stub.settle(entry, a);
    }, [name, answer]);
    await this.settle();
  }

  async held(name) {
    return this.page.evaluate((n) => window.__stub.deferred.filter((entry) => entry.name === n).length, name);
  }

  async calls(filter) {
    const all = await this.page.evaluate(() => window.__stub.calls.map(({ name, args, at }) => ({ name, args, at })));
    return filter ? all.filter((call) => (typeof filter === "string" ? call.name === filter : filter(call))) : all;
  }

  async names() {
    return (await this.calls()).map((call) => call.name);
  }

  async clearCalls() {
    await this.page.evaluate(() => {
      window.__stub.calls.length = 0;
    });
  }

  async stub(key) {
    return this.page.evaluate((k) => window.__stub[k], key);
  }

  async setConfirm(answer) {
    await this.page.evaluate((a) => {
      window.__stub.confirmAnswer = a;
    }, answer);
  }

  async emit(event, payload = null) {
    await this.page.evaluate(
      ([e, p]) => window.dispatchEvent(new CustomEvent("quorlemint:event", { detail: { event: e, payload: p } })),
      [event, payload],
    );
    await this.settle();
  }

  // The element's text nodes, each trimmed, joined by one blank: what a reader sees, word by word.
  async text(selector) {
    const handle = await this.page.$(selector);
    if (!handle) return null;
    return handle.evaluate((el) => {
      const parts = [];
      const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      while (walker.nextNode()) {
        const text = walker.currentNode.data.replace(/\s+/g, " ").trim();
        if (text) parts.push(text);
      }
      return parts.join(" ");
    });
  }

  // The domain URL as shown: in its field, or in the running summary when the form is away.
  async shownUrl() {
    if (await this.exists("#domainUrl")) return this.page.inputValue("#domainUrl");
    return (await this.text("#summary-url")).replace(/^URL: /, "");
  }

  async rawText(selector) {
    const handle = await this.page.$(selector);
    return handle ? handle.evaluate((el) => el.textContent) : null;
  }

  async exists(selector) {
    return (await this.page.$(selector)) !== null;
  }

  async click(selector) {
    await this.page.click(selector);
    await this.settle();
  }

  async fill(selector, value) {
    await this.page.fill(selector, value);
    await this.settle();
  }

  async type(selector, value) {
    await this.page.locator(selector).pressSequentially(value);
    await this.settle();
  }

  // Polls in real time (for answers from real servers), never on the page's fake clock.
  async until(fn, arg, { timeout = 10000 } = {}) {
    const end = Date.now() + timeout;
    for (;;) {
      const value = await this.page.evaluate(fn, arg);
      if (value) return value;
      if (Date.now() > end) throw new Error(`timed out waiting for ${fn}`);
      await new Promise((r) => setTimeout(r, 20));
    }
  }
}

// One browser and one page server for a test file.
export function pageSuite() {
  const suite = { browser: null, server: null };
  before(async () => {
    suite.server = await serveDist();
    suite.browser = await launchBrowser();
  });
  after(async () => {
    await suite.browser?.close();
    await suite.server?.close();
  });
  suite.open = (options) => PageDriver.open(suite.browser, suite.server.url, options);
  return suite;
}

// The Printer Setup strip as read: its icon, then the text; a failure text has the error icon.
export function configLine(message) {
  return `${message.startsWith("❌") ? "error" : "check_circle"} ${message}`;
}

export const SETTINGS = {
  url: "https://pos.example.test",
  key: "kitchen-key-0001",
};

export function savedConfig(overrides = {}) {
  return {
    value: {
      domainUrl: SETTINGS.url,
      key: SETTINGS.key,
      printerName: "POS80",
      printerMappings: {},
      openDrawerAfterPrint: false,
      drawerPin: false,
      ...overrides,
    },
  };
}

// An update check that finds 2.1.0, with its Windows installer.
export const UPDATE_DOWNLOAD = {
  filename: "QuorlemintPrinter_2.1.0_x64-setup.exe",
  size: "4.2 MB",
  sizeBytes: 4404019,
  url: "https://updates.quorlemint.com/quorlemint/QuorlemintPrinter_2.1.0_x64-setup.exe",
  platform: "windows",
  architecture: "x64",
  version: "2.1.0",
  app: "quorlemint",
};

export function updateAnswer(overrides = {}) {
  return {
    value: {
      success: true,
      has_update: true,
      current_version: "2.0.33",
      latest_version: "2.1.0",
      release_date: "2025-03-14",
      download_info: UPDATE_DOWNLOAD,
      update_info: {},
      ...overrides,
    },
  };
}
