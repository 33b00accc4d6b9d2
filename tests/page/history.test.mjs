// The history list: rows by status, copy, listen, recognise again, delete with undo, delete all, and
// the recovered banner; timers run on a controlled clock.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import * as h from './lib/harness.mjs';

let server;
before(async () => { server = await h.startServer(); });
after(async () => { await h.closeBrowser(); await server.close(); });

const NOW = Date.UTC(2026, 11, 17, 9, 30, 0);
const today = NOW / 1000 - 600;       // 09:20 UTC
const yesterday = NOW / 1000 - 86400; // 16 Dec, 09:30

const rows = (page) => page.evaluate(() => [...document.querySelectorAll('#hist li')].map((li) => ({
  id: li.dataset.id,
  meta: li.querySelector('.h-meta').textContent,
  s: li.querySelector('.h-status').dataset.s,
  text: li.querySelector('.h-text')?.textContent ?? null,
  err: li.querySelector('.h-err')?.textContent ?? null,
  buttons: [...li.querySelectorAll('.h-btns button')].map((b) => b.textContent + (b.disabled ? ' (off)' : '')),
  copyable: li.classList.contains('copyable'),
})));

async function openWith(history, opts = {}) {
  return h.openPage(server, { history, clock: NOW, ...opts });
}

async function reload(p, history, payload = null) {
  p.bridge.history = history;
  const n = p.bridge.named('history_list').length;
  await p.bridge.emit('history', payload);
  await p.bridge.waitForCall('history_list', n + 1);
  await p.page.waitForFunction((ids) => [...document.querySelectorAll('#hist li')].map((li) => li.dataset.id).join() === ids,
    history.map((e) => e.id).join());
}

const ALL = ['Copy', 'Listen', 'Recognise again', 'Delete'];
const NO_COPY = ['Listen', 'Recognise again', 'Delete'];

describe('Rows', () => {
  const table = [
    [{ status: 'ok', text: 'hello there', duration_s: 3 }, '09:20 AM · 3 s · Recognised', 'hello there', null, ALL, true],
    [{ status: 'ok', text: '', duration_s: 2.46 }, '09:20 AM · 2.5 s · Recognised', '(no speech)', null, NO_COPY, false],
    [{ status: 'ok', text: null, error: 'ignored' }, '09:20 AM · 2 s · Recognised', '(no speech)', null, NO_COPY, false],
    [{ status: 'failed', text: null, error: 'no sound' }, '09:20 AM · 2 s · Not recognised', null, 'no sound', NO_COPY, false],
    [{ status: 'failed', text: null, error: null }, '09:20 AM · 2 s · Not recognised', null, null, NO_COPY, false],
    [{ status: 'interrupted', text: 'partial', error: 'app stopped' }, '09:20 AM · 2 s · Cut off', null, 'app stopped', NO_COPY, false],
    [{ status: 'recording', text: null }, '09:20 AM · 2 s · Recording', null, null,
      ['Listen', 'Recognise again (off)', 'Delete (off)'], false],
    [{ status: 'cancelled', text: null, error: 'why' }, '09:20 AM · 2 s · Cancelled', null, 'why', ['Delete'], false],
    [{ status: 'ok', text: 'older', started_at: yesterday }, 'Dec 16, 09:30 AM · 2 s · Recognised', 'older', null, ALL, true],
  ];

  it('draws every status with its texts and buttons', async () => {
    const history = table.map(([e], i) => h.entry({ id: `r${i}`, started_at: today, duration_s: 2, ...e }));
    const p = await openWith(history);
    try {
      await p.page.waitForSelector('#hist li');
      const got = await rows(p.page);
      const want = table.map(([e, meta, text, err, buttons, copyable], i) => ({
        id: `r${i}`, meta, s: e.status, text, err, buttons, copyable }));
      assert.deepEqual(got, want);
      assert.equal(await p.page.isHidden('#hist-empty'), true);
      assert.equal(await p.page.isDisabled('#hist-clear'), false);
    } finally {
      await p.close();
    }
  });

  it('writes times and lengths the Russian way', async () => {
    const history = [h.entry({ id: 'a', started_at: today, duration_s: 2.46 }),
      h.entry({ id: 'b', started_at: yesterday, duration_s: 7 })];
    const p = await openWith(history, { status: h.status({ lang: 'ru' }) });
    try {
      await p.page.waitForSelector('#hist li');
      const metas = (await rows(p.page)).map((r) => r.meta);
      assert.deepEqual(metas, ['09:20 · 2,5 с · Распознано', '16 дек., 09:30 · 7 с · Распознано']);
    } finally {
      await p.close();
    }
  });

  it('shows "No dictations yet" when the list is empty or cannot be read', async () => {
    const bridge = new h.FakeBridge();
    bridge.on('history_list', () => new h.Reject('disk gone'));
    const p = await openWith([], { bridge });
    try {
      assert.equal(await p.page.textContent('#hist-empty'), 'No dictations yet.');
      assert.equal(await p.page.isVisible('#hist-empty'), true);
      assert.equal(await p.page.isDisabled('#hist-clear'), true);
    } finally {
      await p.close();
    }
  });
});

