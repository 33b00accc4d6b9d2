// Drawing the page from status records: the state line, the model block, the update banner, the error
// line, the language switch and text lookups.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import * as h from './lib/harness.mjs';

let server;
let p;
before(async () => {
  server = await h.startServer();
  p = await h.openPage(server, {});
});
after(async () => {
  await p.close();
  await h.closeBrowser();
  await server.close();
});

const EN = h.strings.en;
const cloud = { cloud_offered: true, cloud_ready: true, engine: 'cloud', backend: 'cloud',
  account: { email: 'a@example.com', me: null } };

// Pushes a record and waits until the page has drawn it (the About line carries a marker).
let seq = 0;
async function draw(over) {
  const version = `9.9.${++seq}`;
  await p.bridge.push({ ...over, version });
  await p.page.waitForFunction((v) => document.getElementById('about-version').textContent.endsWith(v), version);
}

const read = (sel, what = 'text') => p.page.evaluate(([s, w]) => {
  const e = document.querySelector(s);
  if (!e) return null;
  if (w === 'text') return e.textContent;
  if (w === 'hidden') return e.hidden;
  return e.getAttribute(w);
}, [sel, what]);

describe('State line', () => {
  const cases = [
    ['cloud ready overrides loading', { phase: 'loading', ...cloud }, 'Ready: hold AltGr and speak', 'ready', '0'],
    ['cloud ready overrides no model', { phase: 'no_model', ...cloud }, 'Ready: hold AltGr and speak', 'ready', '0'],
    ['broken key without a model', { phase: 'no_model', hotkey_broken: true }, EN.tray_no_model, 'no_model', '1'],
    ['broken key when ready', { phase: 'ready', hotkey_broken: true }, EN.window_hotkey_failed, 'ready', '1'],
    ['broken key with the cloud, downloading', { phase: 'downloading', hotkey_broken: true, ...cloud },
      EN.window_hotkey_failed, 'ready', '1'],
    ['Esc wins over the limit', { phase: 'recording', esc_hint: true, limit_warn: true }, EN.esc_again, 'recording', '0'],
    ['limit while hands-free', { phase: 'hands_free', limit_warn: true }, EN.limit_soon, 'hands_free', '0'],
    ['Esc hint outside a dictation', { phase: 'ready', esc_hint: true }, 'Ready: hold AltGr and speak', 'ready', '0'],
    ['loading', { phase: 'loading' }, EN.model_loading, 'loading', '0'],
    ['downloading', { phase: 'downloading' }, EN.tray_no_model, 'downloading', '0'],
    ['recording with the cloud', { phase: 'recording', ...cloud }, EN.tray_recording, 'recording', '0'],
    ['hands-free', { phase: 'hands_free' }, 'Listening… tap AltGr to finish', 'hands_free', '0'],
    ['transcribing', { phase: 'transcribing' }, EN.tray_transcribing, 'transcribing', '0'],
    ['an unknown phase', { phase: 'pondering' }, 'Ready: hold AltGr and speak', 'pondering', '0'],
    ['another key label', { phase: 'ready', hotkey_label: 'Ctrl+F9' }, 'Ready: hold Ctrl+F9 and speak', 'ready', '0'],
  ];
  for (const [name, over, text, phase, blocked] of cases) {
    it(name, async () => {
      await draw(over);
      assert.deepEqual([await read('#state-text'), await read('#state', 'data-phase'), await read('#state', 'data-blocked')],
        [text, phase, blocked]);
    });
  }

  it('names the engine in the header, never the local engine\'s own name', async () => {
    for (const [backend, word] of [['cloud', EN.engine_cloud], ['parakeet-local', EN.engine_local], [null, '']]) {
      await draw({ backend });
      assert.equal(await read('#backend'), word);
    }
  });
});

