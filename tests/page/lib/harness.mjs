// The page's browser harness: Debian's chromium driven by Playwright against the page folder, served
// from 127.0.0.1 with the same policy header the application sends, and a fake bridge that speaks the
// real bridge's contract (the shell's own bridge script over a fake message handler: reply envelopes,
// events, rejections, argument errors).
import { execFileSync } from 'node:child_process';
import { readFileSync, existsSync, mkdirSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const sourceDir = resolve(here, '..', '..', '..');
export const uiDir = join(sourceDir, 'ui');
export const strings = JSON.parse(readFileSync(join(uiDir, 'i18n.json'), 'utf8'));

export const artifactsDir = process.env.TALVEX_ARTIFACTS || join(sourceDir, 'build', 'tests', 'artifacts', 'page');

// ------------------------------------------------------------------ the application's contract

let contract = null;
// The policy header of the index page and the shell's bridge script, printed by the built helper.
export function pageContract() {
  if (contract) return contract;
  const exe = process.env.TALVEX_PAGE_CONTRACT || join(sourceDir, 'build', 'tests', 'page_contract');
  if (!existsSync(exe)) throw new Error(`page_contract helper not built (${exe}); build the project first`);
  contract = JSON.parse(execFileSync(exe, { encoding: 'utf8' }));
  return contract;
}

// ------------------------------------------------------------------ static server

const TYPES = { '.html': 'text/html', '.css': 'text/css', '.js': 'text/javascript', '.json': 'application/json',
  '.woff2': 'application/font-woff' };

// Serves ui/ with the shell's fall-backs (".html", "/index.html", then the index page) and the policy on
// HTML responses only. Records every path asked for.
export async function startServer() {
  const { policy } = pageContract();
  const requests = [];
  const read = (rel) => {
    const file = normalize(join(uiDir, rel));
    if (!file.startsWith(uiDir + '/')) return null;
    try {
      return { file, body: readFileSync(file) };
    } catch {
      return null;
    }
  };
  const server = createServer((req, res) => {
    let path = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname);
    requests.push(path);
    if (path.endsWith('/')) path = path.slice(0, -1);
    path = path === '' ? 'index.html' : path.slice(1);
    const hit = read(path) || read(path + '.html') || read(path + '/index.html') || read('index.html');
    const type = TYPES[extname(hit.file)] || 'application/octet-stream';
    const headers = { 'Content-Type': type, 'Cache-Control': 'no-store' };
    if (type === 'text/html') headers['Content-Security-Policy'] = policy;
    res.writeHead(200, headers);
    res.end(hit.body);
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const url = `http://127.0.0.1:${server.address().port}/`;
  return { url, requests, close: () => new Promise((ok) => server.close(ok)) };
}

// ------------------------------------------------------------------ status records

const base = JSON.parse(readFileSync(join(sourceDir, 'tests', 'fixtures', 'status', 'no_model.json'), 'utf8'));

// A whole status record as the program writes it: the no-model record of the fixtures, the string
// table of its language, then the overrides.
export function status(overrides = {}) {
  const lang = overrides.lang || 'en';
  const s = { ...structuredClone(base), phase: 'ready', lang, strings: strings[lang] };
  s.model = { ...s.model, present: true, done: s.model.total };
  s.backend = 'parakeet-local';
  for (const [k, v] of Object.entries(overrides)) s[k] = v;
  if (overrides.model) s.model = { ...base.model, ...overrides.model };
  return s;
}

export function entry(over = {}) {
  return { id: 'e1', started_at: Math.floor(Date.now() / 1000), duration_s: 2, status: 'ok', text: 'hello',
    error: null, ...over };
}

// ------------------------------------------------------------------ the fake bridge

const SETS = {
  engine: ['cloud', 'local'],
  lang: ['system', 'en', 'ru'],
  set: ['off', 'soft-click', 'pup', 'bell', 'warm-beep', 'quokka', 'ultra-minimal'],
  size: ['small', 'medium', 'large', 'xlarge'],
};
// The application's command table: argument keys and their types, in decoding order.
export const COMMANDS = {
  get_status: {}, set_engine: { engine: 'set' }, set_language: { lang: 'set' }, set_sound_set: { set: 'set' },
  set_text_size: { size: 'set' }, set_history_days: { days: 'uint?' }, set_diag_auto: { on: 'bool' },
  set_autostart: { on: 'bool' }, hotkey_capture: {}, hotkey_cancel: {}, hotkey_set: { text: 'text' },
  hotkey_reset: {}, open_window: { label: 'text' }, open_account: { url: 'text' }, mac_open: { what: 'text' },
  open_mic_settings: {}, update_install: {}, start_download: {}, history_list: {}, history_delete: { id: 'text' },
  history_undo: { id: 'text' }, history_delete_all: {}, history_copy: { id: 'text' }, history_play: { id: 'text' },
  history_retry: { id: 'text' }, problem_send: { email: 'text', text: 'text' }, problem_close: {},
  account_send_code: { email: 'text' }, account_verify: { email: 'text', code: 'text', replace: 'text?' },
  account_google_start: {}, account_google_replace: { replace: 'text' }, account_google_cancel: {},
  account_refresh: {}, account_sign_out: {}, account_unlink: { deviceId: 'text' },
};

function argError(cmd, args) {
  for (const [key, type] of Object.entries(COMMANDS[cmd])) {
    const v = args[key];
    const optional = type.endsWith('?');
    if (v === undefined || (optional && v === null)) {
      if (optional) continue;
      return `invalid args \`${key}\` for command \`${cmd}\`: command ${cmd} missing required key ${key}`;
    }
    const t = type.replace('?', '');
    const ok = t === 'text' ? typeof v === 'string'
      : t === 'bool' ? typeof v === 'boolean'
        : t === 'uint' ? Number.isInteger(v) && v >= 0 && v <= 4294967295
          : SETS[key].includes(v);
    if (!ok) return `invalid args \`${key}\` for command \`${cmd}\`: unexpected value ${JSON.stringify(v)}`;
  }
  return null;
}

// Thrown (or returned as a rejected promise) by a handler: the call rejects with this value.
export class Reject {
  constructor(value) { this.value = value; }
}

export class FakeBridge {
  constructor() {
    this.status = status();
    this.history = [];
    this.calls = [];
    this.handlers = new Map();
    this.listeners = new Map();
    this.nextListener = 1;
    this.page = null;
  }

  // fn(args) → value | Reject | Promise of either.
  on(cmd, fn) {
    this.handlers.set(cmd, fn);
  }

  // The next call of cmd waits until the test answers it.
  defer(cmd) {
    let answer;
    const ready = new Promise((ok) => { answer = ok; });
    const d = { resolve: (v) => answer(v), reject: (e) => answer(new Reject(e)) };
    this.on(cmd, () => ready);
    return d;
  }

  named(cmd) {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  appCalls() {
    return this.calls.filter((c) => !c.cmd.startsWith('plugin:'));
  }

  async waitForCall(cmd, n = 1, timeout = 20000) {
    await waitFor(() => this.named(cmd).length >= n, timeout, `${n} call(s) of ${cmd}`);
    return this.named(cmd)[n - 1];
  }

  async answer(text) {
    let call;
    try {
      call = JSON.parse(text);
    } catch {
      return JSON.stringify({ err: 'bad call' });
    }
    const cmd = String(call.cmd);
    const args = call.args ?? {};
    this.calls.push({ cmd, args, at: this.calls.length });
    const reply = (ok, v) => JSON.stringify(ok ? { ok: v === undefined ? null : v } : { err: v });
    if (cmd === 'plugin:event|listen') {
      const id = this.nextListener++;
      this.listeners.set(id, args.event);
      return reply(true, id);
    }
    if (cmd === 'plugin:event|unlisten') {
      this.listeners.delete(args.eventId);
      return reply(true, null);
    }
    if (cmd.startsWith('plugin:')) return reply(false, `Command ${cmd} not allowed by ACL`);
    if (!Object.hasOwn(COMMANDS, cmd)) return reply(false, `Command ${cmd} not found`);
    if (typeof args !== 'object' || Array.isArray(args)) {
      return reply(false, `invalid args \`args\` for command \`${cmd}\`: expected an object`);
    }
    const bad = argError(cmd, args);
    if (bad) return reply(false, bad);
    let out;
    try {
      const h = this.handlers.get(cmd);
      out = await (h ? h(args) : this.defaultAnswer(cmd, args));
    } catch (e) {
      out = e instanceof Reject ? e : new Reject(String(e));
    }
    return out instanceof Reject ? reply(false, out.value) : reply(true, out);
  }

  defaultAnswer(cmd) {
    switch (cmd) {
      case 'get_status': return this.status;
      case 'history_list': return this.history;
      case 'history_delete_all': return this.history.length;
      case 'history_undo': return true;
      default: return null;
    }
  }

  listening(event) {
    return [...this.listeners.values()].includes(event);
  }

  // Emits an event the way the shell does: to the page's bridge, as JSON text.
  async emit(event, payload) {
    await this.page.evaluate(([e, p]) => window.__talvexEvent(e, p), [event, JSON.stringify(payload)]);
  }

  // A new status record (the overrides on a whole record) becomes the program's state and is pushed.
  async push(over) {
    this.status = status(over);
    await this.emit('status', this.status);
  }
}

// ------------------------------------------------------------------ browser

let browser = null;
export async function launch() {
  if (browser) return browser;
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--headless', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--disable-default-apps', '--disable-domain-reliability', '--no-first-run',
      '--no-default-browser-check', '--metrics-recording-only', '--disable-features=Translate,OptimizationHints,MediaRouter'],
  });
  return browser;
}