describe('Copy and listen', () => {
  it('copies by button or by a click on the row, shows "Copied" for 1.5 s', async () => {
    const p = await openWith([h.entry({ id: 'a', text: 'first words' }), h.entry({ id: 'b', text: '' })]);
    try {
      await p.page.waitForSelector('#hist li');
      const copy = '#hist li[data-id="a"] .h-btns button:first-child';
      await p.page.click('#hist li[data-id="a"] .h-text');
      await p.bridge.waitForCall('history_copy');
      assert.deepEqual(p.bridge.named('history_copy')[0].args, { id: 'a' });
      await p.page.waitForFunction((s) => document.querySelector(s).textContent === 'Copied', copy);
      assert.equal(await p.page.getAttribute(copy, 'data-done'), '1');
      // A status record in between does not relabel the history's buttons.
      await p.bridge.push({ phase: 'ready' });
      await p.page.clock.runFor(1400);
      assert.equal(await p.page.textContent(copy), 'Copied');
      await p.page.clock.runFor(200);
      assert.equal(await p.page.textContent(copy), 'Copy');
      assert.equal(await p.page.getAttribute(copy, 'data-done'), null);

      // Buttons inside the row act alone; the row without text copies nothing.
      await p.page.click('#hist li[data-id="a"] .h-btns button:nth-child(2)');
      await p.bridge.waitForCall('history_play');
      assert.deepEqual(p.bridge.named('history_play')[0].args, { id: 'a' });
      await p.page.click('#hist li[data-id="b"] .h-text');
      assert.equal(p.bridge.named('history_copy').length, 1);
    } finally {
      await p.close();
    }
  });

  it('leaves a click that ends a text selection alone, and a refused copy as "Copy"', async () => {
    const p = await openWith([h.entry({ id: 'a', text: 'select me please' })]);
    try {
      await p.page.waitForSelector('#hist li');
      const box = await p.page.locator('#hist li .h-text').boundingBox();
      await p.page.mouse.move(box.x + 2, box.y + box.height / 2);
      await p.page.mouse.down();
      await p.page.mouse.move(box.x + 60, box.y + box.height / 2, { steps: 5 });
      await p.page.mouse.up();
      assert.notEqual(await p.page.evaluate(() => String(getSelection())), '');
      assert.equal(p.bridge.named('history_copy').length, 0);

      await p.page.evaluate(() => getSelection().removeAllRanges());
      p.bridge.on('history_copy', () => new h.Reject('clipboard failed'));
      await p.page.click('#hist li .h-btns button:first-child');
      await p.bridge.waitForCall('history_copy');
      await p.page.clock.runFor(100);
      assert.equal(await p.page.textContent('#hist li .h-btns button:first-child'), 'Copy');
      assert.deepEqual(p.errors, []);
    } finally {
      await p.close();
    }
  });
});

describe('Recognise again', () => {
  it('marks the row until its end arrives, and at once on a refusal', async () => {
    const list = [h.entry({ id: 'a', status: 'failed', text: null, error: 'x' }), h.entry({ id: 'b', status: 'failed', text: null })];
    const p = await openWith(list);
    try {
      await p.page.waitForSelector('#hist li');
      await p.page.click('#hist li[data-id="a"] button:has-text("Recognise again")');
      await p.bridge.waitForCall('history_retry');
      let r = (await rows(p.page))[0];
      assert.deepEqual([r.s, r.meta.endsWith('Recognising…'), r.buttons[1]], ['working', true, 'Recognise again (off)']);
      // Another change of the history keeps it working; its own end does not.
      await reload(p, list, null);
      assert.equal((await rows(p.page))[0].s, 'working');
      await reload(p, [h.entry({ id: 'a', text: 'now heard' }), list[1]], 'a');
      r = (await rows(p.page))[0];
      assert.deepEqual([r.s, r.text], ['ok', 'now heard']);

      p.bridge.on('history_retry', () => new h.Reject('no such dictation'));
      await p.page.click('#hist li[data-id="b"] button:has-text("Recognise again")');
      await p.page.waitForFunction(() => document.querySelector('#hist li[data-id="b"] .h-status').dataset.s === 'failed');
    } finally {
      await p.close();
    }
  });

  it('acts on the recovered dictation from its banner', async () => {
    const rec = h.entry({ id: 'rec-1', status: 'interrupted', text: null, duration_s: 4 });
    const p = await openWith([rec], { status: h.status({ recovered: rec }) });
    try {
      await p.page.click('#recovered-retry');
      assert.deepEqual((await p.bridge.waitForCall('history_retry')).args, { id: 'rec-1' });
      await p.page.click('#recovered-delete');
      assert.deepEqual((await p.bridge.waitForCall('history_delete')).args, { id: 'rec-1' });
      assert.equal(await p.page.isVisible('#hist-undo'), true);
    } finally {
      await p.close();
    }
  });
});

