// Computed styles of the states the script writes, the dark palette, the dictation text size, reduced
// motion; and screenshots of the page in light and dark, English and Russian.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import * as h from './lib/harness.mjs';

let server;
before(async () => { server = await h.startServer(); });
after(async () => { await h.closeBrowser(); await server.close(); });

const style = (page, sel, props) => page.evaluate(([s, ps]) => {
  const cs = getComputedStyle(document.querySelector(s));
  return Object.fromEntries(ps.map((x) => [x, cs.getPropertyValue(x)]));
}, [sel, props]);

const busy = { update: { version: '0.2.0', installing: false, waiting: false, done: 0, total: 0, error: null },
  problem_open: true, hotkey_default: false, hotkey_label: 'Ctrl+F9' };

describe('Palette', () => {
  it('dark mode fills buttons in brand yellow, leaves ghost and link buttons in the palette', async () => {
    const p = await h.openPage(server, { colorScheme: 'dark', status: h.status(busy) });
    try {
      for (const sel of ['#p-send', '#update-go']) {
        assert.deepEqual(await style(p.page, sel, ['background-color', 'color', 'border-top-color']),
          { 'background-color': 'rgb(242, 182, 48)', color: 'rgb(23, 21, 15)', 'border-top-color': 'rgb(242, 182, 48)' }, sel);
      }
      assert.deepEqual(await style(p.page, '#hk-change', ['background-color', 'color']),
        { 'background-color': 'rgba(0, 0, 0, 0)', color: 'rgb(241, 237, 228)' });
      assert.deepEqual(await style(p.page, '#hk-default', ['background-color', 'color']),
        { 'background-color': 'rgba(0, 0, 0, 0)', color: 'rgb(167, 162, 151)' });
      assert.equal((await style(p.page, 'body', ['background-color']))['background-color'], 'rgb(22, 21, 18)');
    } finally {
      await p.close();
    }
  });

  it('light mode fills buttons in ink with surface text', async () => {
    const p = await h.openPage(server, { status: h.status(busy) });
    try {
      assert.deepEqual(await style(p.page, '#p-send', ['background-color', 'color']),
        { 'background-color': 'rgb(27, 26, 23)', color: 'rgb(255, 253, 248)' });
      assert.equal((await style(p.page, 'body', ['background-color']))['background-color'], 'rgb(244, 241, 234)');
    } finally {
      await p.close();
    }
  });
});

describe('History buttons', () => {
  // The copied state, a disabled button and a plain one, in each palette: --ok, --ink-2 and --ink.
  const palettes = {
    light: { copied: 'rgb(47, 125, 79)', disabled: 'rgb(93, 90, 82)', plain: 'rgb(27, 26, 23)' },
    dark: { copied: 'rgb(95, 191, 133)', disabled: 'rgb(167, 162, 151)', plain: 'rgb(241, 237, 228)' },
  };
  for (const [scheme, want] of Object.entries(palettes)) {
    it(`keeps the Copied and disabled looks in ${scheme} mode`, async () => {
      const now = Date.UTC(2026, 11, 17, 9, 30);
      const history = [h.entry({ id: 'ok', started_at: now / 1000 - 60 }),
        h.entry({ id: 'rec', started_at: now / 1000 - 120, status: 'recording', text: null })];
      // The paused clock keeps "Copied" on the button for as long as the test looks at it; reduced
      // motion drops the colour fade, so what is read is the state's own colour.
      const p = await h.openPage(server, { colorScheme: scheme, reducedMotion: 'reduce', history, clock: now });
      try {
        const copy = '#hist li[data-id="ok"] .h-btns button:first-child';
        await p.page.waitForSelector(copy);
        await p.page.click(copy);
        await p.page.waitForSelector(`${copy}[data-done]`);
        const look = (sel) => style(p.page, sel, ['color', 'background-color', 'text-decoration-line', 'opacity']);
        assert.deepEqual(await look(copy),
          { color: want.copied, 'background-color': 'rgba(0, 0, 0, 0)', 'text-decoration-line': 'none', opacity: '1' });
        const retry = '#hist li[data-id="rec"] .h-btns button:nth-child(2)';
        const del = '#hist li[data-id="rec"] .h-btns button:nth-child(3)';
        assert.equal(await p.page.evaluate(([a, b]) => document.querySelector(a).disabled && document.querySelector(b).disabled,
          [retry, del]), true);
        const disabled = { color: want.disabled, 'background-color': 'rgba(0, 0, 0, 0)', 'text-decoration-line': 'none',
          opacity: '1' };
        assert.deepEqual(await look(retry), disabled);
        await p.page.hover(del, { force: true });
        assert.deepEqual(await look(del), disabled, 'a disabled button does not light up under the pointer');
        assert.deepEqual(await look('#hist li[data-id="rec"] .h-btns button:first-child'),
          { color: want.plain, 'background-color': 'rgba(0, 0, 0, 0)', 'text-decoration-line': 'underline', opacity: '1' });
      } finally {
        await p.close();
      }
    });
  }
});

describe('Layout', () => {
  it('puts the key block 2 px below the how-to line', async () => {
    const p = await h.openPage(server, {});
    try {
      const gap = await p.page.evaluate(() =>
        document.getElementById('hk').getBoundingClientRect().top - document.querySelector('.howto').getBoundingClientRect().bottom);
      assert.equal(gap, 2);
    } finally {
      await p.close();
    }
  });
});

