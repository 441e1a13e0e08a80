// The page in headless Chromium against the real program on 127.0.0.1:47321.
import assert from "node:assert/strict";
import {spawnSync} from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {after, before, beforeEach, describe, test} from "node:test";
import {BASE, EXE, Program, SHOTS, editState, jobEntry, launchBrowser, makeThumb, makeVideo, sleep, until} from "./harness.mjs";

const LANGS = ["ja", "en", "ko", "ar", "th"];
const COL = {ja: 0, en: 1, ko: 2, ar: 3, th: 4};

let prog, browser, work, TEXTS;
// The matches the program starts with: an uploaded one whose video is on this PC (with its thumbnail),
// and for the limit on kept videos an older uploaded one and a newer one waiting, 600 MB each.
const OLD = "1765000000000000000", CLIP = "1765000100000000000", WAITING = "1765000200000000000";
const MB = 1024 * 1024;
const requests = [];
const cspErrors = [];

async function openPage(opts = {}) {
  const page = await browser.context.newPage();
  page.on("console", (m) => {
    if (m.type() === "error" && /Content Security Policy/i.test(m.text())) cspErrors.push(m.text());
  });
  if (opts.viewport) await page.setViewportSize(opts.viewport);
  if (opts.before) await opts.before(page);
  const answer = await page.goto(BASE + "/");
  return {page, answer};
}

// Text without its direction isolates.
const strip = (s) => s.replace(/[\u2066-\u2069]/g, "");
const text = (page, sel) => page.locator(sel).first().textContent();
const htmlAttrs = (page) => page.evaluate(() => [document.documentElement.lang, document.documentElement.dir]);

