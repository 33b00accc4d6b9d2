// The settings controls' commands, and the capture of a new dictation key on the page.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import * as h from './lib/harness.mjs';

let server;
before(async () => { server = await h.startServer(); });
after(async () => { await h.closeBrowser(); await server.close(); });

describe('Settings', () => {
  it('each control sends its one command with its arguments', async () => {
    const p = await h.openPage(server, { status: h.status({ cloud_offered: true, engine: 'local',
      account: { email: 'a@example.com', me: null }, autostart: true, history_days: 7 }) });
    try {
      const steps = [
        [() => p.page.selectOption('#lang', 'ru'), 'set_language', { lang: 'ru' }],
        [() => p.page.selectOption('#lang', 'system'), 'set_language', { lang: 'system' }],
        [() => p.page.selectOption('#sound-set', 'warm-beep'), 'set_sound_set', { set: 'warm-beep' }],
        [() => p.page.selectOption('#text-size', 'xlarge'), 'set_text_size', { size: 'xlarge' }],
        [() => p.page.selectOption('#hist-days', '0'), 'set_history_days', { days: null }],
        [() => p.page.selectOption('#hist-days', '1'), 'set_history_days', { days: 1 }],
        [() => p.page.selectOption('#hist-days', '30'), 'set_history_days', { days: 30 }],
        [() => p.page.selectOption('#engine', 'cloud'), 'set_engine', { engine: 'cloud' }],
        [() => p.page.uncheck('#autostart'), 'set_autostart', { on: false }],
        [() => p.page.check('#diag-auto'), 'set_diag_auto', { on: true }],
      ];
      for (const [act, cmd, args] of steps) {
        const before = p.bridge.appCalls().length;
        await act();
        await h.waitFor(() => p.bridge.appCalls().length > before, 20000, cmd);
        assert.deepEqual(p.bridge.appCalls().slice(before).map((c) => [c.cmd, c.args]), [[cmd, args]]);
      }
      // The engine's note follows the engine in use.
      assert.equal(await p.page.textContent('#engine-note'), h.strings.en.engine_local_note);
      await p.page.focus('#about-version').catch(() => {});
      await p.bridge.push({ cloud_offered: true, engine: 'cloud', account: { email: 'a@example.com', me: null } });
      assert.equal(await p.page.textContent('#engine-note'), h.strings.en.engine_cloud_note);
    } finally {
      await p.close();
    }
  });
});

const capturing = { hotkey_capturing: true };
const captured = (over) => ({ text: 'Ctrl+F9', label: 'Ctrl+F9', verdict: 'ok', reason: null, ...over });

async function panel(page) {
  return page.evaluate(() => {
    const vis = (id) => !document.getElementById(id).hidden;
    return {
      capture: vis('hk-capture'), result: vis('hk-result'), acts: vis('hk-acts'),
      key: vis('hk-new') ? document.getElementById('hk-new').textContent : null,
      reason: document.getElementById('hk-reason').textContent,
      v: document.getElementById('hk-reason').dataset.v ?? null,
      save: vis('hk-save') ? document.getElementById('hk-save').textContent : null,
      other: vis('hk-other'),
      focus: document.activeElement ? document.activeElement.id : null,
    };
  });
}

