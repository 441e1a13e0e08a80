// The real program in empty temporary folders, and headless Chromium pointed at its page.
import {spawn, spawnSync} from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {chromium} from "playwright-core";

export const BASE = "http://127.0.0.1:47321";
export const EXE = process.env.PELORIN_EXE || "";
export const SHOTS = process.env.PL_WEB_SHOTS || path.join(os.tmpdir(), "pelorin-web-shots");

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls fn until it returns something truthy; fails after limitMs.
export async function until(fn, limitMs, what) {
  const end = Date.now() + limitMs;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await sleep(200);
  }
}

// A short test video with picture and sound, made once with the system's ffmpeg: a test pattern,
// or the still picture given.
export function makeVideo(dir, still = "") {
  const out = path.join(dir, "clip.mp4");
  const picture = still ? ["-loop", "1", "-framerate", "30", "-i", still] : ["-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30"];
  const r = spawnSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y",
    ...picture, "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
    "-t", "6", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", out]);
  if (r.status !== 0) throw new Error("ffmpeg could not make the test video: " + r.stderr);
  return out;
}

// A JPEG of the test pattern at the thumbnail's size, as Base64.
export function makeThumb(dir) {
  const out = path.join(dir, "thumb.jpg");
  const r = spawnSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=480x270:rate=1",
    "-frames:v", "1", out]);
  if (r.status !== 0) throw new Error("ffmpeg could not make the thumbnail: " + r.stderr);
  return fs.readFileSync(out).toString("base64");
}

// A match as "jobs.json" keeps it.
export function jobEntry(id, fields) {
  const created = new Date(Number(BigInt(id) / 1000000n)).toISOString();
  return {
    id, status: "done", progress: 1, clipLen: 6, clipBase: 0, fps: 60, startWall: created, created,
    match: {colourKnown: true, hudSeconds: 0, meRounds: 3, myChar: "KAZUYA", oppChar: "JIN", oppRounds: 1, ranked: true,
      rematch: false, resultAt: 300, roundStarts: [130], rounds: [{at: 130, winner: "me"}], start: 100, win: true},
    ...fields,
  };
}

export class Program {
  // prepare(program), when given, runs before the program starts: to lay out its folders.
  constructor(env = {}, config = null, prepare = null) {
    this.home = fs.mkdtempSync(path.join(os.tmpdir(), "pelorin-web-"));
    this.configDir = path.join(this.home, "config", "Pelorin");
    this.dataDir = path.join(this.home, "data", "Pelorin");
    this.clipsDir = path.join(this.dataDir, "clips");
    this.opened = path.join(this.home, "xdg-open.log");
    const bin = path.join(this.home, "bin");
    fs.mkdirSync(bin, {recursive: true});
    // A stand-in opener: nothing opens a real browser or file manager; what was asked is written down.
    fs.writeFileSync(path.join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${this.opened}'\n`, {mode: 0o755});
    if (config) {
      fs.mkdirSync(this.configDir, {recursive: true});
      fs.writeFileSync(path.join(this.configDir, "config.json"), JSON.stringify(config));
    }
    if (prepare) prepare(this);
    const childEnv = {...process.env};
    delete childEnv.DISPLAY;
    delete childEnv.WAYLAND_DISPLAY;
    for (const k of ["LANG", "LC_MESSAGES", "PL_TEST_VIDEO", "PL_TEST_GOOGLE"]) delete childEnv[k];
    Object.assign(childEnv, {
      XDG_CONFIG_HOME: path.join(this.home, "config"),
      XDG_DATA_HOME: path.join(this.home, "data"),
      HOME: this.home,
      PL_NO_BROWSER: "1",
      LC_ALL: "en_US.UTF-8",
      PATH: bin + ":" + process.env.PATH,
    }, env);
    this.stderr = "";
    this.child = spawn(EXE, [], {env: childEnv, stdio: ["ignore", "ignore", "pipe"]});
    this.child.stderr.on("data", (d) => { this.stderr = (this.stderr + d).slice(-8000); });
    this.exited = new Promise((r) => this.child.on("exit", (code, signal) => r({code, signal})));
    this.done = false;
    this.exited.then(() => { this.done = true; });
  }

  async ready() {
    const gone = () => new Error("the program ended (another copy on port 47321 takes its place): " + this.stderr);
    await until(async () => {
      if (this.done) throw gone();
      const r = await fetch(BASE + "/api/state");
      return r.ok;
    }, 30000, "the program's page");
    // A copy that found another one running hands over to it and ends.
    await sleep(1500);
    if (this.done) throw gone();
  }

  async state() {
    return (await fetch(BASE + "/api/state")).json();
  }

  async setConfig(changes) {
    const s = await this.state();
    const r = await fetch(BASE + "/api/config", {
      method: "POST", headers: {"X-PL": "1", "Content-Type": "application/json"},
      body: JSON.stringify({...s.config, ...changes}),
    });
    if (!r.ok) throw new Error("config: " + r.status + " " + (await r.text()));
  }

  configFile() {
    return JSON.parse(fs.readFileSync(path.join(this.configDir, "config.json"), "utf8"));
  }

  async stop() {
    if (!this.done) {
      this.child.kill("SIGTERM");
      const t = setTimeout(() => this.child.kill("SIGKILL"), 10000);
      await this.exited;
      clearTimeout(t);
    }
    fs.rmSync(this.home, {recursive: true, force: true});
  }
}

export async function launchBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "pelorin-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    viewport: {width: 1280, height: 800},
  });
  const close = async () => {
    await context.close();
    fs.rmSync(profile, {recursive: true, force: true});
  };
  return {context, close};
}

// Makes every /api/state answer of page go through edit(state) first.
export async function editState(page, edit) {
  await page.unroute("**/api/state");
  await page.route("**/api/state", async (route) => {
    try {
      const r = await route.fetch();
      const s = await r.json();
      await route.fulfill({response: r, json: edit(s) || s});
    } catch (e) {
      await route.abort().catch(() => {});  // the program has gone, or the page has closed
    }
  });
}