describe("page", {timeout: 600000}, () => {
  before(async () => {
    assert.ok(EXE && fs.existsSync(EXE), "PELORIN_EXE names the built program: " + EXE);
    work = fs.mkdtempSync(path.join(os.tmpdir(), "pelorin-web-work-"));
    fs.mkdirSync(SHOTS, {recursive: true});
    // The program records a looping test video (360p keeps it light).
    const video = makeVideo(work), thumb = makeThumb(work);
    prog = new Program({PL_TEST_VIDEO: video}, {lang: "en", resolution: 360}, (p) => {
      fs.mkdirSync(p.clipsDir, {recursive: true});
      const clip = (id) => path.join(p.clipsDir, id + ".mp4");
      fs.copyFileSync(video, clip(CLIP));
      for (const id of [OLD, WAITING]) {
        fs.closeSync(fs.openSync(clip(id), "w"));
        fs.truncateSync(clip(id), 600 * MB);  // sparse: no room taken
      }
      fs.writeFileSync(path.join(p.configDir, "jobs.json"), JSON.stringify([
        jobEntry(OLD, {clipPath: clip(OLD), driveId: "FILE_OLD"}),
        jobEntry(CLIP, {clipPath: clip(CLIP), driveId: "FILE_CLIP", thumb}),
        jobEntry(WAITING, {clipPath: clip(WAITING), status: "waiting", progress: 0}),
      ]));
    });
    await prog.ready();
    browser = await launchBrowser();
    browser.context.on("request", (r) => requests.push(r.url()));
    const raw = await (await fetch(BASE + "/")).text();
    const at = raw.indexOf("const STRINGS = ");
    TEXTS = JSON.parse(raw.slice(at + 16, raw.indexOf(";\n", at)));
  });

  // Each test starts in English, whatever the one before it left.
  beforeEach(async () => {
    if (prog && !prog.done) await prog.setConfig({lang: "en"});
  });

  after(async () => {
    if (browser) await browser.close();
    if (prog) await prog.stop();
    if (work) fs.rmSync(work, {recursive: true, force: true});
  });

  test("the page is sent with a policy that allows only itself, and runs under it", async () => {
    const {page, answer} = await openPage();
    const csp = answer.headers()["content-security-policy"] || "";
    assert.match(csp, /default-src 'none'/);
    assert.match(csp, /script-src 'nonce-[A-Za-z0-9+/=]{24}'/);
    assert.doesNotMatch(csp, /unsafe-inline|\*|https?:/);
    const nonce = csp.match(/'nonce-([^']+)'/)[1];
    const again = (await fetch(BASE + "/")).headers.get("content-security-policy");
    assert.notEqual(again.match(/'nonce-([^']+)'/)[1], nonce, "a fresh nonce for each answer");
    // The script ran: the version and the phase came from the state.
    await until(async () => (await text(page, "#ver")) !== "", 10000, "the version");
    assert.equal(await page.evaluate(() => document.title), "Pelorin – Recorder");
    await page.close();
  });

  test("the page renders in each language; Arabic right to left", async () => {
    for (const l of LANGS) {
      await prog.setConfig({lang: l});
      const {page} = await openPage();
      // Before any state: the language the server wrote into the page.
      assert.deepEqual(await htmlAttrs(page), [l, l === "ar" ? "rtl" : "ltr"], l);
      await until(async () => (await text(page, "#ver")) !== "", 10000, "a state");
      const labels = await page.$$eval("[data-t]", (els) => els.map((e) => [e.dataset.t, e.textContent]));
      assert.ok(labels.length > 40, "labelled elements: " + labels.length);
      for (const [key, got] of labels) assert.equal(got, TEXTS[key][COL[l]], `${l} ${key}`);
      assert.equal(await page.title(), TEXTS["ui.title"][COL[l]] + " – " + TEXTS["ui.subtitle"][COL[l]]);
      assert.equal(await page.inputValue("#lang"), l);
      if (l === "ar") {
        // Mirrored: the title at the right, the language list at the left, the REC badge in the
        // preview's top right corner, settings labels aligned right.
        const h1 = await page.locator("h1").boundingBox();
        const sel = await page.locator("#lang").boundingBox();
        assert.ok(h1.x > sel.x, "title right of the language list");
        const pv = await page.locator(".pv").boundingBox();
        const badgeRight = await page.evaluate(() => {
          const b = document.getElementById("pvRec");
          const was = b.hidden;
          b.hidden = false;
          const r = b.getBoundingClientRect();
          b.hidden = was;
          return r.right;
        });
        assert.ok(Math.abs(pv.x + pv.width - badgeRight) < 20, "badge at the start (right) corner");
      }
      await page.close();
    }
    await prog.setConfig({lang: "en"});
  });

  test("a language change survives a state asked for before it", async () => {
    const {page} = await openPage();
    await until(async () => (await htmlAttrs(page))[0] === "en", 10000, "English");
    let release;
    const held = new Promise((r) => { release = r; });
    let holding = null;
    await page.route("**/api/state", async (route) => {
      if (holding === null) {
        // The first poll after this point is held back and answered after the change, stale.
        holding = route;
        const r = await route.fetch();
        const s = await r.json();
        await held;
        s.config.lang = "en";
        await route.fulfill({response: r, json: s});
      } else {
        await route.continue();
      }
    });
    await until(() => holding !== null, 10000, "a held poll");
    await page.selectOption("#lang", "ko");
    assert.deepEqual(await htmlAttrs(page), ["ko", "ltr"]);
    release();
    await sleep(2500);
    assert.deepEqual(await htmlAttrs(page), ["ko", "ltr"], "the stale state did not switch back");
    assert.equal(await text(page, "h2 [data-t='rec.title']"), TEXTS["rec.title"][COL.ko]);
    await until(() => prog.configFile().lang === "ko", 10000, "ko in config.json");
    await page.close();
    await prog.setConfig({lang: "en"});
  });

  test("two tabs follow each other's settings", async () => {
    const a = (await openPage()).page;
    const b = (await openPage()).page;
    for (const p of [a, b]) await until(async () => (await htmlAttrs(p))[0] === "en", 10000, "English");
    await a.selectOption("#lang", "th");
    await until(async () => (await htmlAttrs(b))[0] === "th", 10000, "the other tab in Thai");
    assert.equal(await text(b, "[data-t='set.quit']"), TEXTS["set.quit"][COL.th]);
    await b.selectOption("#res", "1080");
    await until(async () => (await a.inputValue("#res")) === "1080", 10000, "the other tab's quality");
    await b.selectOption("#lang", "en");
    await until(async () => (await htmlAttrs(a))[0] === "en", 10000, "back in English");
    await a.close();
    await b.close();
  });

  test("settings go through /api/config into config.json and come back", async () => {
    const {page} = await openPage();
    await until(async () => (await text(page, "#ver")) !== "", 10000, "a state");
    const cases = [
      {act: () => page.selectOption("#res", "360"), key: "resolution", want: 360},
      {act: () => page.selectOption("#enc", "cpu"), key: "encoder", want: "cpu"},
      {act: () => page.check("#keepLocal"), key: "keepLocal", want: true},
      {act: () => page.fill("#keepGB", "35").then(() => page.press("#keepGB", "Enter")), key: "keepGB", want: 35},
      {act: () => page.selectOption("#res", "720"), key: "resolution", want: 720},
    ];
    for (const c of cases) {
      await c.act();
      await until(() => prog.configFile()[c.key] === c.want, 10000, `${c.key} ${c.want} in config.json`);
    }
    const file = prog.configFile();
    assert.equal(file.encoder, "cpu");
    assert.equal(file.keepLocal, true);
    // The CPU note shows for the CPU choice.
    await until(async () => page.locator("#encNote").isVisible(), 10000, "the encoder note");
    assert.match(await text(page, "#encNote"), new RegExp(TEXTS["ff.cpuNote"][1].slice(0, 20)));
    // A fresh page shows what is saved.
    const fresh = (await openPage()).page;
    await until(async () => (await fresh.inputValue("#enc")) === "cpu", 10000, "the saved encoder");
    assert.equal(await fresh.inputValue("#res"), "720");
    assert.equal(await fresh.isChecked("#keepLocal"), true);
    assert.equal(await fresh.inputValue("#keepGB"), "35");
    await prog.setConfig({encoder: "auto", keepLocal: false, keepGB: 20});
    await until(async () => (await fresh.inputValue("#enc")) === "auto", 10000, "a change from elsewhere");
    assert.equal(await fresh.isChecked("#keepLocal"), false);
    await page.close();
    await fresh.close();
  });

  test("markup in a job, its error, the e-mail, a log line and a device name shows as text", async () => {
    const mark = '<img src=x onerror="window.__pwned=1"><b>bold</b>';
    const {page} = await openPage({
      before: async (p) => {
        await editState(p, (s) => {
          s.config = {...s.config, source: "card", cardVideo: mark, cardAudio: ""};
          s.rec = {state: "card", error: ""};
          s.jobs = [{id: "1", at: "2026-12-15 20:00", win: true, me: 3, opp: 1, oppChar: mark, len: 60, status: "error",
                     err: "failed " + mark, canRetry: true}];
          s.google = {...(s.google || {}), configured: true, signedIn: true, email: mark};
          s.logs = [...(s.logs || []), "2026/12/15 20:00:00 " + mark];
        });
        await p.route("**/api/devices*", (r) => r.fulfill({json: {ready: true, video: [mark], audio: [mark]}}));
      },
    });
    await until(async () => strip(await text(page, "#jobsBody")).includes("failed"), 10000, "the job row");
    await until(async () => (await page.locator("#cardVideo option").count()) >= 2, 10000, "the device list");
    for (const sel of ["#jobsBody", "#gMsg", "#logs"]) {
      assert.ok(strip(await page.locator(sel).textContent()).includes(mark), sel);
      assert.equal(await page.locator(sel + " img, " + sel + " b").count(), 0, sel);
    }
    const options = await page.locator("#cardVideo option").allTextContents();
    assert.ok(options.some((o) => o.includes(mark)), options.join(" | "));
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(cspErrors, []);
    await page.close();
  });

  test("the card lists keep a chosen device that is missing, and guess the card's sound", async () => {
    const sent = [];
    const {page} = await openPage({
      before: async (p) => {
        await editState(p, (s) => {
          s.config = {...s.config, source: "card", cardVideo: "Old Card", cardAudio: ""};
          s.rec = {state: "card", error: ""};
        });
        await p.route("**/api/devices*", (r) => r.fulfill({json: {ready: true,
          video: ["Cam Link 4K", "OBS Virtual Camera"],
          audio: ["Cam Link 4K", "Digital Audio Interface (Cam Link 4K)", "Microphone (USB)"]}}));
        await p.route("**/api/config", (r) => { sent.push(JSON.parse(r.request().postData())); return r.fulfill({json: {ok: true}}); });
      },
    });
    await until(async () => (await page.locator("#cardVideo option").count()) === 4, 10000, "the video list");
    assert.ok(await page.locator("#cardBox").isVisible());
    assert.equal(await page.inputValue("#cardVideo"), "Old Card");
    assert.equal(await text(page, "#cardVideo option:checked"), "Old Card (not found)");
    assert.equal(await page.inputValue("#cardAudio"), "");
    assert.equal(await text(page, "#recMsg"), TEXTS["rec.waitCard"][1]);
    // Polls go on; the choice stays.
    await sleep(2200);
    assert.equal(await page.inputValue("#cardVideo"), "Old Card");
    await page.selectOption("#cardVideo", "Cam Link 4K");
    await until(() => sent.length > 0, 10000, "the form");
    assert.equal(sent.at(-1).cardVideo, "Cam Link 4K");
    assert.equal(sent.at(-1).cardAudio, "Digital Audio Interface (Cam Link 4K)");
    assert.deepEqual(Object.keys(sent.at(-1)).sort(),
      ["cardAudio", "cardVideo", "encoder", "keepGB", "keepLocal", "lang", "resolution", "source"]);
    const guesses = await page.evaluate(() => [
      guessAudio("Cam Link 4K", ["Cam Link 4K", "Digital Audio (Cam Link 4K)"]),
      guessAudio("USB Video", ["Mic", "USB Video Audio"]),
      guessAudio("Elgato HD60 X", ["Mic", "Elgato Sound"]),
      guessAudio("Elgato HD60 X", ["Mic", "Line In"]),
    ]);
    assert.deepEqual(guesses, ["Digital Audio (Cam Link 4K)", "USB Video Audio", "Elgato Sound", ""]);
    await page.close();
  });

  test("match rows: progress, durations, the Drive link, retry", async () => {
    const retried = [];
    const jobs = [
      {id: "j1", status: "uploading", err: "", progress: 0.456, win: true, me: 3, opp: 1, oppChar: "JIN", myChar: "KAZUYA", at: "12/15 15:32", len: 125, canRetry: false},
      {id: "j2", status: "done", err: "", progress: 1, win: false, me: 2, opp: 3, oppChar: "", myChar: "KAZUYA", at: "12/15 15:20", len: 120, canRetry: false, driveId: "FILE_42"},
      {id: "j 3&x", status: "error", err: "disk full", progress: 0, win: true, me: 3, opp: 0, oppChar: "LARS", myChar: "KAZUYA", at: "12/15 15:00", len: 45, canRetry: true},
      {id: "j4", status: "mystery", err: "", progress: 0, win: true, me: 3, opp: 2, oppChar: "LEE", myChar: "KAZUYA", at: "12/15 14:50", len: 0, canRetry: false},
      {id: "j5", status: "waiting", err: "", progress: 0, win: false, me: 0, opp: 0, oppChar: "", myChar: "", at: "12/15 14:40", len: 95, canRetry: true, adopted: true},
    ];
    const {page} = await openPage({
      before: async (p) => {
        await editState(p, (s) => { s.jobs = jobs; });
        await p.route("**/api/retry*", (r) => { retried.push(new URL(r.request().url()).searchParams.get("id")); return r.fulfill({json: {ok: true}}); });
      },
    });
    await until(async () => (await page.locator("#jobsBody tr").count()) === 5, 10000, "five rows");
    const rows = await page.$$eval("#jobsBody tr", (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
    assert.match(rows[0][5], /\u2066?46%\u2069?$/);
    assert.equal(strip(rows[0][5]), "Uploading 46%");
    assert.equal(strip(rows[0][2]), "WIN 3-1");
    assert.equal(strip(rows[0][3]), "KAZUYA vs JINNot ranked");
    assert.equal(rows[0][4], "2 min 5 s");
    assert.equal(strip(rows[1][2]), "LOSE 2-3");
    assert.equal(strip(rows[1][3]), "KAZUYA vs UnknownNot ranked");
    assert.equal(rows[1][4], "2 min");
    assert.equal(rows[2][4], "45 s");
    assert.equal(rows[2][5], "Errordisk full");
    assert.equal(rows[3][4], "");
    assert.equal(rows[3][5], "mystery");
    // A clip found again without its match: no result, no characters, no kind of match is claimed.
    assert.equal(rows[4][2], "Result unknown (video found again)");
    assert.equal(strip(rows[4][3]), "Unknown vs Unknown");
    // "Open in Drive" is a button of its own.
    const link = page.locator("#jobsBody tr:nth-child(2) a");
    assert.equal(strip(await link.textContent()), "Open in Drive");
    assert.equal(await link.getAttribute("href"), "https://drive.google.com/file/d/FILE_42/view");
    assert.equal(await link.getAttribute("target"), "_blank");
    assert.equal(await page.locator("#jobsBody button").count(), 2);
    await page.click("#jobsBody tr:nth-child(3) button");
    await until(() => retried.length === 1, 10000, "the retry");
    assert.equal(retried[0], "j 3&x");
    const durs = await page.evaluate(() => [45, 120, 125, 59.6, 0].map(fmtDur));
    assert.deepEqual(durs, ["45 s", "2 min", "2 min 5 s", "1 min", "0 s"]);
    await page.close();
  });

  test("the library: a match's thumbnail, its video playing in the page with a seek, Open in Drive, Show in folder", async () => {
    const {page} = await openPage();
    const row = page.locator(`#jobsBody tr[data-id="${CLIP}"]`);
    await until(async () => (await row.locator("button.thumb img").count()) === 1, 15000, "the match with its video");
    const img = row.locator("button.thumb img");
    await until(() => img.evaluate((e) => e.complete && e.naturalWidth === 480), 10000, "the thumbnail loaded");
    assert.equal(strip(await row.locator("td.chars").textContent()), "KAZUYA vs JINRanked");
    assert.equal(await row.locator("a.btn").getAttribute("href"), "https://drive.google.com/file/d/FILE_CLIP/view");
    // A match whose video is not on this PC offers nothing to play.
    await page.screenshot({path: path.join(SHOTS, "library-en-1280x800.png"), fullPage: true});

    await img.click();
    const video = page.locator("#video");
    await until(() => video.evaluate((v) => !v.paused && v.readyState >= 2), 15000, "the video playing");
    assert.match(await video.getAttribute("src"), new RegExp(`^/clips/${CLIP}\\.mp4$`));
    assert.equal(await video.evaluate((v) => Math.round(v.duration)), 6);
    // A seek asks the server for a byte range and goes on playing from there.
    await video.evaluate((v) => new Promise((done) => { v.addEventListener("seeked", done, {once: true}); v.currentTime = 4; }));
    const at = await video.evaluate((v) => v.currentTime);
    assert.ok(at >= 3.9 && at < 5, "after the seek: " + at);
    await until(() => video.evaluate((v) => v.currentTime > 4.2), 10000, "playing on after the seek");
    assert.ok(requests.some((u) => u.endsWith(`/clips/${CLIP}.mp4`)));
    await page.screenshot({path: path.join(SHOTS, "library-player-en-1280x800.png")});
    await page.click("#playerClose");
    assert.equal(await page.locator("#player").isHidden(), true);

    fs.rmSync(prog.opened, {force: true});
    await page.click("#showFolder");
    await until(() => fs.existsSync(prog.opened) && fs.readFileSync(prog.opened, "utf8") === prog.clipsDir + "\n", 10000, "the clips folder opened");
    await page.close();
  });

  test("the match list is updated in place: focus and clicks on Retry survive the polls", async () => {
    const retried = [];
    let polls = 0;
    const jobs = () => [
      {id: "up", status: "uploading", progress: (polls % 100) / 100, win: true, me: 3, opp: 1, oppChar: "JIN", myChar: "KAZUYA", at: "12/15 15:32", len: 125},
      {id: "w1", status: "waiting", err: "x", win: false, me: 2, opp: 3, oppChar: "LAW", myChar: "KAZUYA", at: "12/15 15:20", len: 120, canRetry: true},
      {id: "w2", status: "waiting", err: "y", win: true, me: 3, opp: 0, oppChar: "LEE", myChar: "KAZUYA", at: "12/15 15:00", len: 45, canRetry: true},
    ];
    const {page} = await openPage({
      before: async (p) => {
        await editState(p, (s) => { polls++; s.jobs = jobs(); });
        await p.route("**/api/retry*", (r) => { retried.push(new URL(r.request().url()).searchParams.get("id")); return r.fulfill({json: {ok: true}}); });
      },
    });
    await until(async () => (await page.locator("#jobsBody tr").count()) === 3, 10000, "rows");
    const retry = page.locator('#jobsBody tr[data-id="w1"] button');
    await retry.focus();
    await page.evaluate(() => { window.__focused = document.activeElement; });
    const seen = polls;
    await until(() => polls >= seen + 3, 15000, "three more polls");
    assert.equal(await page.evaluate(() => document.activeElement === window.__focused && document.activeElement.isConnected), true,
      "the focus stayed on the Retry button");
    // Keyboard: the focused button still acts.
    await page.keyboard.press("Enter");
    for (let i = 0; i < 7; i++) {
      await page.locator('#jobsBody tr[data-id="w2"] button').click();
      await sleep(250);
    }
    await until(() => retried.length === 8, 10000, "every click");
    assert.deepEqual(retried, ["w1", ...Array(7).fill("w2")]);
    await page.close();
  });

  test("an upload's wait says why in the page's language, with the detail folded away; the Google card says when Google is out of reach", async () => {
    const detail = "http://127.0.0.1:9/upload/drive/v3/files?uploadType=resumable: transfer closed with 100 bytes remaining to read";
    const jobs = [
      {id: "n", status: "waiting", err: "old English text", errKey: "job.waitNet", errArgs: ["21:05"], errDetail: detail,
       win: true, me: 3, opp: 1, oppChar: "JIN", myChar: "KAZUYA", at: "12/15 15:32", len: 125},
      {id: "s", status: "waiting", err: "", errKey: "job.waitSignIn", errArgs: [], errDetail: "refused",
       win: true, me: 3, opp: 1, oppChar: "JIN", myChar: "KAZUYA", at: "12/15 15:20", len: 125},
      {id: "f", status: "waiting", err: "", errKey: "job.driveFull", errArgs: [], errDetail: "403 quota",
       win: true, me: 3, opp: 1, oppChar: "JIN", myChar: "KAZUYA", at: "12/15 15:10", len: 125},
      {id: "r", status: "waiting", err: "", errKey: "job.driveRefused", errArgs: ["Google Drive: 400 Bad name"], errDetail: "",
       win: true, me: 3, opp: 1, oppChar: "JIN", myChar: "KAZUYA", at: "12/15 15:00", len: 125},
      {id: "o", status: "error", err: "from an older version", win: true, me: 3, opp: 1, oppChar: "JIN", myChar: "KAZUYA", at: "12/15 14:50", len: 125},
    ];
    const {page} = await openPage({
      before: (p) => editState(p, (s) => {
        s.jobs = jobs;
        s.google = {signedIn: true, unreachable: true, email: "player@example.com", configured: true};
      }),
    });
    const words = (id) => page.locator(`#jobsBody tr[data-id="${id}"] .err > div`).textContent().then(strip);
    await until(async () => (await words("n")) === "Google Drive could not be reached; Pelorin tries again by itself (next try at 21:05)", 10000, "the wait in English");
    assert.equal(await words("s"), "Google asks you to sign in again: sign in on this page and the upload goes on");
    assert.equal(await words("f"), "Google Drive is full: make room in it or get more storage; Pelorin tries again by itself");
    assert.equal(await words("r"), "Drive refused: Google Drive: 400 Bad name");
    assert.equal(await words("o"), "from an older version");
    // The technical detail is there, folded.
    const more = page.locator('#jobsBody tr[data-id="n"] details');
    assert.equal(await more.evaluate((d) => d.open), false);
    assert.equal(strip(await more.locator("summary").textContent()), "Details");
    assert.equal(await more.locator("pre").textContent(), detail);
    assert.equal(await more.locator("pre").isVisible(), false);
    assert.equal(await page.locator('#jobsBody tr[data-id="r"] details').count(), 0);
    assert.equal(strip(await text(page, "#gMsg")), "Signed in: player@example.com. Google cannot be reached just now: uploads wait and go on by themselves");
    assert.ok(await page.locator("#gMsg").evaluate((e) => e.classList.contains("warn")));
    await page.screenshot({path: path.join(SHOTS, "waits-en-1280x800.png"), fullPage: true});
    for (const l of ["ja", "ar"]) {
      await prog.setConfig({lang: l});
      await until(async () => (await words("n")) === TEXTS["job.waitNet"][COL[l]].replace("%s", "21:05"), 10000, "the wait in " + l);
      assert.equal(strip(await more.locator("summary").textContent()), TEXTS["jobs.detail"][COL[l]]);
      assert.equal(strip(await text(page, "#gMsg")), TEXTS["g.unreachable"][COL[l]].replace("%s", "player@example.com"));
      await page.screenshot({path: path.join(SHOTS, `waits-${l}-1280x800.png`), fullPage: true});
    }
    await prog.setConfig({lang: "en"});
    await page.close();
  });

  test("the limit on kept videos deletes the oldest uploaded one and keeps the one waiting to upload", async () => {
    const clip = (id) => path.join(prog.clipsDir, id + ".mp4");
    const {page} = await openPage();
    const playable = (id) => page.locator(`#jobsBody tr[data-id="${id}"] button.thumb, #jobsBody tr[data-id="${id}"] td.act button`).count();
    await until(async () => (await playable(OLD)) > 0, 15000, "the old match playable");
    await prog.setConfig({keepGB: 1});
    await until(() => !fs.existsSync(clip(OLD)), 15000, "the oldest uploaded video deleted");
    assert.ok(fs.existsSync(clip(WAITING)), "the video waiting to upload is kept");
    assert.ok(fs.existsSync(clip(CLIP)), "the newer uploaded video fits");
    await until(async () => (await playable(OLD)) === 0, 10000, "the deleted video no longer offered");
    assert.ok((await playable(WAITING)) > 0);
    await until(async () => /^Match videos on this PC: 0\.6 GB/.test(strip(await text(page, "#clipsMsg"))), 10000, "the new size");
    await prog.setConfig({keepGB: 20});
    await page.close();
  });

  test("badges and round dots are legible, the status is announced, the dots have words, the REC badge stays off the HUD", async () => {
    // WCAG contrast of two computed colours (rgb() or rgba() over an opaque background).
    const contrast = (a, b) => {
      const lum = (c) => {
        const [r, g, bl] = c.match(/[\d.]+/g).slice(0, 3).map(Number).map((v) => {
          v /= 255;
          return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
        });
        return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
      };
      const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
      return (hi + 0.05) / (lo + 0.05);
    };
    const jobs = [
      {id: "w", status: "done", err: "", progress: 1, win: true, me: 3, opp: 1, oppChar: "JIN", myChar: "KAZUYA", at: "12/15 15:32", len: 125, canRetry: false},
      {id: "l", status: "error", err: "x".repeat(400), progress: 0, win: false, me: 1, opp: 3, oppChar: "LAW", myChar: "KAZUYA", at: "12/15 15:20", len: 120, canRetry: false},
    ];
    const {page} = await openPage({
      viewport: {width: 390, height: 844},
      before: (p) => editState(p, (s) => { s.jobs = jobs; s.live = {me: 2, opp: 1, oppChar: "JIN"}; }),
    });
    await until(async () => (await page.locator("#jobsBody tr").count()) === 2, 10000, "rows");
    for (const sel of [".res.win", ".res.lose"]) {
      const [fg, bg] = await page.locator(sel).first().evaluate((e) => [getComputedStyle(e).color, getComputedStyle(e).backgroundColor]);
      assert.ok(contrast(fg, bg) >= 4.5, `${sel}: ${fg} on ${bg} is ${contrast(fg, bg).toFixed(2)}:1`);
    }
    const [dot, panel] = await page.locator("#mkMe i:nth-child(3)").evaluate((e) => [getComputedStyle(e).borderTopColor,
      getComputedStyle(e.closest(".panel")).backgroundColor]);
    assert.ok(contrast(dot, panel) >= 4.5, `an unlit dot: ${dot} on ${panel}`);
    assert.equal(await page.locator(".pill[role=status]").getAttribute("aria-live"), "polite");
    await until(async () => (await page.locator("#marks").getAttribute("aria-label")) === "Rounds won: you 2, opponent 1", 10000, "the dots' words");
    // No link says only "here".
    const links = await page.$$eval("a", (as) => as.map((a) => a.textContent.trim().toLowerCase()));
    assert.ok(!links.includes("here"), JSON.stringify(links));
    // A long error wraps inside its row; the score and the length stay on one line.
    for (const sel of ["td.score", "td.len"]) {
      const h = await page.locator(`#jobsBody tr:nth-child(2) ${sel}`).evaluate((e) => e.getBoundingClientRect().height);
      assert.ok(h < 30, `${sel} is ${h} px high`);
    }
    const wide = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(wide <= 0, `the page is ${wide} px wider than the window`);
    // The REC badge sits in the lower half of the preview, away from the health bars and the timer.
    const [badge, box] = await page.evaluate(() => {
      const b = document.getElementById("pvRec");
      b.hidden = false;
      return [b, b.closest(".pv")].map((e) => { const r = e.getBoundingClientRect(); return {top: r.top, bottom: r.bottom}; });
    });
    assert.ok(badge.top > (box.top + box.bottom) / 2, `badge ${JSON.stringify(badge)} in ${JSON.stringify(box)}`);
    await page.close();
  });

  test("without ffmpeg on Linux the button looks again, never downloads", async () => {
    const asked = [];
    const {page} = await openPage({before: async (p) => {
      await editState(p, (s) => { s.ffmpeg = {ready: false, error: "ffmpeg was not found. Install ffmpeg…", downloading: false}; });
      await p.route("**/api/ffmpeg", (r) => { asked.push(r.request().method()); return r.fulfill({json: {ok: true}}); });
    }});
    await until(async () => page.locator("#ffDl").isVisible(), 10000, "the button");
    assert.equal(await text(page, "#ffDl"), "Check again");
    await page.click("#ffDl");
    await until(() => asked.length === 1, 10000, "the look again");
    await page.close();
  });

  test("the start-with-this-PC box writes and removes the system's own entry", async () => {
    const entry = path.join(prog.home, "config", "autostart", "pelorin.desktop");
    const {page} = await openPage();
    await until(async () => (await text(page, "#ver")) !== "", 10000, "a state");
    assert.equal(await page.isChecked("#startAtSignIn"), false);
    await page.check("#startAtSignIn");
    await until(() => fs.existsSync(entry), 10000, "the autostart entry");
    assert.match(fs.readFileSync(entry, "utf8"), new RegExp("\nExec=\"" + fs.realpathSync(EXE).replace(/[.*+?^${}()|[\]\\]/g, "\\$&") + "\"\n"));
    // A fresh page reads the system's entry.
    const fresh = (await openPage()).page;
    await until(async () => fresh.isChecked("#startAtSignIn"), 10000, "the box checked from the entry");
    await fresh.uncheck("#startAtSignIn");
    await until(() => !fs.existsSync(entry), 10000, "the entry removed");
    await page.close();
    await fresh.close();
  });

  test("the kept videos: their size, and a warning in the page's language when waiting ones alone pass the limit", async () => {
    const gib = 1024 * 1024 * 1024;
    const {page} = await openPage({before: (p) => editState(p, (s) => { s.clips = {bytes: 3.25 * gib, waitingBytes: 0.5 * gib}; })});
    await until(async () => strip(await text(page, "#clipsMsg")) === "Match videos on this PC: 3.3 GB", 10000, "the size");
    await editState(page, (s) => { s.clips = {bytes: 26 * gib, waitingBytes: 25 * gib}; s.config.keepGB = 20; });
    await until(async () => strip(await text(page, "#clipsMsg")).startsWith("Matches waiting to upload alone take 25.0 GB, more than the limit of 20 GB"),
      10000, "the warning");
    assert.ok(await page.locator("#clipsMsg").evaluate((e) => e.classList.contains("warn")));
    await prog.setConfig({lang: "ja"});
    await until(async () => strip(await text(page, "#clipsMsg")).startsWith("アップロード待ちの対戦動画だけで 25.0 GB"), 10000, "the warning in Japanese");
    await prog.setConfig({lang: "en"});
    await page.close();
  });

  test("the Google card: signed in, not signed in, asked to sign in again, not from the website", async () => {
    const states = [
      {g: {signedIn: true, email: "player@example.com", configured: true},
       msg: "Signed in: player@example.com", tone: "ok", signIn: false, signOut: true, done: true},
      {g: {signedIn: false, email: "", configured: true},
       msg: "Sign in and your matches are saved to your Drive automatically", tone: "", signIn: true, signOut: false, done: false},
      {g: {signedIn: false, signInAgain: true, email: "player@example.com", configured: true},
       msg: /^Google asks you to sign in again \(player@example\.com\)/, tone: "bad", signIn: true, signOut: false, done: false},
      {g: {signedIn: false, email: "", configured: false}, msg: /^This copy was not downloaded from the website/, tone: "bad",
       signIn: false, signOut: false, done: false},
    ];
    const {page} = await openPage();
    for (const st of states) {
      await editState(page, (s) => { s.google = st.g; });
      const want = st.msg;
      await until(async () => {
        const m = strip(await text(page, "#gMsg"));
        return typeof want === "string" ? m === want : want.test(m);
      }, 10000, "the card's message for " + JSON.stringify(st.g));
      const tones = await page.locator("#gMsg").evaluate((e) => ["ok", "warn", "bad"].filter((c) => e.classList.contains(c)));
      assert.deepEqual(tones, st.tone ? [st.tone] : [], JSON.stringify(st.g));
      assert.equal(await page.locator("#gIn").isVisible(), st.signIn, "sign-in button for " + JSON.stringify(st.g));
      assert.equal(await page.locator("#gOut").isVisible(), st.signOut, "sign-out button for " + JSON.stringify(st.g));
      assert.equal(await page.locator("#cardG").evaluate((e) => e.classList.contains("done")), st.done);
    }
    await page.close();
  });

  test("screenshots in every language at 1280×800 and 390×844", async () => {
    const jobs = [
      {id: CLIP, status: "uploading", err: "", progress: 0.456, win: true, me: 3, opp: 2, oppChar: "JACK-8", myChar: "KAZUYA", at: "12/15 15:32", len: 245, canRetry: false,
       thumb: true, clip: CLIP + ".mp4", ranked: true},
      {id: "b", status: "done", err: "", progress: 1, win: false, me: 1, opp: 3, oppChar: "ASUKA", myChar: "KAZUYA", at: "12/15 15:20", len: 180, canRetry: false, driveId: "x"},
      {id: "c", status: "waiting", err: "", errKey: "job.waitNet", errArgs: ["15:40"], errDetail: "transfer closed with 100 bytes remaining to read",
       progress: 0, win: true, me: 3, opp: 0, oppChar: "", myChar: "KAZUYA", at: "12/15 15:00", len: 95, canRetry: true},
    ];
    for (const l of LANGS) {
      await prog.setConfig({lang: l});
      for (const vp of [{width: 1280, height: 800}, {width: 390, height: 844}]) {
        const {page} = await openPage({
          viewport: vp,
          before: (p) => editState(p, (s) => {
            s.jobs = jobs;
            s.live = {me: 2, opp: 1, oppChar: "BRYAN"};
            s.admin = {...s.admin, game: true, self: false};
            s.google = {signedIn: true, email: "player@example.com", configured: true};
            s.ffmpeg = {...s.ffmpeg, fallback: "noGpu"};
            s.logs = ["15:32:10 Match found: vs JACK-8, win 3-2", "15:32:12 Match video created (245 s)"];
            s.site = "https://pelorin.example";
          }),
        });
        await until(async () => (await page.locator("#jobsBody tr").count()) === 3, 10000, "rows");
        await page.locator("details").evaluateAll((ds) => ds.forEach((d) => { d.open = true; }));
        await sleep(300);
        // Nothing wider than the window.
        await page.screenshot({path: path.join(SHOTS, `page-${l}-${vp.width}x${vp.height}.png`), fullPage: true});
        const wide = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        assert.ok(wide <= 0, `${l} ${vp.width}: the page is ${wide} px wider than the window`);
        await page.close();
      }
    }
    await prog.setConfig({lang: "en"});
  });

  test("screenshots of the capture card set-up in every language at 390×844", async () => {
    for (const l of LANGS) {
      await prog.setConfig({lang: l});
      const {page} = await openPage({
        viewport: {width: 390, height: 844},
        before: async (p) => {
          await editState(p, (s) => {
            s.config = {...s.config, source: "card", cardVideo: "Elgato HD60 X (unplugged since yesterday)", cardAudio: ""};
            s.rec = {state: "error", error: "ffmpeg: exit status 1 Could not open video device"};
            s.ffmpeg = {ready: false, error: "", downloading: true, done: 42000000, total: 100000000};
            s.google = {signedIn: false, email: "", configured: false};
          });
          await p.route("**/api/devices*", (r) => r.fulfill({json: {ready: true,
            video: ["USB3.0 Capture Device With A Rather Long Name", "OBS Virtual Camera"],
            audio: ["Digital Audio Interface (USB3.0 Capture Device With A Rather Long Name)"]}}));
          await p.route("**/api/config", (r) => r.fulfill({json: {ok: true}}));
        },
      });
      await until(async () => (await page.locator("#cardVideo option").count()) === 4, 10000, "the video list");
      await sleep(300);
      await page.screenshot({path: path.join(SHOTS, `page-${l}-card-390x844.png`), fullPage: true});
      const wide = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(wide <= 0, `${l}: the page is ${wide} px wider than the window`);
      await page.close();
    }
    await prog.setConfig({lang: "en"});
  });

  test("the preview follows the recording and hides when its frames stop", async () => {
    const {page} = await openPage();
    await until(async () => (await prog.state()).rec.state === "recording", 180000, "the recording");
    await until(async () => page.locator("#pvImg").isVisible(), 20000, "the preview picture");
    assert.ok(await page.locator("#pvRec").isVisible());
    assert.ok(await page.locator("#pvEmpty").isHidden());
    const first = await page.getAttribute("#pvImg", "src");
    assert.match(first, /^blob:/);
    await until(async () => (await page.getAttribute("#pvImg", "src")) !== first, 15000, "a newer picture");
    const size = await page.evaluate(() => [document.getElementById("pvImg").naturalWidth, document.getElementById("pvImg").naturalHeight]);
    assert.deepEqual(size, [480, 270]);
    // The recording stops: the picture hides and no more pictures are asked for.
    let previews = 0;
    page.on("request", (r) => { if (r.url().endsWith("/api/preview")) previews++; });
    await editState(page, (s) => { s.rec = {state: "error", error: "ffmpeg: exit status 1"}; });
    await until(async () => page.locator("#pvImg").isHidden(), 10000, "the picture hidden");
    assert.ok(await page.locator("#pvEmpty").isVisible());
    assert.equal(await text(page, "#pvEmpty"), TEXTS["rec.pvStopped"][1]);
    assert.ok(await page.locator("#pvRec").isHidden());
    assert.equal(strip(await text(page, "#recMsg")), "Could not record: ffmpeg: exit status 1 (retrying automatically)");
    previews = 0;
    await sleep(4500);
    assert.equal(previews, 0, "preview requests after the recording stopped");
    await page.close();
  });

  test("nothing is loaded from anywhere but 127.0.0.1, and nothing broke the policy", () => {
    assert.ok(requests.length > 20);
    const outside = requests.filter((u) => !u.startsWith(BASE + "/") && !u.startsWith("blob:" + BASE + "/"));
    assert.deepEqual(outside, []);
    assert.deepEqual(cspErrors, []);
  });

  test("quit asks first while recording, then shows this system's quit text and the program ends", async () => {
    await prog.setConfig({lang: "ko"});
    const {page} = await openPage();
    await until(async () => (await prog.state()).rec.state === "recording", 180000, "the recording");
    await until(async () => (await text(page, "#ver")) !== "", 10000, "a state");
    // Declined: nothing happens.
    const asked = [];
    page.once("dialog", (d) => { asked.push(d.message()); return d.dismiss(); });
    await page.click("#quit");
    await until(() => asked.length === 1, 10000, "the question");
    assert.equal(asked[0], TEXTS["ui.quitAsk"][COL.ko]);
    await sleep(1500);
    assert.equal((await prog.state()).rec.state, "recording");
    page.once("dialog", (d) => d.accept());
    await page.click("#quit");
    await until(async () => (await page.locator("body").innerText()).trim() === TEXTS["ui.quitDoneLinux"][COL.ko], 10000, "the quit text");
    const end = await Promise.race([prog.exited, sleep(15000).then(() => null)]);
    assert.ok(end, "the program ended");
    assert.equal(end.code, 0);
    await sleep(1500);
    assert.equal((await page.locator("body").innerText()).trim(), TEXTS["ui.quitDoneLinux"][COL.ko], "later polls change nothing");
    await page.close();
  });
});

// The panel that teaches the game's look, against a program that records the versus screen.
describe("teaching the game's look", {timeout: 600000}, () => {
  let teachProg, teachBrowser, dir, T;

  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), "pelorin-web-teach-"));
    const video = makeVideo(dir, path.resolve("../fixtures/detect/vs.png"));
    teachProg = new Program({PL_TEST_VIDEO: video}, {lang: "en", resolution: 360});
    await teachProg.ready();
    teachBrowser = await launchBrowser();
    const raw = await (await fetch(BASE + "/")).text();
    const at = raw.indexOf("const STRINGS = ");
    T = JSON.parse(raw.slice(at + 16, raw.indexOf(";\n", at)));
  });

  after(async () => {
    if (teachBrowser) await teachBrowser.close();
    if (teachProg) await teachProg.stop();
    if (dir) fs.rmSync(dir, {recursive: true, force: true});
  });

  test("frames from the recording teach the versus screen; the check shows in every language; back to the built-in set", async () => {
    const page = await teachBrowser.context.newPage();
    await page.goto(BASE + "/");
    await until(async () => (await teachProg.state()).rec.state === "recording", 60000, "recording");
    assert.equal(await text(page, "#refsSet"), T["teach.builtInSet"][COL.en]);
    assert.ok(await page.locator("#refsBuiltIn").isHidden());
    // Segments of the recording are there once the recorder has cut a few.
    await sleep(5000);
    await page.click("#teachGet");
    await until(async () => (await page.locator("#teachFrames button").count()) >= 2, 60000, "frames");
    assert.equal(await text(page, "#teachMsg"), "");
    await until(async () => page.evaluate(() => [...document.querySelectorAll("#teachFrames img")].some((i) => i.naturalWidth === 320)),
                20000, "a small picture");
    assert.equal(await page.locator("#teachLeft option").count(), 43, "the 42 characters and the prompt");

    // A pick needs a frame, and a match frame needs both characters.
    await page.click("#teachAdd");
    assert.equal(await text(page, "#teachMsg"), T["teach.pickFirst"][COL.en]);
    await page.locator("#teachFrames button").nth(1).click();
    await page.selectOption("#teachScreen", "hud");
    assert.ok(await page.locator("#teachLeft").isVisible());
    await page.click("#teachAdd");
    assert.equal(await text(page, "#teachMsg"), T["teach.pickChars"][COL.en]);

    // A frame said to show another screen is refused, in the player's words: which pick, which image, why.
    await page.selectOption("#teachScreen", "ranked");
    await page.click("#teachAdd");
    await page.click("#teachCheck");
    const pattern = T["teach.err.notShown"][COL.en].replace(/[.*+?^${}()|[\]\\]/g, "\\$&").replace(/%s/g, "(.+)");
    const refusal = new RegExp("^" + pattern + "$");
    await until(async () => refusal.test(strip(await text(page, "#teachVerdict"))), 30000, "the refusal");
    const [, pick, screen, file] = strip(await text(page, "#teachVerdict")).match(refusal);
    assert.deepEqual([pick, screen, file], ["#1", T["teach.s.ranked"][COL.en], "rankpts.png"]);
    assert.ok(await page.locator("#teachResult").isHidden());

    await page.selectOption("#teachScreen", "vs");
    assert.ok(await page.locator("#teachLeft").isHidden());
    await page.click("#teachAdd");
    assert.equal(await page.locator("#teachPicks li").count(), 1);
    assert.ok(await page.locator("#teachSave").isDisabled(), "nothing to save before a check");

    await page.click("#teachCheck");
    await until(async () => page.locator("#teachResult").isVisible(), 30000, "the check's result");
    assert.equal(await text(page, "#teachVerdict"), T["teach.passed"][COL.en]);
    assert.equal(strip(await text(page, "#teachRows td")), "vs.png");
    for (const l of LANGS) {
      await page.selectOption("#lang", l);
      assert.equal(await text(page, "#teachRows td:last-child"), T["teach.pass"][COL[l]], l);
      assert.equal(await text(page, "#teachVerdict"), T["teach.passed"][COL[l]], l);
      assert.equal(await page.locator("#teachScreen option:checked").textContent(), T["teach.s.vs"][COL[l]], l);
    }
    await page.selectOption("#lang", "en");
    assert.equal((await teachProg.state()).references.builtIn, true, "a check saves nothing");

    await page.click("#teachSave");
    await until(async () => (await text(page, "#teachVerdict")) === T["teach.saved"][COL.en], 30000, "saved");
    const refs = (await teachProg.state()).references;
    assert.deepEqual([refs.builtIn, refs.images, refs.names], [false, 1, 0]);
    await until(async () => strip(await text(page, "#refsSet")) === `Reference images: your own (1 images, 0 names, taught on ${refs.taught})`,
                10000, "the pack in use");
    assert.ok(await page.locator("#teachSave").isDisabled(), "saved once");

    // A pick that changes takes the check away.
    await page.locator("#teachPicks li button").click();
    assert.ok(await page.locator("#teachResult").isHidden());
    assert.ok(await page.locator("#teachCheck").isDisabled());

    await page.click("#refsBuiltIn");
    await until(async () => (await text(page, "#refsSet")) === T["teach.builtInSet"][COL.en], 10000, "the built-in set");
    assert.ok(await page.locator("#refsBuiltIn").isHidden());
    await page.screenshot({path: path.join(SHOTS, "teach-en.png"), fullPage: true});
    await page.close();
  });

  test("a name that did not read during a match is taught from its strip", async () => {
    // The right name strip of a HUD frame (JIN), as the program keeps one that reads as no one.
    const strips = path.join(teachProg.home, "data", "Pelorin", "unread-names");
    fs.mkdirSync(strips, {recursive: true});
    const r = spawnSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-i", path.resolve("../fixtures/detect/hud_power_0_0.png"),
      "-vf", "crop=180:32:1080:50", path.join(strips, "0000000005000r.png")]);
    assert.equal(r.status, 0, String(r.stderr));
    const page = await teachBrowser.context.newPage();
    await page.goto(BASE + "/");
    await page.selectOption("#lang", "th");
    await page.click("#teachGet");
    await until(async () => (await page.locator("#unreadList li").count()) === 1, 60000, "the strip");
    assert.equal(await text(page, "#unreadBox h3"), T["teach.unreadTitle"][COL.th]);
    await until(async () => page.evaluate(() => document.querySelector("#unreadList img").naturalWidth === 180), 20000, "its picture");
    await page.click("#unreadList button");
    assert.equal(await text(page, "#teachMsg"), T["teach.pickChars"][COL.th]);
    await page.selectOption("#unreadList select", "JIN");
    await page.click("#unreadList button");
    assert.equal(strip(await text(page, "#teachPicks li span")), "#1 " + T["teach.s.names"][COL.th] + " JIN");
    await page.click("#teachCheck");
    await until(async () => page.locator("#teachResult").isVisible(), 30000, "the check's result");
    assert.equal(strip(await text(page, "#teachRows td")), "names/JIN.png");
    assert.equal(await text(page, "#teachRows td:last-child"), T["teach.pass"][COL.th]);
    assert.equal(await text(page, "#teachVerdict"), T["teach.passed"][COL.th]);
    await page.screenshot({path: path.join(SHOTS, "teach-th.png"), fullPage: true});
    await page.selectOption("#lang", "en");
    await page.close();
  });

  test("a frame that does not show the screen it is said to is refused, and nothing is saved", async () => {
    const page = await teachBrowser.context.newPage();
    await page.goto(BASE + "/");
    await page.click("#teachGet");
    await until(async () => (await page.locator("#teachFrames button").count()) >= 2, 60000, "frames");
    await page.locator("#teachFrames button").first().click();
    await page.selectOption("#teachScreen", "ranked");
    await page.click("#teachAdd");
    await page.click("#teachCheck");
    await until(async () => (await page.locator("#teachVerdict.bad").count()) === 1, 30000, "a refusal");
    assert.ok(await page.locator("#teachResult").isHidden());
    assert.ok(await page.locator("#teachSave").isDisabled());
    assert.equal((await teachProg.state()).references.builtIn, true);
    await page.close();
  });
});