describe('States', () => {
  it('sizes only the dictated texts by the text size', async () => {
    const p = await h.openPage(server, { history: [h.entry()], status: h.status({ last_text: 'a', partial: 'b' }) });
    try {
      await p.page.waitForSelector('#hist .h-text');
      const sizes = () => p.page.evaluate(() => ['#last-text', '#partial', '#hist .h-text', '.howto', 'body', '#hk-label']
        .map((s) => getComputedStyle(document.querySelector(s)).fontSize));
      for (const [size, dict] of [['small', '11px'], ['medium', '12px'], ['large', '15px'], ['xlarge', '18px']]) {
        await p.bridge.push({ last_text: 'a', partial: 'b', text_size: size });
        assert.equal(await p.page.evaluate(() => document.documentElement.dataset.textSize), size);
        assert.deepEqual(await sizes(), [dict, dict, dict, '13px', '15px', '13px'], size);
      }
    } finally {
      await p.close();
    }
  });

  it('colours and moves the state dot by phase; blocked is red and still', async () => {
    const p = await h.openPage(server, {});
    try {
      const dot = async (over) => {
        await p.bridge.push(over);
        return style(p.page, '#state .dot', ['background-color', 'animation-name', 'animation-duration']);
      };
      assert.deepEqual(await dot({ phase: 'ready' }),
        { 'background-color': 'rgb(47, 125, 79)', 'animation-name': 'none', 'animation-duration': '0s' });
      assert.deepEqual(await dot({ phase: 'recording' }),
        { 'background-color': 'rgb(214, 54, 31)', 'animation-name': 'pulse-live', 'animation-duration': '1.1s' });
      assert.deepEqual(await dot({ phase: 'transcribing' }),
        { 'background-color': 'rgb(27, 26, 23)', 'animation-name': 'pulse-busy', 'animation-duration': '0.8s' });
      assert.deepEqual(await dot({ phase: 'no_model' }),
        { 'background-color': 'rgb(93, 90, 82)', 'animation-name': 'none', 'animation-duration': '0s' });
      assert.deepEqual(await dot({ phase: 'downloading', hotkey_broken: true }),
        { 'background-color': 'rgb(214, 54, 31)', 'animation-name': 'none', 'animation-duration': '0s' });
      await p.bridge.push({ hotkey_problem: 'broken', hotkey_broken: true });
      assert.notEqual((await style(p.page, '#hk-problem', ['box-shadow']))['box-shadow'], 'none');
      await p.bridge.push({ hotkey_problem: 'conflict', hotkey_broken: false });
      assert.equal((await style(p.page, '#hk-problem', ['box-shadow']))['box-shadow'], 'none');
    } finally {
      await p.close();
    }
  });

  it('stops every dot when the desktop asks for reduced motion', async () => {
    const p = await h.openPage(server, { reducedMotion: 'reduce', status: h.status({ phase: 'recording', hotkey_capturing: true }) });
    try {
      assert.equal((await style(p.page, '#state .dot', ['animation-name']))['animation-name'], 'none');
      assert.equal((await style(p.page, '#hk-capture .hk-dot', ['animation-name']))['animation-name'], 'none');
    } finally {
      await p.close();
    }
  });

  it('lets the user select dictated texts, errors and notes, and nothing else', async () => {
    const p = await h.openPage(server, { history: [h.entry()], status: h.status({ last_text: 'a', last_error: 'e',
      diag_note: { state: 'queued', id: null } }) });
    try {
      await p.page.waitForSelector('#hist .h-text');
      const sel = await p.page.evaluate(() => Object.fromEntries(['#last-text', '#last-error', '#diag-note', '#hist .h-text',
        'h1', '#state-text', '.howto', '#hist .h-meta'].map((s) => [s, getComputedStyle(document.querySelector(s)).userSelect])));
      assert.deepEqual(sel, { '#last-text': 'text', '#last-error': 'text', '#diag-note': 'text', '#hist .h-text': 'text',
        h1: 'none', '#state-text': 'none', '.howto': 'none', '#hist .h-meta': 'none' });
    } finally {
      await p.close();
    }
  });
});

describe('Screenshots', () => {
  it('saves the page in light and dark, English and Russian', async () => {
    const now = Date.UTC(2026, 11, 17, 9, 30) / 1000;
    const history = [
      h.entry({ id: 'a', started_at: now - 60, duration_s: 4.2, text: 'Meeting moved to Thursday, 10 am.' }),
      h.entry({ id: 'b', started_at: now - 86400, duration_s: 2.46, status: 'failed', text: null, error: 'no speech' }),
      h.entry({ id: 'c', started_at: now - 90000, duration_s: 1, status: 'cancelled', text: null }),
    ];
    for (const scheme of ['light', 'dark']) {
      for (const lang of ['en', 'ru']) {
        const rec = h.status({ lang, lang_choice: lang, phase: 'recording', last_text: lang === 'ru'
          ? 'Встреча переносится на четверг.' : 'Meeting moved to Thursday, 10 am.',
        update: { version: '0.1.21', installing: false, waiting: false, done: 0, total: 0, error: null }, diag_ask: false });
        const p = await h.openPage(server, { colorScheme: scheme, status: rec, history, clock: now * 1000 });
        try {
          await p.page.waitForSelector('#hist li');
          await p.page.evaluate(() => document.fonts.ready);
          await p.page.screenshot({ path: h.artifact(`page-${scheme}-${lang}.png`), fullPage: true, animations: 'disabled' });
        } finally {
          await p.close();
        }
      }
    }
  });
});
