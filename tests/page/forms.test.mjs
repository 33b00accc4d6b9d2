// The problem form, the crash-report note and question, and the account flows (shown where the local
// engine is off), against the fake bridge.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import * as h from './lib/harness.mjs';

let server;
before(async () => { server = await h.startServer(); });
after(async () => { await h.closeBrowser(); await server.close(); });

const EN = h.strings.en;
const active = (page) => page.evaluate(() => document.activeElement && document.activeElement.id);

describe('Problem form', () => {
  it('fills the account\'s address once per opening and focuses the right field', async () => {
    const account = { email: 'me@example.com', me: null };
    const p = await h.openPage(server, { status: h.status({ account, problem_open: true }) });
    try {
      await p.page.waitForFunction(() => document.activeElement.id === 'p-text');
      assert.equal(await p.page.inputValue('#p-email'), 'me@example.com');
      // Later records of the same opening touch neither the fields nor the focus.
      await p.page.fill('#p-email', 'typed@example.org');
      await p.bridge.push({ account, problem_open: true });
      assert.equal(await active(p.page), 'p-email');
      // Closed and opened again: the typed address stays, the focus goes to the text.
      await p.bridge.push({ account, problem_open: false });
      assert.equal(await p.page.isHidden('#problem'), true);
      await p.bridge.push({ account, problem_open: true });
      await p.page.waitForFunction(() => document.activeElement.id === 'p-text');
      assert.equal(await p.page.inputValue('#p-email'), 'typed@example.org');
    } finally {
      await p.close();
    }
  });

  it('without an account an empty address gets the focus', async () => {
    const p = await h.openPage(server, { status: h.status({ problem_open: true }) });
    try {
      await p.page.waitForFunction(() => document.activeElement.id === 'p-email');
      assert.equal(await p.page.inputValue('#p-email'), '');
    } finally {
      await p.close();
    }
  });

  it('sends the fields as typed and points at the field a refusal names', async () => {
    const p = await h.openPage(server, { status: h.status({ problem_open: true }) });
    try {
      const cases = [
        ['problem_short', EN.problem_short, 'p-text'],
        ['problem_bad_email', EN.problem_bad_email, 'p-email'],
        ['the server said no', 'the server said no', 'p-text'],
      ];
      await p.page.fill('#p-email', ' user@localhost ');
      await p.page.fill('#p-text', '  short  ');
      for (const [reject, text, field] of cases) {
        p.bridge.on('problem_send', () => new h.Reject(reject));
        const n = p.bridge.named('problem_send').length;
        await p.page.focus('#p-send');
        await p.page.keyboard.press('Enter');
        const call = await p.bridge.waitForCall('problem_send', n + 1);
        // The e-mail field's own value drops surrounding blanks; the text goes as typed.
        assert.deepEqual(call.args, { email: 'user@localhost', text: '  short  ' });
        await p.page.waitForFunction((t) => document.getElementById('p-error').textContent === t, text);
        assert.equal(await p.page.isVisible('#p-error'), true);
        await p.page.waitForFunction((f) => document.activeElement.id === f, field);
      }
      await p.page.click('#p-cancel');
      await p.bridge.waitForCall('problem_close');
      assert.equal(await p.page.isHidden('#p-error'), true);
    } finally {
      await p.close();
    }
  });

  it('shows sending, the sent note, Done keeping the address, and a failure', async () => {
    const p = await h.openPage(server, { status: h.status({ problem_open: true }) });
    try {
      await p.page.fill('#p-email', 'me@example.com');
      await p.page.fill('#p-text', 'The key stopped working after lunch.');
      await p.bridge.push({ problem_open: true, problem_sending: true });
      assert.deepEqual([await p.page.isDisabled('#p-send'), await p.page.textContent('#p-send')], [true, 'Sending…']);
      await p.bridge.push({ problem_open: true, problem_sending: false,
        problem_note: { state: 'failed', id: null, email: 'me@example.com' } });
      assert.equal(await p.page.textContent('#p-error'), EN.problem_failed);
      assert.deepEqual([await p.page.isDisabled('#p-send'), await p.page.textContent('#p-send')], [false, 'Send']);
      await p.bridge.push({ problem_open: true, problem_note: { state: 'sent', id: 'P-7', email: 'me@example.com' } });
      assert.deepEqual([await p.page.isHidden('#f-problem'), await p.page.textContent('#p-result-text')],
        [true, 'Sent (P-7). We will answer at me@example.com.']);
      await p.page.click('#p-done');
      await p.bridge.waitForCall('problem_close');
      assert.deepEqual([await p.page.inputValue('#p-text'), await p.page.inputValue('#p-email')], ['', 'me@example.com']);
    } finally {
      await p.close();
    }
  });
});