describe('Model block', () => {
  it('shows progress, including a download whose total is not known yet', async () => {
    await draw({ phase: 'downloading', model: { present: false, downloading: true, done: 0, total: 0, error: null } });
    assert.equal(await read('#progress-text'), '0% · 0 / 0 MB');
    assert.equal(await read('#bar', 'aria-valuenow'), '0');
    assert.equal(await p.page.evaluate(() => document.getElementById('bar-fill').style.width), '0%');
    assert.equal(await read('#model-missing', 'hidden'), true);

    await draw({ phase: 'downloading', model: { present: false, downloading: true, done: 248512512, total: 671088640, error: null } });
    assert.equal(await read('#progress-text'), '37% · 237 / 640 MB');
    assert.equal(await read('#bar', 'aria-valuenow'), '37');
  });

  it('offers the download, and a retry after an error', async () => {
    await draw({ phase: 'no_model', model: { present: false, downloading: false, done: 0, total: 0, error: null } });
    assert.deepEqual([await read('#model-missing', 'hidden'), await read('#download'), await read('#model-error', 'hidden')],
      [false, EN.model_download, true]);
    await draw({ phase: 'no_model', model: { present: false, downloading: false, done: 5, total: 9, error: 'No space left' } });
    assert.deepEqual([await read('#download'), await read('#model-error'), await read('#model-error', 'hidden')],
      [EN.model_retry, 'No space left', false]);
    const n = p.bridge.named('start_download').length;
    await p.page.click('#download');
    await p.bridge.waitForCall('start_download', n + 1);
    await draw({ phase: 'ready' });
    assert.deepEqual([await read('#model-ready', 'hidden'), await read('#model-missing', 'hidden')], [false, true]);
    await draw({ phase: 'loading' });
    assert.equal(await read('#model-loading', 'hidden'), false);
  });
});

describe('Update banner', () => {
  const u = (over) => ({ version: '0.2.0', installing: false, waiting: false, done: 0, total: 0, error: null, ...over });
  const cases = [
    [u({ error: 'bad signature', installing: false }), 'The update failed: bad signature', true, false, EN.update_retry],
    [u({ waiting: true }), 'Version 0.2.0 will be installed when the dictation ends.', false, false, EN.update_btn],
    [u({ installing: true, done: 200, total: 200 }), 'Installing version 0.2.0…', false, true, EN.update_btn],
    [u({ installing: true, done: 50, total: 200 }), 'Downloading version 0.2.0: 25%', false, true, EN.update_btn],
    [u({ installing: true, done: 3 * 1048576, total: 0 }), 'Downloading version 0.2.0: 3 MB', false, true, EN.update_btn],
    [u({}), 'Version 0.2.0 is available.', false, false, EN.update_btn],
  ];
  it('draws the five states and the failure mark', async () => {
    for (const [update, text, failed, goHidden, goText] of cases) {
      await draw({ update });
      const got = await p.page.evaluate(() => {
        const b = document.getElementById('update');
        const go = document.getElementById('update-go');
        return [b.hidden, document.getElementById('update-text').textContent, b.classList.contains('failed'), go.hidden, go.textContent];
      });
      assert.deepEqual(got, [false, text, failed, goHidden, goText], text);
    }
    await draw({ update: null });
    assert.equal(await read('#update', 'hidden'), true);
  });

  it('asks to install, and ignores a refusal', async () => {
    p.bridge.on('update_install', () => new h.Reject('no update'));
    await draw({ update: u({}) });
    await p.page.click('#update-go');
    await p.bridge.waitForCall('update_install');
    assert.deepEqual(p.errors, []);
  });
});

describe('Texts', () => {
  it('shows the error line after its prefix, and hides it when empty', async () => {
    await draw({ last_error: EN.password_field });
    assert.equal(await read('#last-error'), "Error: Password field: the text wasn't pasted or saved");
    assert.equal(await read('#last-error', 'hidden'), false);
    await draw({ last_error: '' });
    assert.equal(await read('#last-error', 'hidden'), true);
  });

  it('puts outside text in as text, never as markup', async () => {
    const evil = '<img src=x onerror="window.pwned=1">&amp; $& {key}';
    await draw({ last_text: evil, partial: evil, last_error: evil, hotkey_problem: evil, model: { error: evil } });
    const got = await p.page.evaluate(() => ({
      texts: ['last-text', 'partial', 'hk-problem', 'model-error'].map((id) => document.getElementById(id).textContent),
      error: document.getElementById('last-error').textContent,
      images: document.querySelectorAll('img').length,
      pwned: window.pwned === 1,
    }));
    assert.deepEqual(got, { texts: [evil, evil, evil, evil], error: 'Error: ' + evil, images: 0, pwned: false });
  });

  it('fills placeholders from own members only, with values taken literally', async () => {
    const strings = { ...EN, about_version: '{constructor} {toString} {missing} {key} v{version}',
      problem_sent: '[{id}] [{email}]', history_clear_yes: '{n} of {n}' };
    await draw({ strings, hotkey_label: '$&', problem_open: true,
      problem_note: { state: 'sent', id: "$'$1", email: 'a$&b@example.com' } });
    assert.match(await read('#about-version'), /^\{constructor\} \{toString\} \{missing\} \$& v9\.9\.\d+$/);
    assert.equal(await read('#p-result-text'), "[$'$1] [a$&b@example.com]");
    assert.equal(await read('#hist-clear-yes'), '0 of {n}');
    // A key missing from the table shows as itself.
    const { how_to: _, ...fewer } = EN;
    await draw({ strings: fewer });
    assert.equal(await read('.howto'), 'how_to');
  });

  it('keeps the recovered banner\'s entry and rounds its length', async () => {
    await draw({ recovered: h.entry({ id: 'r-1', status: 'interrupted', duration_s: 12.6, text: null }) });
    assert.equal(await read('#recovered', 'data-id'), 'r-1');
    assert.match(await read('#recovered-text'), /^A dictation of 13 s was cut off/);
    await draw({ recovered: null });
    assert.equal(await read('#recovered', 'hidden'), true);
  });

  it('selects the retention, with "Forever" for no limit and nothing for an odd value', async () => {
    for (const [days, want] of [[null, 0], [1, 1], [7, 7], [30, 30], [3, -1]]) {
      await draw({ history_days: days });
      const got = await p.page.evaluate(() => {
        const s = document.getElementById('hist-days');
        return s.selectedIndex < 0 ? -1 : Number(s.value);
      });
      assert.equal(got, want, String(days));
    }
  });
});

