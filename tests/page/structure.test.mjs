// The markup as the script and the style sheet rely on it, the keys it uses, its fonts and its policy.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import * as h from './lib/harness.mjs';

let server;
before(async () => { server = await h.startServer(); });
after(async () => { await h.closeBrowser(); await server.close(); });

// Every element with an id, in document order, and whether it starts hidden.
const IDS = `
backend state state-text last-error:h mic-wrap:h mic-settings update:h update-text update-go recovered:h
recovered-text recovered-retry recovered-delete diag-ask:h diag-ask-text diag-ask-yes diag-ask-no
hk hk-title hk-label hk-acts hk-change hk-default hk-capture:h hk-cancel hk-result:h hk-new hk-reason hk-save
hk-other hk-cancel2 hk-problem:h wayland:h perms:h perm-ax perm-mic rosetta:h rosetta-dl diag-note:h
diag-note-text diag-copy:h problem:h h-problem f-problem p-email p-text p-error:h p-send p-cancel p-result:h
p-result-text p-done partial:h acct h-acct acct-out:h g-box google g-wait:h google-cancel f-email email
send-code f-code:h code-sent code sign-in change-email dev-limit:h dev-limit-msg dev-limit-pick dev-limit-list
limit-account:h limit-email:h acct-in:h acct-email sign-out usage-text usage-meter:h usage-fill devices-wrap:h
devices-title devices acct-error:h engine-wrap engine engine-note model-wrap h-model model-ready:h
model-loading:h model-missing:h download model-progress:h progress-text bar bar-fill model-error:h last-wrap:h
h-last last-text hist-wrap h-hist hist-empty:h hist-undo:h hist-undo-btn hist h-diag diag-auto h-prefs
autostart-wrap:h autostart sound-set text-size hist-days hist-clear hist-confirm:h hist-clear-yes
hist-clear-no lang about h-about about-version`.trim().split(/\s+/).map((x) => {
  const [id, flag] = x.split(':');
  return { id, hidden: flag === 'h' };
});

const SELECTS = {
  engine: [['cloud', 'engine_cloud'], ['local', 'engine_local']],
  'sound-set': [['pup', 'sound_pup'], ['soft-click', 'sound_soft_click'], ['bell', 'sound_bell'],
    ['warm-beep', 'sound_warm_beep'], ['quokka', 'sound_quokka'], ['ultra-minimal', 'sound_ultra_minimal'],
    ['off', 'sound_off']],
  'text-size': [['small', 'text_small'], ['medium', 'text_medium'], ['large', 'text_large'],
    ['xlarge', 'text_xlarge']],
  'hist-days': [['1', 'history_keep_1'], ['7', 'history_keep_7'], ['30', 'history_keep_30'],
    ['0', 'history_keep_forever']],
  lang: [['system', 'lang_system'], ['en', null, 'English'], ['ru', null, 'Русский']],
};

describe('Markup', () => {
  it('holds every element in order with its initial visibility, before any status record', async () => {
    const bridge = new h.FakeBridge();
    // Neither answered: the page stays as loaded.
    bridge.defer('get_status');
    bridge.defer('history_list');
    const p = await h.openPage(server, { bridge, waitRender: false });
    try {
      await bridge.waitForCall('history_list');
      const got = await p.page.evaluate(() => [...document.querySelectorAll('[id]')].map((e) => ({
        id: e.id, hidden: e.hasAttribute('hidden') })));
      assert.deepEqual(got, IDS);
      // Unlabelled: the heading keeps its fallback, keyed elements are empty, selects show their first
      // option; the engine block and the account section are visible but empty.
      const before = await p.page.evaluate(() => ({
        h1: document.querySelector('h1').textContent,
        keyed: [...document.querySelectorAll('[data-t]')].filter((e) => e.tagName !== 'H1' && e.textContent !== '').length,
        selects: [...document.querySelectorAll('select')].map((s) => s.selectedIndex),
        engine: getComputedStyle(document.getElementById('engine-wrap')).display,
        acct: getComputedStyle(document.getElementById('acct')).display,
      }));
      assert.deepEqual(before, { h1: 'Lumen Quokkas', keyed: 0, selects: [0, 0, 0, 0, 0], engine: 'block', acct: 'block' });
      bridge.status = h.status();
      await bridge.push({});
      await p.page.waitForFunction(() => document.getElementById('acct').hidden);
      assert.equal(await p.page.isHidden('#engine-wrap'), true);
    } finally {
      await p.close();
    }
  });

  it('has the selects\' options in order, the forms\' limits and only three submit buttons', async () => {
    const p = await h.openPage(server, { status: h.status({ problem_open: true }) });
    try {
      const opts = await p.page.evaluate(() => Object.fromEntries([...document.querySelectorAll('select')].map((s) =>
        [s.id, [...s.options].map((o) => [o.value, o.dataset.t || null, o.dataset.t ? null : o.textContent])])));
      const want = Object.fromEntries(Object.entries(SELECTS).map(([id, list]) =>
        [id, list.map(([v, k, text]) => [v, k, text ?? null])]));
      assert.deepEqual(opts, want);

      const submits = await p.page.evaluate(() => [...document.querySelectorAll('button')]
        .filter((b) => b.type === 'submit').map((b) => b.id));
      assert.deepEqual(submits, ['p-send', 'send-code', 'sign-in']);

      await p.page.waitForFunction(() => document.activeElement && document.activeElement.id === 'p-email');
      await p.page.keyboard.type('a'.repeat(255));
      assert.equal((await p.page.inputValue('#p-email')).length, 254);
      await p.page.focus('#p-text');
      await p.page.keyboard.insertText('b'.repeat(4001));
      assert.equal((await p.page.inputValue('#p-text')).length, 4000);
      // The browser never judges the address: the form has no validation of its own.
      assert.equal(await p.page.evaluate(() => document.getElementById('f-problem').noValidate), true);
      const fields = await p.page.evaluate(() => ['p-email', 'email', 'code', 'p-text'].map((id) => {
        const e = document.getElementById(id);
        return [id, e.maxLength, e.getAttribute('autocomplete'), e.required];
      }));
      assert.deepEqual(fields, [['p-email', 254, 'email', true], ['email', 254, 'email', true],
        ['code', 6, 'one-time-code', true], ['p-text', 4000, null, true]]);
    } finally {
      await p.close();
    }
  });
});

