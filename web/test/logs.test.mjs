import { test } from "node:test";
import assert from "node:assert/strict";
import { pageSuite, savedConfig } from "./support/harness.mjs";

const suite = pageSuite();

const line = (n) => `[2025-03-14T10:00:0${n % 10}.123+00:00] Poll ${n} done`;

test("the log card appears at the first start and refreshes at once, then every 2 s", async () => {
  const p = await suite.open({ answers: { get_config: savedConfig() } });
  try {
    await p.tick(5000);
    assert.equal(await p.exists("#system-logs"), false);
    assert.equal((await p.calls("get_latest_logs")).length, 0, "nothing fetched before the first start");
    const t0 = await p.page.evaluate(() => Date.now());
    await p.click("#start-service");
    assert.equal(await p.exists("#system-logs"), true);
    await p.tick(5000);
    await p.click("#stop-service");
    await p.tick(4000);
    await p.click("#start-service");
    await p.tick(4500);
    const at = (await p.calls("get_latest_logs")).map((c) => c.at - t0);
    // start at 0, stop at 5000 (the refresh goes on), start again at 9000 (re-armed)
    assert.deepEqual(at, [0, 2000, 4000, 6000, 8000, 9000, 11000, 13000]);
    assert.deepEqual((await p.calls("get_latest_logs"))[0].args, {});
  } finally {
    await p.close();
  }
});

test("log rows are text, one per line, and the box follows the newest line", async (t) => {
  const cases = [
    {
      name: "markup and line breaks are shown literally",
      lines: ["[t] <b>bold</b>", "[t] a&b <img src=x onerror=window.__pwned=1>", "[t] first\nsecond"],
      rows: ["[t] <b>bold</b>", "[t] a&b <img src=x onerror=window.__pwned=1>", "[t] first second"],
    },
    { name: "an empty list empties the box", lines: [], rows: [] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const p = await suite.open({
        answers: { get_config: savedConfig(), get_latest_logs: { queue: [{ value: ["[t] before"] }, { value: c.lines }] } },
      });
      try {
        await p.click("#start-service");
        await p.tick(2000);
        const rows = await p.page.$$eval("#log-box > div", (divs) =>
          divs.map((d) => ({ text: d.innerText, cls: d.className, children: d.children.length })),
        );
        assert.deepEqual(rows.map((r) => r.text), c.rows);
        assert.ok(rows.every((r) => r.cls === "mb-1" && r.children === 0));
        assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
      } finally {
        await p.close();
      }
    });
  }
});

test("a refused or odd answer keeps the rows", async (t) => {
  for (const answer of [{ error: "Command get_latest_logs not found" }, { value: { lines: [] } }, { value: null }]) {
    await t.test(JSON.stringify(answer), async () => {
      const p = await suite.open({
        answers: { get_config: savedConfig(), get_latest_logs: { queue: [{ value: [line(1), line(2)] }, answer] } },
      });
      try {
        await p.click("#start-service");
        await p.tick(2000);
        assert.deepEqual(await p.page.$$eval("#log-box > div", (d) => d.map((x) => x.textContent)), [line(1), line(2)]);
      } finally {
        await p.close();
      }
    });
  }
});

const atEnd = () => {
  const box = document.querySelector(".bg-slate-900");
  return Math.abs(box.scrollTop + box.clientHeight - box.scrollHeight) <= 1 && box.scrollHeight > box.clientHeight;
};