describe('Crash reports', () => {
  it('draws the note by state and copies a sent report\'s id', async () => {
    const p = await h.openPage(server, { clipboard: true, status: h.status({ diag_note: { state: 'queued', id: null } }) });
    try {
      const note = async () => p.page.evaluate(() => [document.getElementById('diag-note').dataset.state,
        document.getElementById('diag-note-text').textContent, !document.getElementById('diag-copy').hidden]);
      assert.deepEqual(await note(), ['queued', EN.diag_queued, false]);
      await p.bridge.push({ diag_note: { state: 'failed', id: null } });
      assert.deepEqual(await note(), ['failed', EN.diag_failed, false]);
      await p.bridge.push({ diag_sending: true, diag_note: { state: 'sent', id: 'D-1' } });
      assert.deepEqual(await note(), ['sending', EN.diag_sending, false]);
      await p.bridge.push({ diag_note: { state: 'sent', id: 'D-42' } });
      assert.deepEqual(await note(), ['sent', 'Report D-42 sent', true]);
      await p.page.click('#diag-copy');
      await p.page.waitForFunction(() => document.getElementById('diag-copy').textContent === 'Copied');
      assert.equal(await p.page.evaluate(() => navigator.clipboard.readText()), 'D-42');
      await p.bridge.push({ diag_note: { state: 'sent', id: 'D-42' } });
      assert.equal(await p.page.textContent('#diag-copy'), 'Copy');
      await p.bridge.push({ diag_note: null });
      assert.equal(await p.page.isHidden('#diag-note'), true);
    } finally {
      await p.close();
    }
  });

  it('falls back to the copy command when the clipboard is refused', async () => {
    const p = await h.openPage(server, { status: h.status({ diag_note: { state: 'sent', id: 'D-9' } }) });
    try {
      await p.page.evaluate(() => {
        window.copied = [];
        navigator.clipboard.writeText = () => Promise.reject(new DOMException('no', 'NotAllowedError'));
        document.addEventListener('copy', () => window.copied.push(String(document.activeElement.value)));
      });
      await p.page.click('#diag-copy');
      await p.page.waitForFunction(() => document.getElementById('diag-copy').textContent === 'Copied');
      assert.deepEqual(await p.page.evaluate(() => [window.copied, document.querySelectorAll('textarea').length]), [['D-9'], 1]);
    } finally {
      await p.close();
    }
  });

  it('answers the question and follows the checkbox', async () => {
    const p = await h.openPage(server, { status: h.status({ diag_ask: true, diag_auto: false }) });
    try {
      assert.equal(await p.page.isVisible('#diag-ask'), true);
      await p.page.click('#diag-ask-no');
      assert.deepEqual((await p.bridge.waitForCall('set_diag_auto')).args, { on: false });
      await p.page.click('#diag-ask-yes');
      assert.deepEqual((await p.bridge.waitForCall('set_diag_auto', 2)).args, { on: true });
      await p.bridge.push({ diag_ask: false, diag_auto: true });
      assert.deepEqual([await p.page.isHidden('#diag-ask'), await p.page.isChecked('#diag-auto')], [true, true]);
    } finally {
      await p.close();
    }
  });
});

