// Placeholder page: shows the status record it pulls at load and every event the program pushes.
(() => {
  'use strict';
  const bridge = window.talvex;
  const $ = (id) => document.getElementById(id);
  const MAX_EVENTS = 50;

  function render(s) {
    $('phase').textContent = s && typeof s === 'object' && s.phase ? String(s.phase) : '…';
    $('status').textContent = JSON.stringify(s, null, 2);
  }

  function logEvent(name, payload) {
    const li = document.createElement('li');
    li.textContent = name + ': ' + JSON.stringify(payload);
    li.dataset.event = name;
    const list = $('events');
    list.prepend(li);
    while (list.children.length > MAX_EVENTS) list.lastElementChild.remove();
  }

  if (!bridge) {
    $('phase').textContent = 'no bridge';
    return;
  }
  bridge.listen('status', (e) => { logEvent('status', e.payload); render(e.payload); });
  bridge.listen('history', (e) => logEvent('history', e.payload));
  bridge.listen('hotkey-captured', (e) => logEvent('hotkey-captured', e.payload));
  bridge.invoke('get_status').then(render, () => {});
})();