describe('Dictation key', () => {
  it('captures: swallows keys while capturing, shows the verdict, saves', async () => {
    const p = await h.openPage(server, {});
    try {
      await p.page.evaluate(() => {
        window.seen = [];
        document.addEventListener('keydown', (e) => window.seen.push(e.key));
      });
      await p.page.click('#hk-change');
      await p.bridge.waitForCall('hotkey_capture');
      // Space as the new key, before the program's record arrives: the clicked button lost the focus.
      await p.page.keyboard.press('Space');
      assert.equal(p.bridge.named('hotkey_capture').length, 1);
      assert.notEqual(await p.page.evaluate(() => document.activeElement.id), 'hk-change');

      await p.bridge.push(capturing);
      const open = await panel(p.page);
      assert.deepEqual([open.capture, open.result, open.acts], [true, false, false]);
      await p.page.focus('#hk-cancel');
      await p.page.evaluate(() => { window.seen = []; });
      for (const key of ['Space', 'Enter', 'Tab', 'Alt', 'a']) await p.page.keyboard.press(key);
      assert.deepEqual(await p.page.evaluate(() => [window.seen, document.activeElement.id]), [[], 'hk-cancel']);
      assert.equal(p.bridge.named('hotkey_cancel').length, 0);

      // The record that ends capturing may come after the result.
      await p.bridge.emit('hotkey-captured', captured({}));
      assert.equal((await panel(p.page)).result, false);
      await p.bridge.push({ hotkey_capturing: false });
      assert.deepEqual(await panel(p.page), { capture: false, result: true, acts: false, key: 'Ctrl+F9', reason: '',
        v: 'ok', save: 'Save', other: false, focus: 'hk-save' });

      await p.page.click('#hk-save');
      assert.deepEqual((await p.bridge.waitForCall('hotkey_set')).args, { text: 'Ctrl+F9' });
      await p.page.waitForFunction(() => document.getElementById('hk-result').hidden);
      assert.equal(await p.page.isVisible('#hk-acts'), true);
    } finally {
      await p.close();
    }
  });

  it('shows each verdict with its buttons and focus', async () => {
    const p = await h.openPage(server, {});
    try {
      const EN = h.strings.en;
      const cases = [
        [captured({ verdict: 'confirm', text: 'F', label: 'F', reason: 'F will stop typing in other apps while Lumen Quokkas runs.' }),
          { key: 'F', v: 'confirm', save: 'Save anyway', other: true, focus: 'hk-save' }],
        [captured({ verdict: 'reject', text: 'Ctrl+V', label: 'Ctrl+V', reason: 'Ctrl+V is how the text is pasted: pick another key.' }),
          { key: 'Ctrl+V', v: 'reject', save: null, other: true, focus: 'hk-other' }],
        [captured({ verdict: 'reject', text: null, label: null, reason: EN.key_reject_esc }),
          { key: null, v: 'reject', save: null, other: true, focus: 'hk-other' }],
        [captured({}), { key: 'Ctrl+F9', v: 'ok', save: 'Save', other: false, focus: 'hk-save' }],
      ];
      for (const [v, want] of cases) {
        await p.bridge.emit('hotkey-captured', v);
        const got = await panel(p.page);
        assert.deepEqual({ key: got.key, v: got.v, save: got.save, other: got.other, focus: got.focus }, want, v.verdict);
        assert.equal(got.reason, v.reason ?? '');
        assert.deepEqual([got.result, got.acts], [true, false]);
      }
      // Pick another starts a new capture; Cancel of the result sends nothing.
      await p.bridge.emit('hotkey-captured', captured({ verdict: 'confirm' }));
      await p.page.click('#hk-other');
      await p.bridge.waitForCall('hotkey_capture');
      await p.bridge.push(capturing);
      assert.deepEqual([await p.page.isHidden('#hk-result'), await p.page.isVisible('#hk-capture')], [true, true]);
      await p.bridge.emit('hotkey-captured', captured({}));
      await p.bridge.push({});
      const before = p.bridge.appCalls().length;
      await p.page.click('#hk-cancel2');
      assert.deepEqual([await p.page.isHidden('#hk-result'), await p.page.isVisible('#hk-acts')], [true, true]);
      assert.equal(p.bridge.appCalls().length, before);
    } finally {
      await p.close();
    }
  });

  it('keeps the panel open with the refusal of Save; Default and Cancel send their commands', async () => {
    const p = await h.openPage(server, { status: h.status({ hotkey_default: false, hotkey_label: 'F9' }) });
    try {
      p.bridge.on('hotkey_set', () => new h.Reject('unknown key'));
      await p.bridge.emit('hotkey-captured', captured({ text: 'Bogus', label: 'Bogus' }));
      await p.page.click('#hk-save');
      await p.bridge.waitForCall('hotkey_set');
      await p.page.waitForFunction(() => document.getElementById('hk-reason').textContent === 'unknown key');
      assert.equal(await p.page.isVisible('#hk-result'), true);
      await p.page.click('#hk-cancel2');

      assert.equal(await p.page.isVisible('#hk-default'), true);
      await p.page.click('#hk-default');
      await p.bridge.waitForCall('hotkey_reset');
      await p.bridge.push({ hotkey_default: true });
      assert.equal(await p.page.isHidden('#hk-default'), true);

      await p.bridge.push({ hotkey_capturing: true });
      await p.page.click('#hk-cancel');
      await p.bridge.waitForCall('hotkey_cancel');
    } finally {
      await p.close();
    }
  });

  it('cancels a running capture when the page goes away', async () => {
    const p = await h.openPage(server, {});
    try {
      await p.page.goto(server.url + 'index.html');  // a page not capturing sends nothing when it leaves
      await p.page.waitForFunction(() => document.getElementById('state-text').textContent !== '');
      await p.bridge.push(capturing);
      assert.equal(p.bridge.named('hotkey_cancel').length, 0);
      await p.page.goto(server.url + 'app');  // falls back to the index page, in the same origin
      const sent = await p.page.evaluate(() => localStorage.getItem('bridge-calls').trim().split('\n')
        .map((l) => JSON.parse(l).cmd).filter((c) => !c.startsWith('plugin:')));
      // The old page's last call, then the new page's start-up.
      assert.deepEqual(sent.slice(-3), ['hotkey_cancel', 'get_status', 'history_list']);
      assert.equal(sent.filter((c) => c === 'hotkey_cancel').length, 1);
    } finally {
      await p.close();
    }
  });
});