export async function closeBrowser() {
  if (browser) await browser.close();
  browser = null;
}

// Opens the page in a fresh 480 × 720 context with a fake bridge; waits for the first render unless
// the bridge is told not to answer get_status.
export async function openPage(server, opts = {}) {
  const b = await launch();
  const context = await b.newContext({
    viewport: { width: 480, height: 720 },
    colorScheme: opts.colorScheme || 'light',
    reducedMotion: opts.reducedMotion || 'no-preference',
    locale: 'en-GB',
    timezoneId: 'UTC',
  });
  if (opts.clipboard) await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url });
  const page = await context.newPage();
  const bridge = opts.bridge || new FakeBridge();
  bridge.page = page;
  if (opts.status) bridge.status = opts.status;
  if (opts.history) bridge.history = opts.history;
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.exposeBinding('__fakeBridgePost', (_src, text) => bridge.answer(text));
  await page.addInitScript(() => {
    // Every call is also written down in the page's origin, so a call made while the page goes away
    // (whose reply nobody waits for) can be read by the next page.
    const post = (text) => {
      try {
        localStorage.setItem('bridge-calls', (localStorage.getItem('bridge-calls') || '') + text + '\n');
      } catch {
        // storage refused: the live record of the fake is all there is
      }
      return window.__fakeBridgePost(text);
    };
    window.webkit = { messageHandlers: { talvex: { postMessage: post } } };
  });
  await page.addInitScript(pageContract().bridge);
  if (opts.clock) {
    // Paused: page timers move only when a test runs the clock, however slow the machine is.
    // Installed a minute early: a busy machine may take a while between the two calls, and pausing
    // at a time already past fails.
    await page.clock.install({ time: opts.clock - 60_000 });
    await page.clock.pauseAt(opts.clock);
  }
  await page.goto(server.url + (opts.path || 'index.html'));
  if (opts.waitRender !== false) {
    await page.waitForFunction(() => document.getElementById('state-text').textContent !== '');
    await waitFor(() => bridge.named('history_list').length >= 1, 20000, 'the first history_list');
  }
  return { page, bridge, context, errors, close: () => context.close() };
}

export async function waitFor(cond, timeout = 20000, what = 'condition') {
  const end = Date.now() + timeout;
  for (;;) {
    if (await cond()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

export function artifact(name) {
  mkdirSync(artifactsDir, { recursive: true });
  return join(artifactsDir, name);
}