const signedOut = { local_engine: false, account: null };
const devs = [
  { id: 'd1', name: 'Office PC', platform: 'windows', last_seen: '2026-12-01T10:00:00Z', current: false },
  { id: 'd2', name: '', platform: 'linux', last_seen: null, current: true },
  { id: 'd3', name: '<b>Lab</b>', platform: '', last_seen: 'not a date', current: false },
];
const refusal = { message: 'This account is signed in on 3 computers.', devices: devs, account_url: 'https://account.example/' };
const deviceRows = (page, list) => page.evaluate((l) => [...document.querySelectorAll(`#${l} li`)].map((li) => [
  li.querySelector('.dev-name').textContent, li.querySelector('.dev-meta').textContent,
  li.querySelector('.dev-here')?.textContent ?? null, li.querySelector('button')?.textContent ?? null]), list);

async function toCode(p, email = 'me@example.com') {
  await p.page.fill('#email', `  ${email} `);
  await p.page.click('#send-code');
  await p.bridge.waitForCall('account_send_code');
  await p.page.waitForFunction(() => !document.getElementById('f-code').hidden);
}

describe('Account: e-mail code', () => {
  it('sends the code, then verifies six digits exactly once', async () => {
    const p = await h.openPage(server, { status: h.status(signedOut) });
    try {
      assert.deepEqual(await p.page.evaluate(() => ['acct', 'acct-out', 'g-box', 'f-email', 'f-code', 'acct-in']
        .map((id) => !document.getElementById(id).hidden)), [true, true, true, true, false, false]);
      const sending = p.bridge.defer('account_send_code');
      await p.page.fill('#email', '  me@example.com ');
      await p.page.click('#send-code');
      await p.bridge.waitForCall('account_send_code');
      assert.deepEqual(p.bridge.named('account_send_code')[0].args, { email: 'me@example.com' });
      assert.deepEqual([await p.page.isDisabled('#send-code'), await p.page.textContent('#send-code')], [true, 'Sending…']);
      sending.resolve(null);
      await p.page.waitForFunction(() => document.activeElement.id === 'code');
      assert.equal(await p.page.textContent('#code-sent'), 'We sent a code to me@example.com. It is valid for 15 minutes.');
      assert.deepEqual([await p.page.isHidden('#g-box'), await p.page.isHidden('#f-email'),
        await p.page.textContent('#send-code')], [true, true, 'Send code']);

      const verifying = p.bridge.defer('account_verify');
      await p.page.keyboard.type('12a 3-4b56x7');
      await p.bridge.waitForCall('account_verify');
      // In flight: a click and Enter do not send it again.
      await p.page.click('#sign-in', { force: true });
      await p.page.focus('#code');
      await p.page.keyboard.press('Enter');
      await p.page.evaluate(() => document.getElementById('f-code').requestSubmit());
      assert.equal(await p.page.inputValue('#code'), '123456');
      assert.deepEqual(p.bridge.named('account_verify').map((c) => c.args), [{ email: 'me@example.com', code: '123456' }]);
      assert.deepEqual([await p.page.isDisabled('#sign-in'), await p.page.textContent('#sign-in')], [true, 'Signing in…']);
      verifying.reject({ message: 'Wrong code', devices: [], account_url: null });
      await p.page.waitForFunction(() => document.getElementById('acct-error').textContent === 'Wrong code');
      assert.deepEqual([await p.page.isDisabled('#sign-in'), await p.page.textContent('#sign-in')], [false, 'Sign in']);

      // Seven pasted digits keep the first six.
      p.bridge.handlers.delete('account_verify');
      await p.page.fill('#code', '');
      await p.page.focus('#code');
      await p.page.keyboard.insertText('7654321');
      await p.bridge.waitForCall('account_verify', 2);
      assert.deepEqual(p.bridge.named('account_verify')[1].args, { email: 'me@example.com', code: '765432' });
      assert.equal(await p.page.isHidden('#acct-error'), true);

      await p.page.click('#change-email');
      assert.deepEqual([await p.page.isVisible('#f-email'), await p.page.isHidden('#f-code')], [true, true]);
    } finally {
      await p.close();
    }
  });

  it('a device limit keeps the code and replaces the chosen computer', async () => {
    const p = await h.openPage(server, { status: h.status(signedOut) });
    try {
      await toCode(p);
      p.bridge.on('account_verify', (a) => (a.replace ? null : new h.Reject(refusal)));
      await p.page.fill('#code', '');
      await p.page.focus('#code');
      await p.page.keyboard.insertText('111222');
      await p.page.waitForFunction(() => !document.getElementById('dev-limit').hidden);
      assert.equal(await p.page.textContent('#dev-limit-msg'), refusal.message);
      assert.equal(await p.page.textContent('#dev-limit-pick'), EN.device_limit_pick);
      assert.deepEqual(await deviceRows(p.page, 'dev-limit-list'), [
        ['Office PC', 'windows · last used December 1', null, 'Sign out & continue'],
        ['Computer', 'linux', 'This computer', null],
        ['<b>Lab</b>', 'last used not a date', null, 'Sign out & continue'],
      ]);
      assert.deepEqual([await p.page.isHidden('#acct-error'), await p.page.isVisible('#f-code'),
        await p.page.isVisible('#limit-account'), await p.page.isHidden('#limit-email')], [true, true, true, true]);
      await p.page.click('#dev-limit-list li:first-child button');
      await p.bridge.waitForCall('account_verify', 2);
      assert.deepEqual(p.bridge.named('account_verify')[1].args, { email: 'me@example.com', code: '111222', replace: 'd1' });
      await p.page.waitForFunction(() => document.getElementById('dev-limit').hidden);
    } finally {
      await p.close();
    }
  });

  it('opens the account page through the program', async () => {
    const p = await h.openPage(server, { status: h.status(signedOut) });
    try {
      await toCode(p);
      p.bridge.on('account_verify', () => new h.Reject(refusal));
      await p.page.fill('#code', '');
      await p.page.focus('#code');
      await p.page.keyboard.insertText('333444');
      await p.page.waitForFunction(() => !document.getElementById('limit-account').hidden);
      await p.page.click('#limit-account');
      assert.deepEqual((await p.bridge.waitForCall('open_account')).args, { url: 'https://account.example/' });
    } finally {
      await p.close();
    }
  });
});