describe('Language and repeated records', () => {
  it('relabels everything in Russian, keeps a focused control\'s choice and redraws the history', async () => {
    p.bridge.history = [h.entry({ id: 'x1', status: 'failed', text: null, error: 'no sound' })];
    await p.bridge.emit('history', null);
    await p.page.waitForFunction(() => document.querySelector('#hist li .h-status')?.textContent === 'Not recognised');
    await draw({ lang: 'en', problem_open: false });
    await p.page.selectOption('#sound-set', 'bell');
    await p.page.focus('#sound-set');
    const ru = h.strings.ru;
    await draw({ lang: 'ru', lang_choice: 'ru', strings: ru, sound_set: 'pup' });
    // The engine note is set after the sweep, by the engine in use.
    assert.equal(await read('#engine-note'), ru.engine_local_note);
    const wrong = await p.page.evaluate((tbl) => [...document.querySelectorAll('[data-t]')]
      .filter((e) => e.id !== 'engine-note')
      .filter((e) => e.textContent !== tbl[e.dataset.t].split('{key}').join('AltGr'))
      .map((e) => e.dataset.t), ru);
    assert.deepEqual(wrong, []);
    const placeholders = await p.page.evaluate(() => [...document.querySelectorAll('[data-tp]')].map((e) => e.placeholder));
    assert.deepEqual(placeholders, [ru.email_placeholder, ru.problem_placeholder, ru.email_placeholder]);
    assert.equal(await p.page.evaluate(() => document.documentElement.lang), 'ru');
    assert.equal(await p.page.inputValue('#sound-set'), 'bell');
    assert.equal(await p.page.inputValue('#lang'), 'ru');
    assert.equal(await read('#hist li .h-status'), 'Не распознано');
    assert.match(await read('#hist li .h-meta'), / с · /);
    // Once it loses the focus, the next record sets it.
    await p.page.focus('#lang');
    await draw({ lang: 'ru', strings: ru, sound_set: 'pup' });
    assert.equal(await p.page.inputValue('#sound-set'), 'pup');
  });

  it('draws the same record twice to the same page', async () => {
    const rec = h.status({ phase: 'downloading', last_text: 'hi', last_error: 'x', update: { version: '1', installing: true,
      waiting: false, done: 1, total: 2, error: null }, recovered: h.entry({ status: 'interrupted' }),
    model: { downloading: true, done: 1, total: 3 }, diag_note: { state: 'sent', id: 'R1' }, problem_open: true,
    hotkey_problem: 'p', hotkey_broken: true, version: 'same' });
    const signedIn = { ...rec, local_engine: false, account: { email: 'me@example.com', me: { email: 'me@example.com',
      usage: { month: '2026-12', used_s: 100, cap_s: 3600 }, max_devices: 3,
      devices: [{ id: 'd1', name: 'PC', platform: 'linux', last_seen: '2026-12-01', current: true },
        { id: 'd2', name: 'Laptop', platform: 'windows', last_seen: null, current: false }] } } };
    for (const r of [rec, signedIn]) {
      await p.bridge.push(r);
      const first = await p.page.evaluate(() => document.body.innerHTML);
      await p.bridge.push(r);
      assert.equal(await p.page.evaluate(() => document.body.innerHTML), first);
    }
    assert.deepEqual(p.errors, []);
  });
});
