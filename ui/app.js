// The window's page. It keeps no application state: it draws everything from the last status record
// the program pushed and turns every control into a named command. Text from the program, servers and
// devices only ever goes in through textContent and attributes.
(() => {
  'use strict';

  const bridge = window.talvex;
  if (!bridge) return;
  const invoke = bridge.invoke;
  const listen = bridge.listen;

  const HIST_UNDO_MS = 5500;
  const COPIED_MS = 1500;
  const hasOwn = (o, k) => o !== null && typeof o === 'object' && Object.prototype.hasOwnProperty.call(o, k);

  let S = null;   // the last status record
  let HK = null;  // a captured key waiting for Save
  let H = [];
  const working = new Set();
  let undoId = null;
  let undoTimer = null;
  let problemWasOpen = false;
  let codeFor = null;
  let limit = null;
  let googleWait = false;
  let verifying = false;    // one account_verify at a time: auto-submit, paste and a click can all fire
  let hkFocusPending = null;

  const $ = (id) => document.getElementById(id);

  function show(id, on) {
    const el = $(id);
    if (el) el.hidden = !on;
  }

  function mb(bytes) {
    return Math.floor(bytes / 1048576 + 0.5);
  }

  function lang() {
    return S && S.lang === 'ru' ? 'ru' : 'en';
  }

  function t(key, n) {
    const strings = S && S.strings;
    let s = hasOwn(strings, key) && typeof strings[key] === 'string' && strings[key] !== '' ? strings[key] : String(key);
    if (S && typeof S.hotkey_label === 'string' && S.hotkey_label !== '') {
      s = s.split('{key}').join(S.hotkey_label);
    }
    if (n === undefined) return s;
    if (n !== null && typeof n === 'object') {
      // Replacer functions: a value holding "$&" or "$1" is inserted as it is.
      return s.replace(/\{([A-Za-z0-9_]+)\}/g, (m, name) => (hasOwn(n, name) ? String(n[name]) : m));
    }
    return s.replace('{n}', () => String(n));
  }

  function nonEmpty(v) {
    return typeof v === 'string' && v !== '';
  }

  function focused(el) {
    return document.activeElement === el;
  }

  function setValue(id, value) {
    const el = $(id);
    if (el && !focused(el)) el.value = value;
  }

  function setChecked(id, on) {
    const el = $(id);
    if (el && !focused(el)) el.checked = !!on;
  }

  function errorText(e) {
    if (e !== null && typeof e === 'object' && hasOwn(e, 'message')) return String(e.message === null ? '' : e.message);
    return t(String(e));
  }

  // ---------------------------------------------------------------- rendering

  function phaseKey(s) {
    const live = s.phase === 'recording' || s.phase === 'hands_free';
    const idle = ['no_model', 'downloading', 'loading', 'ready'].includes(s.phase);
    if (s.esc_hint && live) return 'esc_again';
    if (s.limit_warn && live) return 'limit_soon';
    if (s.hotkey_broken && idle && (s.cloud_ready || s.phase === 'ready')) return 'window_hotkey_failed';
    if (s.cloud_ready && idle) return 'tray_ready';
    switch (s.phase) {
      case 'no_model':
      case 'downloading': return 'tray_no_model';
      case 'loading': return 'model_loading';
      case 'ready': return 'tray_ready';
      case 'recording': return 'tray_recording';
      case 'hands_free': return 'tray_handsfree';
      case 'transcribing': return 'tray_transcribing';
      default: return 'tray_ready';
    }
  }

  function render(s) {
    if (s === null || typeof s !== 'object') return;
    // 1.
    const langChanged = S !== null && S.lang !== s.lang;
    S = s;
    document.documentElement.lang = s.lang === 'ru' ? 'ru' : 'en';
    // 2.
    $('dev-limit-pick').dataset.t = limit && limit.google ? 'device_limit_pick_google' : 'device_limit_pick';
    // 3.
    for (const el of document.querySelectorAll('[data-t]')) el.textContent = t(el.dataset.t);
    for (const el of document.querySelectorAll('[data-tp]')) el.placeholder = t(el.dataset.tp);
    $('hist-clear-yes').textContent = t('history_clear_yes', H.length);
    // 4.
    const idle = ['no_model', 'downloading', 'loading'].includes(s.phase);
    const state = $('state');
    state.dataset.phase = s.cloud_ready && idle ? 'ready' : String(s.phase);
    state.dataset.blocked = s.hotkey_broken ? '1' : '0';
    // 5.
    renderAccount();
    // 6.
    show('partial', nonEmpty(s.partial));
    $('partial').textContent = nonEmpty(s.partial) ? s.partial : '';
    // 7.
    setValue('engine', s.engine);
    $('engine-note').textContent = t(s.engine === 'local' ? 'engine_local_note' : 'engine_cloud_note');
    // 8.
    $('state-text').textContent = t(phaseKey(s));
    // 9.
    $('backend').textContent = s.backend === 'cloud' ? t('engine_cloud') : nonEmpty(s.backend) ? t('engine_local') : '';
    // 10.
    show('wayland', !!s.wayland);
    show('perms', !!s.mac && !s.perm_accessibility);
    show('rosetta', !!s.rosetta);
    show('engine-wrap', !!s.local_engine && !!s.cloud_offered);
    show('model-wrap', !!s.local_engine);
    // 11.
    renderDiag();
    renderProblem();
    // 12.
    renderModel();
    // 13.
    show('last-wrap', nonEmpty(s.last_text));
    $('last-text').textContent = nonEmpty(s.last_text) ? s.last_text : '';
    // 14.
    show('last-error', nonEmpty(s.last_error));
    $('last-error').textContent = nonEmpty(s.last_error) ? t('error_prefix') + ': ' + s.last_error : '';
    // 15.
    show('mic-wrap', !!s.mic_settings);
    // 16.
    setValue('lang', s.lang_choice);
    setValue('sound-set', s.sound_set);
    // 17.
    renderHotkey();
    // 18.
    show('autostart-wrap', !!s.autostart_available);
    setChecked('autostart', s.autostart);
    // 19.
    setValue('text-size', s.text_size);
    document.documentElement.dataset.textSize = String(s.text_size);
    // 20.
    setValue('hist-days', s.history_days === null || s.history_days === undefined ? '0' : String(s.history_days));
    // 21.
    $('about-version').textContent = t('about_version', { version: s.version });
    // 22.
    renderUpdate();
    // 23.
    const rec = s.recovered;
    show('recovered', rec !== null && typeof rec === 'object');
    if (rec !== null && typeof rec === 'object') {
      $('recovered-text').textContent = t('history_recovered', { secs: Math.round(Number(rec.duration_s) || 0) });
      $('recovered').dataset.id = String(rec.id);
    } else {
      delete $('recovered').dataset.id;
    }
    // 24.
    if (langChanged) renderHistory();
  }

  function renderModel() {
    const s = S;
    const m = s.model && typeof s.model === 'object' ? s.model : {};
    const live = ['ready', 'recording', 'hands_free', 'transcribing'].includes(s.phase);
    show('model-ready', live && !!m.present);
    show('model-loading', s.phase === 'loading');
    show('model-missing', s.phase === 'no_model' && !m.downloading);
    show('model-progress', !!m.downloading);
    $('download').textContent = t(nonEmpty(m.error) ? 'model_retry' : 'model_download');
    if (m.downloading) {
      const done = Number(m.done) || 0;
      const total = Number(m.total) || 0;
      const pct = total > 0 ? Math.floor((done * 100) / total) : 0;
      $('bar-fill').style.width = pct + '%';
      $('bar').setAttribute('aria-valuenow', String(pct));
      $('progress-text').textContent = pct + '% \u00b7 ' + mb(done) + ' / ' + mb(total) + ' MB';
    }
    show('model-error', nonEmpty(m.error) && !m.downloading);
    $('model-error').textContent = nonEmpty(m.error) ? m.error : '';
  }

  function renderUpdate() {
    const u = S.update;
    const banner = $('update');
    if (u === null || typeof u !== 'object') {
      banner.hidden = true;
      banner.classList.remove('failed');
      return;
    }
    banner.hidden = false;
    const done = Number(u.done) || 0;
    const total = Number(u.total) || 0;
    let text;
    if (nonEmpty(u.error)) text = t('update_failed', { error: u.error });
    else if (u.waiting) text = t('update_waiting', { version: u.version });
    else if (u.installing && total > 0 && done >= total) text = t('update_installing', { version: u.version });
    else if (u.installing) {
      const pct = total > 0 ? Math.floor((done / total) * 100) + '%' : mb(done) + ' MB';
      text = t('update_downloading', { version: u.version, pct });
    } else text = t('update_available', { version: u.version });
    $('update-text').textContent = text;
    banner.classList.toggle('failed', nonEmpty(u.error));
    show('update-go', !u.installing);
    $('update-go').textContent = t(nonEmpty(u.error) ? 'update_retry' : 'update_btn');
  }

  function renderHotkey() {
    const s = S;
    const capturing = !!s.hotkey_capturing;
    $('hk-label').textContent = String(s.hotkey_label === null || s.hotkey_label === undefined ? '' : s.hotkey_label);
    show('hk-default', !s.hotkey_default);
    show('hk-capture', capturing);
    show('hk-result', !capturing && HK !== null);
    show('hk-acts', !(capturing || HK !== null));
    const problem = nonEmpty(s.hotkey_problem) && !capturing;
    show('hk-problem', problem);
    $('hk-problem').textContent = nonEmpty(s.hotkey_problem) ? s.hotkey_problem : '';
    $('hk-problem').dataset.fatal = s.hotkey_broken ? '1' : '0';
    // The save button's label belongs to the capture result, not to the relabelling sweep.
    if (HK !== null) $('hk-save').textContent = t(HK.verdict === 'confirm' ? 'hotkey_save_anyway' : 'hotkey_save');
    if (hkFocusPending && !$('hk-result').hidden) {
      const el = hkFocusPending;
      hkFocusPending = null;
      el.focus();
    }
  }

  // ---------------------------------------------------------------- history

  function clock(startedAt) {
    const lng = S ? lang() : 'en';
    const d = new Date(Number(startedAt) * 1000);
    try {
      const now = new Date();
      const today = d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate();
      const opts = today
        ? { hour: '2-digit', minute: '2-digit' }
        : { day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' };
      return new Intl.DateTimeFormat(lng, opts).format(d);
    } catch (e) {
      try {
        return d.toISOString().slice(0, 16).replace('T', ' ');
      } catch (e2) {
        return '';
      }
    }
  }

  function secs(durationS) {
    const lng = S ? lang() : 'en';
    const v = Math.round((Number(durationS) || 0) * 10) / 10;
    return v.toLocaleString(lng, { maximumFractionDigits: 1 }) + (lng === 'ru' ? ' с' : ' s');
  }

  function btn(key, action, disabled) {
    const b = document.createElement('button');
    b.type = 'button';
    b.textContent = t(key);
    b.disabled = !!disabled;
    b.addEventListener('click', () => action(b));
    return b;
  }

  function loadHistory() {
    return invoke('history_list').then(
      (list) => { H = Array.isArray(list) ? list : []; },
      () => { H = []; }).then(() => {
      const ids = new Set(H.map((e) => e && e.id));
      for (const id of Array.from(working)) if (!ids.has(id)) working.delete(id);
      renderHistory();
    });
  }

  function closeConfirm() {
    show('hist-confirm', false);
    show('hist-clear', true);
  }

  function copyEntry(id, button) {
    invoke('history_copy', { id }).then(() => {
      button.textContent = t('history_copied');
      button.dataset.done = '1';
      setTimeout(() => {
        button.textContent = t('history_copy');
        delete button.dataset.done;
      }, COPIED_MS);
    }, () => {});
  }

  function selectionStartsIn(el) {
    const sel = window.getSelection();
    if (!sel || sel.rangeCount === 0 || sel.isCollapsed || sel.toString() === '') return false;
    return el.contains(sel.getRangeAt(0).startContainer);
  }

  function renderHistory() {
    const list = $('hist');
    list.replaceChildren();
    show('hist-empty', H.length === 0);
    $('hist-clear').disabled = H.length === 0;
    if (H.length === 0) closeConfirm();
    $('hist-clear-yes').textContent = t('history_clear_yes', H.length);
    for (const e of H) {
      if (e === null || typeof e !== 'object') continue;
      const id = String(e.id);
      const li = document.createElement('li');
      li.dataset.id = id;

      const meta = document.createElement('div');
      meta.className = 'h-meta';
      const status = document.createElement('span');
      status.className = 'h-status';
      if (working.has(id)) {
        status.dataset.s = 'working';
        status.textContent = t('history_working');
      } else {
        status.dataset.s = String(e.status);
        status.textContent = t('history_' + e.status);
      }
      meta.append(clock(e.started_at), ' \u00b7 ', secs(e.duration_s), ' \u00b7 ', status);
      li.append(meta);

      if (e.status === 'ok') {
        const text = document.createElement('div');
        text.className = 'h-text';
        text.textContent = nonEmpty(e.text) ? e.text : t('history_no_text');
        li.append(text);
      } else if (nonEmpty(e.error)) {
        const err = document.createElement('div');
        err.className = 'h-err';
        err.textContent = e.error;
        li.append(err);
      }

      const btns = document.createElement('div');
      btns.className = 'h-btns';
      if (e.status === 'cancelled') {
        btns.append(btn('history_delete', () => del(id)));
      } else {
        let copyButton = null;
        if (e.status === 'ok' && nonEmpty(e.text)) {
          copyButton = btn('history_copy', (b) => copyEntry(id, b));
          btns.append(copyButton);
          li.classList.add('copyable');
          li.addEventListener('click', (ev) => {
            if (ev.target instanceof Element && ev.target.closest('button')) return;
            if (selectionStartsIn(li)) return;
            copyEntry(id, copyButton);
          });
        }
        btns.append(
          btn('history_play', () => invoke('history_play', { id }).catch(() => {})),
          btn('history_retry', () => retry(id), working.has(id) || e.status === 'recording'),
          btn('history_delete', () => del(id), e.status === 'recording'));
      }
      li.append(btns);
      list.append(li);
    }
  }

  function retry(id) {
    working.add(id);
    renderHistory();
    invoke('history_retry', { id }).catch(() => {
      working.delete(id);
      renderHistory();
    });
  }

  function del(id) {
    invoke('history_delete', { id }).catch(() => {});
    undoId = id;
    show('hist-undo', true);
    clearTimeout(undoTimer);
    undoTimer = setTimeout(() => {
      undoId = null;
      undoTimer = null;
      show('hist-undo', false);
    }, HIST_UNDO_MS);
  }

  function undo() {
    const id = undoId;
    undoId = null;
    clearTimeout(undoTimer);
    undoTimer = null;
    show('hist-undo', false);
    if (id !== null) invoke('history_undo', { id }).catch(() => {});
  }

  // ---------------------------------------------------------------- dictation key

  function showRecorded(v) {
    if (v === null || typeof v !== 'object') return;
    HK = v;
    const label = nonEmpty(v.label) ? v.label : '';
    $('hk-new').textContent = label;
    show('hk-new', label !== '');
    $('hk-reason').textContent = nonEmpty(v.reason) ? v.reason : '';
    $('hk-reason').dataset.v = String(v.verdict);
    show('hk-save', v.verdict !== 'reject');
    show('hk-other', v.verdict !== 'ok');
    const target = v.verdict === 'reject' ? $('hk-other') : $('hk-save');
    // A record that still says "capturing" may come first; the focus then follows the panel.
    hkFocusPending = target;
    if (S) render(S);
    if (hkFocusPending === target && !$('hk-result').hidden) {
      hkFocusPending = null;
      target.focus();
    }
  }

  function startCapture(button) {
    // Space or Enter pressed as the new key must not click this button again.
    button.blur();
    HK = null;
    hkFocusPending = null;
    invoke('hotkey_capture').catch(() => {});
  }

  function swallowKeys(e) {
    if (S && S.hotkey_capturing) {
      e.preventDefault();
      e.stopImmediatePropagation();
    }
  }

  // ---------------------------------------------------------------- forms and notes

  function problemError(key) {
    const el = $('p-error');
    if (key) {
      el.textContent = t(key);
      el.hidden = false;
    } else {
      el.textContent = '';
      el.hidden = true;
    }
  }

  function renderProblem() {
    const s = S;
    show('problem', !!s.problem_open);
    if (!s.problem_open) {
      problemWasOpen = false;
      return;
    }
    if (!problemWasOpen) {
      problemWasOpen = true;
      const email = $('p-email');
      if (email.value === '' && s.account && nonEmpty(s.account.email)) email.value = s.account.email;
      setTimeout(() => (email.value !== '' ? $('p-text') : email).focus(), 0);
    }
    const n = s.problem_note !== null && typeof s.problem_note === 'object' ? s.problem_note : null;
    const sent = !!n && n.state === 'sent';
    show('f-problem', !sent);
    show('p-result', sent);
    if (sent) $('p-result-text').textContent = t('problem_sent', { id: n.id, email: n.email });
    const send = $('p-send');
    send.disabled = !!s.problem_sending;
    send.textContent = t(s.problem_sending ? 'problem_sending' : 'problem_send');
    if (!s.problem_sending && n && n.state === 'failed') problemError('problem_failed');
  }

  function renderDiag() {
    const s = S;
    const n = s.diag_note !== null && typeof s.diag_note === 'object' ? s.diag_note : null;
    show('diag-note', !!s.diag_sending || n !== null);
    const note = $('diag-note');
    if (s.diag_sending) {
      note.dataset.state = 'sending';
      $('diag-note-text').textContent = t('diag_sending');
    } else if (n) {
      note.dataset.state = String(n.state);
      $('diag-note-text').textContent = n.state === 'sent' ? t('diag_sent', { id: n.id }) : t('diag_' + n.state);
    }
    show('diag-copy', !s.diag_sending && !!n && n.state === 'sent');
    setChecked('diag-auto', s.diag_auto);
    show('diag-ask', !!s.diag_ask);
  }

  function copyText(text) {
    const fallback = () => {
      const area = document.createElement('textarea');
      area.value = text;
      area.setAttribute('readonly', '');
      area.style.position = 'fixed';
      area.style.opacity = '0';
      document.body.append(area);
      area.select();
      try {
        document.execCommand('copy');
      } catch (e) {
        // nothing more to try
      }
      area.remove();
    };
    if (navigator.clipboard && navigator.clipboard.writeText) {
      return navigator.clipboard.writeText(text).catch(fallback);
    }
    fallback();
    return Promise.resolve();
  }

  // ---------------------------------------------------------------- account

  function acctError(e) {
    const msg = e !== null && typeof e === 'object' && hasOwn(e, 'message') ? e.message : e;
    const text = msg === null || msg === undefined ? '' : String(msg);
    const el = $('acct-error');
    el.textContent = text;
    el.hidden = text === '';
  }

  function busy(button, labelKey, action) {
    acctError('');
    const old = button.textContent;
    button.disabled = true;
    if (labelKey) button.textContent = t(labelKey);
    let run;
    try {
      run = Promise.resolve(action());
    } catch (e) {
      run = Promise.reject(e);
    }
    return run.catch(acctError).finally(() => {
      button.disabled = false;
      button.textContent = old;
    });
  }

  function day(text) {
    if (!nonEmpty(text)) return '';
    try {
      return new Intl.DateTimeFormat(lang(), { day: 'numeric', month: 'long' }).format(new Date(text));
    } catch (e) {
      return text.slice(0, 10);
    }
  }

  function hours(seconds) {
    const v = Math.round((Number(seconds) || 0) / 360) / 10;
    return v.toLocaleString(lang());
  }

  function hasDevices(e) {
    return e !== null && typeof e === 'object' && Array.isArray(e.devices) && e.devices.length > 0;
  }

  function deviceRows(list, devices, labelKey, action) {
    list.replaceChildren();
    for (const d of devices) {
      if (d === null || typeof d !== 'object') continue;
      const li = document.createElement('li');
      const info = document.createElement('div');
      info.className = 'dev-info';
      const name = document.createElement('div');
      name.className = 'dev-name';
      name.textContent = nonEmpty(d.name) ? d.name : t('device_unnamed');
      const meta = document.createElement('div');
      meta.className = 'dev-meta';
      meta.textContent = [nonEmpty(d.platform) ? d.platform : '', nonEmpty(d.last_seen) ? t('device_seen', { date: day(d.last_seen) }) : '']
        .filter((p) => p !== '')
        .join(' \u00b7 ');
      info.append(name, meta);
      li.append(info);
      if (d.current === true) {
        const here = document.createElement('span');
        here.className = 'dev-here';
        here.textContent = t('this_computer');
        li.append(here);
      } else {
        const b = document.createElement('button');
        b.type = 'button';
        b.className = 'ghost';
        b.textContent = t(labelKey);
        b.addEventListener('click', () => action(b, d));
        li.append(b);
      }
      list.append(li);
    }
  }

  function replaceDevice(button, device) {
    busy(button, 'signing_in', () => {
      const l = limit;
      if (!l) return null;
      const call = l.google
        ? invoke('account_google_replace', { replace: String(device.id) })
        : invoke('account_verify', { email: codeFor, code: l.code, replace: String(device.id) });
      return call.then(() => {
        limit = null;
        if (S) render(S);
      });
    });
  }

  function unlinkDevice(button, device) {
    busy(button, null, () => invoke('account_unlink', { deviceId: String(device.id) }));
  }

  function renderAccount() {
    const s = S;
    show('acct', !s.local_engine);
    if (s.local_engine) return;
    const a = s.account !== null && typeof s.account === 'object' ? s.account : null;
    show('acct-out', !a);
    show('acct-in', !!a);
    if (!a) {
      const googleLimit = !!limit && !!limit.google;
      show('g-box', codeFor === null && !googleWait);
      show('g-wait', googleWait);
      show('f-email', codeFor === null && !googleWait && !googleLimit);
      show('limit-email', googleLimit);
      show('f-code', codeFor !== null && !googleWait);
      show('dev-limit', !!limit);
      if (codeFor !== null) $('code-sent').textContent = t('code_sent', { email: codeFor });
      if (limit) {
        $('dev-limit-msg').textContent = limit.message === null || limit.message === undefined ? '' : String(limit.message);
        show('limit-account', nonEmpty(limit.account_url));
        deviceRows($('dev-limit-list'), limit.devices, 'device_replace', replaceDevice);
      }
      return;
    }
    codeFor = null;
    limit = null;
    $('acct-email').textContent = nonEmpty(a.email) ? a.email : '';
    const me = a.me !== null && typeof a.me === 'object' ? a.me : null;
    const u = me && me.usage !== null && typeof me.usage === 'object' ? me.usage : null;
    if (u && Number(u.cap_s) > 0) {
      const used = Number(u.used_s) || 0;
      const cap = Number(u.cap_s);
      const pct = Math.min(100, (used * 100) / cap);
      $('usage-text').textContent = t('usage', { used: hours(used), cap: hours(cap) });
      show('usage-meter', true);
      $('usage-fill').style.width = pct + '%';
      $('usage-meter').dataset.high = pct >= 90 ? '1' : '0';
    } else {
      $('usage-text').textContent = '';
      show('usage-meter', false);
    }
    const devices = me && Array.isArray(me.devices) ? me.devices : [];
    show('devices-wrap', devices.length > 0);
    const max = me && Number(me.max_devices) > 0 ? me.max_devices : devices.length;
    $('devices-title').textContent = t('devices', { n: devices.length, max });
    deviceRows($('devices'), devices, 'device_unlink', unlinkDevice);
  }

  function sendCode(e) {
    e.preventDefault();
    const email = $('email').value.trim();
    busy($('send-code'), 'sending', () => invoke('account_send_code', { email }).then(() => {
      limit = null;
      codeFor = email;
      $('code').value = '';
      if (S) render(S);
      $('code').focus();
    }));
  }

  function verifyCode(e) {
    e.preventDefault();
    if (verifying || codeFor === null) return;
    verifying = true;
    const code = $('code').value;
    busy($('sign-in'), 'signing_in', () => invoke('account_verify', { email: codeFor, code }).catch((err) => {
      if (hasDevices(err)) {
        limit = { message: err.message, devices: err.devices, account_url: err.account_url, code };
        if (S) render(S);
        return;
      }
      throw err;
    })).finally(() => {
      verifying = false;
    });
  }

  function codeInput() {
    const field = $('code');
    const digits = field.value.replace(/[^0-9]/g, '').slice(0, 6);
    if (field.value !== digits) field.value = digits;
    if (digits.length === 6) $('f-code').requestSubmit();
  }

  function googleStart() {
    acctError('');
    codeFor = null;
    limit = null;
    googleWait = true;
    if (S) render(S);
    invoke('account_google_start').catch((err) => {
      if (hasDevices(err)) {
        limit = { message: err.message, devices: err.devices, account_url: err.account_url, google: true };
      } else {
        acctError(err);
      }
    }).finally(() => {
      googleWait = false;
      if (S) render(S);
    });
  }

  // ---------------------------------------------------------------- wiring

  function on(id, event, handler) {
    $(id).addEventListener(event, handler);
  }

  function attach() {
    on('download', 'click', () => invoke('start_download').catch(() => {}));
    on('update-go', 'click', () => invoke('update_install').catch(() => {}));
    on('mic-settings', 'click', () => invoke('open_mic_settings').catch(() => {}));
    on('perm-ax', 'click', () => invoke('mac_open', { what: 'accessibility' }).catch(() => {}));
    on('perm-mic', 'click', () => invoke('mac_open', { what: 'microphone' }).catch(() => {}));
    on('rosetta-dl', 'click', () => invoke('mac_open', { what: 'download' }).catch(() => {}));

    // History
    on('recovered-retry', 'click', () => {
      const id = $('recovered').dataset.id;
      if (id !== undefined) retry(id);
    });
    on('recovered-delete', 'click', () => {
      const id = $('recovered').dataset.id;
      if (id !== undefined) del(id);
    });
    on('hist-undo-btn', 'click', undo);
    on('hist-clear', 'click', () => {
      $('hist-clear-yes').textContent = t('history_clear_yes', H.length);
      show('hist-confirm', true);
      show('hist-clear', false);
    });
    on('hist-clear-no', 'click', closeConfirm);
    on('hist-clear-yes', 'click', () => {
      invoke('history_delete_all').then(closeConfirm, () => {});
    });

    // Settings
    on('lang', 'change', (e) => invoke('set_language', { lang: e.target.value }).catch(() => {}));
    on('sound-set', 'change', (e) => invoke('set_sound_set', { set: e.target.value }).catch(() => {}));
    on('text-size', 'change', (e) => invoke('set_text_size', { size: e.target.value }).catch(() => {}));
    on('hist-days', 'change', (e) => {
      const days = Number(e.target.value);
      invoke('set_history_days', { days: days > 0 ? days : null }).catch(() => {});
    });
    on('engine', 'change', (e) => invoke('set_engine', { engine: e.target.value }).catch(() => {}));
    on('autostart', 'change', (e) => invoke('set_autostart', { on: e.target.checked }).catch(() => {}));

    // Dictation key
    on('hk-change', 'click', (e) => startCapture(e.currentTarget));
    on('hk-other', 'click', (e) => startCapture(e.currentTarget));
    on('hk-cancel', 'click', () => {
      HK = null;
      invoke('hotkey_cancel').catch(() => {});
    });
    on('hk-save', 'click', () => {
      if (!HK || !nonEmpty(HK.text)) return;
      invoke('hotkey_set', { text: HK.text }).then(() => {
        HK = null;
        if (S) render(S);
      }, (err) => {
        $('hk-reason').textContent = errorText(err);
      });
    });
    on('hk-cancel2', 'click', () => {
      HK = null;
      hkFocusPending = null;
      if (S) render(S);
    });
    on('hk-default', 'click', () => {
      HK = null;
      invoke('hotkey_reset').catch(() => {});
    });
    for (const type of ['keydown', 'keypress', 'keyup']) window.addEventListener(type, swallowKeys, true);
    // The program's window close handler ends a capture too; this covers a page that goes away alone.
    window.addEventListener('pagehide', () => {
      if (S && S.hotkey_capturing) invoke('hotkey_cancel').catch(() => {});
    });

    // Problem form and crash reports
    on('f-problem', 'submit', (e) => {
      e.preventDefault();
      problemError(null);
      invoke('problem_send', { email: $('p-email').value, text: $('p-text').value }).catch((err) => {
        const key = typeof err === 'string' ? err : errorText(err);
        problemError(key);
        (key === 'problem_bad_email' ? $('p-email') : $('p-text')).focus();
      });
    });
    on('p-cancel', 'click', () => {
      problemError(null);
      invoke('problem_close').catch(() => {});
    });
    on('p-done', 'click', () => {
      $('p-text').value = '';
      problemError(null);
      invoke('problem_close').catch(() => {});
    });
    on('diag-copy', 'click', (e) => {
      const n = S && S.diag_note;
      if (!n || typeof n !== 'object' || !nonEmpty(n.id)) return;
      const b = e.currentTarget;
      copyText(n.id).then(() => {
        b.textContent = t('copied');
      });
    });
    on('diag-auto', 'change', (e) => invoke('set_diag_auto', { on: e.target.checked }).catch(() => {}));
    on('diag-ask-yes', 'click', () => invoke('set_diag_auto', { on: true }).catch(() => {}));
    on('diag-ask-no', 'click', () => invoke('set_diag_auto', { on: false }).catch(() => {}));

    // Account
    on('f-email', 'submit', sendCode);
    on('f-code', 'submit', verifyCode);
    on('code', 'input', codeInput);
    on('change-email', 'click', () => {
      codeFor = null;
      limit = null;
      acctError('');
      if (S) render(S);
    });
    on('google', 'click', googleStart);
    on('google-cancel', 'click', () => invoke('account_google_cancel').catch(() => {}));
    on('limit-email', 'click', () => {
      limit = null;
      acctError('');
      invoke('account_google_cancel').catch(() => {});
      if (S) render(S);
    });
    on('limit-account', 'click', () => {
      if (limit && nonEmpty(limit.account_url)) invoke('open_account', { url: limit.account_url }).catch(() => {});
    });
    on('sign-out', 'click', (e) => busy(e.currentTarget, null, () => invoke('account_sign_out')));
    window.addEventListener('focus', () => {
      if (S && S.account) invoke('account_refresh').catch(() => {});
    });
  }

  // ---------------------------------------------------------------- start-up

  const ignore = () => {};
  listen('status', (e) => render(e.payload)).catch(ignore);
  listen('history', (e) => {
    if (typeof e.payload === 'string') working.delete(e.payload);
    loadHistory();
  }).catch(ignore);
  invoke('get_status').then(render, ignore);
  listen('hotkey-captured', (e) => showRecorded(e.payload)).catch(ignore);
  attach();
  loadHistory();
})();