test("every refresh scrolls to the end, in the card and full screen", async () => {
  const many = Array.from({ length: 200 }, (_, i) => line(i));
  const p = await suite.open({ answers: { get_config: savedConfig(), get_latest_logs: { value: many } } });
  try {
    await p.click("#start-service");
    assert.equal(await p.page.evaluate(atEnd), true);
    await p.page.evaluate(() => {
      document.querySelector(".bg-slate-900").scrollTop = 0;
    });
    await p.tick(2000);
    assert.equal(await p.page.evaluate(atEnd), true, "brought back to the end");

    await p.click("#logs-full-screen");
    const box = await p.page.$eval("#log-box", (el) => {
      const r = el.getBoundingClientRect();
      return { cls: el.className, x: r.x, y: r.y, w: r.width, h: r.height };
    });
    for (const cls of ["fixed", "inset-0", "z-50", "max-h-none", "text-base", "p-8"]) assert.ok(box.cls.split(" ").includes(cls), cls);
    assert.deepEqual([box.x, box.y, box.w, box.h], [0, 0, 1200, 900]);
    assert.equal(await p.page.getAttribute("#logs-exit-full-screen", "title"), "Exit Full Screen Logs");
    assert.equal(await p.text("#logs-exit-full-screen"), "✖");
    await p.page.evaluate(() => {
      document.querySelector(".bg-slate-900").scrollTop = 0;
    });
    await p.tick(2000);
    assert.equal(await p.page.evaluate(atEnd), true, "full screen follows too");
    // The exit button lies above the box.
    const top = await p.page.evaluate(() => {
      const b = document.querySelector("#logs-exit-full-screen").getBoundingClientRect();
      return document.elementFromPoint(b.x + b.width / 2, b.y + b.height / 2)?.id;
    });
    assert.equal(top, "logs-exit-full-screen");
    await p.click("#logs-exit-full-screen");
    assert.equal(await p.exists("#logs-exit-full-screen"), false);
    assert.ok(!(await p.page.getAttribute("#log-box", "class")).includes("fixed"));
  } finally {
    await p.close();
  }
});

// Marks every row with its position, then lets one refresh run and records what it did to the DOM.
async function refreshAcross(before, after) {
  const p = await suite.open({
    answers: { get_config: savedConfig(), get_latest_logs: { queue: [{ value: before }, { value: after }] } },
  });
  try {
    await p.click("#start-service");
    await p.page.evaluate(() => {
      document.querySelectorAll("#log-box > div").forEach((row, i) => {
        row.__mark = i;
      });
      window.__mutations = [];
      new MutationObserver((records) => window.__mutations.push(...records.map((r) => r.type))).observe(
        document.getElementById("app"),
        { childList: true, subtree: true, characterData: true, attributes: true },
      );
    });
    await p.tick(2000);
    return await p.page.evaluate(() => ({
      rows: [...document.querySelectorAll("#log-box > div")].map((row) => ({ text: row.textContent, mark: row.__mark })),
      mutations: window.__mutations,
    }));
  } finally {
    await p.close();
  }
}

test("a refresh keeps the rows of the lines it still shows", async (t) => {
  const full = Array.from({ length: 201 }, (_, i) => `[2025-03-14T10:00:00.000+00:00] Poll ${i} done`);
  const cases = [
    {
      name: "the full log moved by one line: one row goes, one comes",
      before: full.slice(0, 200),
      after: full.slice(1, 201),
      marks: [...Array.from({ length: 199 }, (_, i) => i + 1), undefined],
    },
    {
      name: "repeated lines are told apart by their place",
      before: ["[t] same", "[t] same", "[t] other", "[t] same"],
      after: ["[t] same", "[t] other", "[t] same", "[t] same"],
      marks: [1, 2, 3, undefined],
    },
    {
      name: "lines appended to a log that is not full yet",
      before: ["[t] a", "[t] a"],
      after: ["[t] a", "[t] a", "[t] a"],
      marks: [0, 1, undefined],
    },
    {
      name: "a log with nothing in common gets new rows",
      before: ["[t] a", "[t] b"],
      after: ["[t] c"],
      marks: [undefined],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { rows } = await refreshAcross(c.before, c.after);
      assert.deepEqual(rows.map((r) => r.text), c.after);
      assert.deepEqual(rows.map((r) => r.mark), c.marks);
    });
  }
});

test("a shifted refresh touches two rows, an unchanged one nothing", async () => {
  const lines = Array.from({ length: 201 }, (_, i) => `[2025-03-14T10:00:00.000+00:00] Poll ${i} done`);
  const shifted = await refreshAcross(lines.slice(0, 200), lines.slice(1, 201));
  assert.deepEqual(shifted.mutations, ["childList", "childList"], "one row removed, one added");
  const unchanged = await refreshAcross(lines.slice(0, 200), lines.slice(0, 200));
  assert.deepEqual(unchanged.mutations, []);
});