describe('Keys', () => {
  const html = readFileSync(join(h.uiDir, 'index.html'), 'utf8');
  const js = readFileSync(join(h.uiDir, 'app.js'), 'utf8');
  // Command names and values the script spells out that are not text keys.
  const notKeys = new Set(['no_model', 'hands_free', 'get_status', 'start_download', 'update_install',
    'open_mic_settings', 'mac_open', 'history_list', 'history_undo', 'history_delete_all', 'set_language',
    'set_sound_set', 'set_text_size', 'set_history_days', 'set_engine', 'set_autostart', 'hotkey_capture',
    'hotkey_cancel', 'hotkey_set', 'hotkey_reset', 'problem_send', 'problem_close', 'set_diag_auto',
    'account_send_code', 'account_verify', 'account_google_start', 'account_google_replace',
    'account_google_cancel', 'account_unlink', 'account_sign_out', 'account_refresh', 'open_account']);

  it('every key of the markup and the script is in both languages', () => {
    const keys = new Set();
    for (const m of html.matchAll(/data-tp?="([^"]+)"/g)) keys.add(m[1]);
    for (const m of js.matchAll(/'([a-z][a-z0-9]*(?:_[a-z0-9]+)+)'/g)) if (!notKeys.has(m[1])) keys.add(m[1]);
    // Keys the script builds from a status value.
    for (const s of ['ok', 'failed', 'interrupted', 'recording', 'cancelled']) keys.add('history_' + s);
    for (const s of ['queued', 'failed']) keys.add('diag_' + s);
    assert.ok(keys.size > 100, `found only ${keys.size} keys`);
    for (const lang of ['en', 'ru']) {
      const missing = [...keys].filter((k) => typeof h.strings[lang][k] !== 'string' || h.strings[lang][k] === '');
      assert.deepEqual(missing, [], `missing in ${lang}`);
    }
    assert.deepEqual(Object.keys(h.strings.en).sort(), Object.keys(h.strings.ru).sort());
  });
});

describe('Fake bridge', () => {
  it('knows exactly the application\'s commands', () => {
    assert.deepEqual(Object.keys(h.COMMANDS).sort(), [...h.pageContract().commands].sort());
  });
});

describe('Fonts and policy', () => {
  it('the committed fonts are the pinned package\'s files', () => {
    const pkg = join(h.sourceDir, 'tests', 'page', 'node_modules', '@fontsource-variable', 'golos-text', 'files');
    for (const [mine, theirs] of [['golos-latin.woff2', 'golos-text-latin-wght-normal.woff2'],
      ['golos-cyrillic.woff2', 'golos-text-cyrillic-wght-normal.woff2']]) {
      assert.ok(readFileSync(join(h.uiDir, 'fonts', mine)).equals(readFileSync(join(pkg, theirs))), mine);
    }
    assert.match(readFileSync(join(h.sourceDir, 'third_party', 'golos-text', 'OFL.txt'), 'utf8'), /SIL Open Font License/);
  });

  it('loads the Cyrillic face for a Russian page and draws the page in Golos', async () => {
    // Chromium measures every option of a select with the select's font, so the fixed "Русский" of
    // the language select fetches the Cyrillic file on an English page too; the real window's engine
    // is checked for the Latin-only case in tests/window.
    for (const lang of ['en', 'ru']) {
      const own = await h.startServer();
      const p = await h.openPage(own, { status: h.status({ lang, lang_choice: lang }) });
      try {
        await p.page.evaluate(() => document.fonts.ready);
        const faces = await p.page.evaluate(() => [...document.fonts].map((f) => [f.unicodeRange, f.status]));
        assert.deepEqual(faces.map((f) => f[1]), ['loaded', 'loaded'], lang);
        assert.ok(own.requests.includes('/fonts/golos-latin.woff2'), lang);
        assert.ok(own.requests.includes('/fonts/golos-cyrillic.woff2'), lang);
        const family = await p.page.evaluate(() => getComputedStyle(document.body).fontFamily);
        assert.match(family, /^Golos,/);
        const heavy = await p.page.evaluate(() => document.fonts.check('700 22px Golos', 'Lumen Quokkas'));
        assert.equal(heavy, true);
      } finally {
        await p.close();
        await own.close();
      }
    }
  });

  it('is served with the application\'s policy, which refuses inline script', async () => {
    const p = await h.openPage(server, {});
    try {
      const res = await p.page.request.get(server.url);
      assert.equal(res.headers()['content-security-policy'], h.pageContract().policy);
      assert.match(h.pageContract().policy, /script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='$/);
      const ran = await p.page.evaluate(async () => {
        const s = document.createElement('script');
        s.textContent = 'window.inlineRan = true;';
        document.body.append(s);
        await new Promise((r) => setTimeout(r, 50));
        return window.inlineRan === true;
      });
      assert.equal(ran, false);
      assert.deepEqual(p.errors, []);
    } finally {
      await p.close();
    }
  });
});