describe('Delete and undo', () => {
  const list = [h.entry({ id: 'a' }), h.entry({ id: 'b' }), h.entry({ id: 'c' })];
  const del = (p, id) => p.page.click(`#hist li[data-id="${id}"] button:has-text("Delete")`);

  it('undoes only the last of two deletes within the window', async () => {
    const p = await openWith(list);
    try {
      await p.page.waitForSelector('#hist li');
      await del(p, 'a');
      await p.bridge.waitForCall('history_delete');
      assert.equal(await p.page.isVisible('#hist-undo'), true);
      assert.equal(await p.page.textContent('#hist-undo span'), 'Dictation deleted.');
      await reload(p, list.slice(1));  // the program's event removes the row
      await p.page.clock.runFor(3000);
      await del(p, 'b');
      await p.bridge.waitForCall('history_delete', 2);
      await p.page.clock.runFor(5000);  // 8 s after the first delete: the bar restarted with the second
      assert.equal(await p.page.isVisible('#hist-undo'), true);
      await p.page.click('#hist-undo-btn');
      assert.deepEqual((await p.bridge.waitForCall('history_undo')).args, { id: 'b' });
      assert.equal(await p.page.isHidden('#hist-undo'), true);
      assert.equal(p.bridge.named('history_undo').length, 1);
    } finally {
      await p.close();
    }
  });

  it('closes the undo bar 5.5 s after the delete', async () => {
    const p = await openWith(list);
    try {
      await p.page.waitForSelector('#hist li');
      await del(p, 'c');
      await p.bridge.waitForCall('history_delete');
      await p.page.clock.runFor(5400);
      assert.equal(await p.page.isVisible('#hist-undo'), true);
      await p.page.clock.runFor(200);
      assert.equal(await p.page.isHidden('#hist-undo'), true);
    } finally {
      await p.close();
    }
  });
});

describe('Delete all', () => {
  const many = (n) => Array.from({ length: n }, (_, i) => h.entry({ id: `e${i}` }));

  it('confirms with the count, keeps it across renders, and closes when done', async () => {
    const p = await openWith(many(12));
    try {
      await p.page.waitForSelector('#hist li');
      await p.page.click('#hist-clear');
      assert.equal(await p.page.textContent('#hist-clear-yes'), 'Yes, delete 12');
      assert.deepEqual([await p.page.isHidden('#hist-clear'), await p.page.isVisible('#hist-confirm')], [true, true]);
      await p.bridge.push({ phase: 'recording' });
      assert.equal(await p.page.textContent('#hist-clear-yes'), 'Yes, delete 12');
      await p.bridge.push({ lang: 'ru' });
      assert.equal(await p.page.textContent('#hist-clear-yes'), 'Да, удалить: 12');
      await p.bridge.push({ lang: 'en' });

      await p.page.click('#hist-clear-no');
      assert.deepEqual([await p.page.isVisible('#hist-clear'), await p.page.isHidden('#hist-confirm')], [true, true]);

      const refused = p.bridge.defer('history_delete_all');
      await p.page.click('#hist-clear');
      await p.page.click('#hist-clear-yes');
      await p.bridge.waitForCall('history_delete_all');
      refused.reject('disk full');
      await p.page.clock.runFor(50);
      assert.equal(await p.page.isVisible('#hist-confirm'), true);

      p.bridge.handlers.delete('history_delete_all');
      await p.page.click('#hist-clear-yes');
      await p.bridge.waitForCall('history_delete_all', 2);
      await p.page.waitForFunction(() => document.getElementById('hist-confirm').hidden);
    } finally {
      await p.close();
    }
  });

  it('an empty list closes the confirmation; 200 rows count 200', async () => {
    const p = await openWith(many(200));
    try {
      await p.page.waitForFunction(() => document.querySelectorAll('#hist li').length === 200);
      await p.page.click('#hist-clear');
      assert.equal(await p.page.textContent('#hist-clear-yes'), 'Yes, delete 200');
      await reload(p, []);
      assert.deepEqual([await p.page.isHidden('#hist-confirm'), await p.page.isVisible('#hist-clear'),
        await p.page.isDisabled('#hist-clear')], [true, true, true]);
    } finally {
      await p.close();
    }
  });
});