describe('Account: Google', () => {
  it('waits, cancels quietly, and handles a device limit', async () => {
    const p = await h.openPage(server, { status: h.status(signedOut) });
    try {
      let wait = p.bridge.defer('account_google_start');
      await p.page.click('#google');
      await p.page.waitForFunction(() => !document.getElementById('g-wait').hidden);
      assert.deepEqual([await p.page.isHidden('#g-box'), await p.page.isHidden('#f-email')], [true, true]);
      await p.bridge.push(signedOut);  // a record meanwhile keeps the wait
      assert.equal(await p.page.isVisible('#g-wait'), true);
      await p.page.click('#google-cancel');
      await p.bridge.waitForCall('account_google_cancel');
      wait.reject({ message: '', devices: [], account_url: null });
      await p.page.waitForFunction(() => document.getElementById('g-wait').hidden);
      assert.equal(await p.page.isHidden('#acct-error'), true);

      wait = p.bridge.defer('account_google_start');
      await p.page.click('#google');
      await p.bridge.waitForCall('account_google_start', 2);
      wait.reject({ ...refusal, account_url: null });
      await p.page.waitForFunction(() => !document.getElementById('dev-limit').hidden);
      assert.deepEqual(await p.page.evaluate(() => ['g-box', 'f-email', 'limit-email', 'limit-account', 'f-code']
        .map((id) => !document.getElementById(id).hidden)), [true, false, true, false, false]);
      assert.equal(await p.page.textContent('#dev-limit-pick'), EN.device_limit_pick_google);
      await p.page.click('#dev-limit-list li:last-child button');
      assert.deepEqual((await p.bridge.waitForCall('account_google_replace')).args, { replace: 'd3' });
      await p.page.waitForFunction(() => document.getElementById('dev-limit').hidden);

      // Back to the code after a Google refusal drops the kept grant.
      wait = p.bridge.defer('account_google_start');
      await p.page.click('#google');
      await p.bridge.waitForCall('account_google_start', 3);
      wait.reject(refusal);
      await p.page.waitForFunction(() => !document.getElementById('limit-email').hidden);
      await p.page.click('#limit-email');
      await p.bridge.waitForCall('account_google_cancel', 2);
      assert.deepEqual([await p.page.isVisible('#f-email'), await p.page.isHidden('#dev-limit')], [true, true]);

      p.bridge.on('account_google_start', () => new h.Reject({ message: 'Google said no', devices: [], account_url: null }));
      await p.page.click('#google');
      await p.page.waitForFunction(() => document.getElementById('acct-error').textContent === 'Google said no');
    } finally {
      await p.close();
    }
  });
});

describe('Account: signed in', () => {
  const me = (over) => ({ email: 'me@example.com', usage: { month: '2026-12', used_s: 34200, cap_s: 36000 },
    devices: devs, max_devices: 0, ...over });

  it('shows usage, computers and their buttons', async () => {
    const p = await h.openPage(server, { status: h.status({ local_engine: false, account: { email: 'me@example.com', me: me() } }) });
    try {
      assert.deepEqual([await p.page.isHidden('#acct-out'), await p.page.textContent('#acct-email')], [true, 'me@example.com']);
      assert.equal(await p.page.textContent('#usage-text'), 'This month: 9.5 of 10 hours');
      assert.deepEqual(await p.page.evaluate(() => [document.getElementById('usage-meter').dataset.high,
        document.getElementById('usage-fill').style.width]), ['1', '95%']);
      assert.equal(await p.page.textContent('#devices-title'), 'Computers: 3 of 3');
      assert.deepEqual((await deviceRows(p.page, 'devices')).map((r) => [r[2], r[3]]),
        [[null, 'Sign out'], ['This computer', null], [null, 'Sign out']]);

      await p.page.click('#devices li:first-child button');
      assert.deepEqual((await p.bridge.waitForCall('account_unlink')).args, { deviceId: 'd1' });

      p.bridge.on('account_sign_out', () => new h.Reject({ message: EN.net_error, devices: [], account_url: null }));
      await p.page.click('#sign-out');
      await p.page.waitForFunction((t) => document.getElementById('acct-error').textContent === t, EN.net_error);
      assert.deepEqual([await p.page.isDisabled('#sign-out'), await p.page.textContent('#sign-out')], [false, 'Sign out']);

      await p.bridge.push({ local_engine: false, account: { email: 'me@example.com',
        me: me({ usage: { month: '2026-12', used_s: 3600, cap_s: 0 }, devices: devs.slice(0, 2), max_devices: 5 }) } });
      assert.deepEqual([await p.page.textContent('#usage-text'), await p.page.isHidden('#usage-meter'),
        await p.page.textContent('#devices-title')], ['', true, 'Computers: 2 of 5']);
      await p.bridge.push({ local_engine: false, account: { email: 'me@example.com',
        me: me({ usage: { month: '2026-12', used_s: 1800, cap_s: 36000 } }) } });
      assert.equal(await p.page.evaluate(() => document.getElementById('usage-meter').dataset.high), '0');
      await p.bridge.push({ local_engine: false, account: null });
      assert.deepEqual([await p.page.isVisible('#acct-out'), await p.page.isHidden('#acct-in')], [true, true]);
    } finally {
      await p.close();
    }
  });

  it('refreshes the account when the window gets the focus, only with an account', async () => {
    const p = await h.openPage(server, {});
    try {
      await p.page.evaluate(() => window.dispatchEvent(new FocusEvent('focus')));
      await p.bridge.push({ account: { email: 'me@example.com', me: null } });
      assert.equal(p.bridge.named('account_refresh').length, 0);
      p.bridge.on('account_refresh', () => new h.Reject('offline'));
      await p.page.evaluate(() => window.dispatchEvent(new FocusEvent('focus')));
      await p.bridge.waitForCall('account_refresh');
      assert.equal(await p.page.isHidden('#acct'), true);
      assert.deepEqual(p.errors, []);
    } finally {
      await p.close();
    }
  });
});
