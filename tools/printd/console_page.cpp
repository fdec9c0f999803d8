// The console's page. The script builds every part of the page from the
// view it is sent (a whole "state" first, then "patch" events: JSON merge
// patches of what changed), and puts every text in with textContent, never
// as markup: what clients name (media, outputs, jobs) cannot become part of
// the page's code. The layout keeps the engine, the trays, the outputs, the
// sets and the clients within one screen (1400 x 1000) however long the job;
// the runtime's details come below them.
#include "printd/console_page.h"

namespace printd {

const char kConsolePage[] = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>korvel-printd console</title>
<link rel="stylesheet" href="/console.css">
<script src="/console.js" defer></script>
</head>
<body>
<header><h1>korvel-printd</h1><span id="status">connecting…</span></header>
<div class="grid">
<section id="hold-section"><h2>Engine</h2><div id="engine"></div><div id="holds"></div><div id="remedy"></div></section>
<section><h2>Trays</h2><table id="trays"></table></section>
<section><h2>Outputs</h2><table id="outputs"></table></section>
</div>
<div class="grid">
<section><h2>Paper path</h2><div id="path"></div></section>
<section class="wide"><h2>Sets in progress</h2><table id="sets"></table><div id="sets-more" class="muted"></div></section>
</div>
<section><h2>Finished sets <span class="muted">(the last minute)</span></h2><table id="finished"></table></section>
<section><h2>Clients</h2><table id="clients"></table><div id="clients-more" class="muted"></div></section>
<section id="controls-section" hidden><h2>Simulate a fault</h2><div id="controls"></div></section>
<section><h2>Runtime: connections</h2><div id="connections"></div></section>
<section><h2>Runtime: methods served</h2><table id="methods"></table></section>
</body>
</html>
)PAGE";

const char kConsoleStyle[] = R"STYLE(body { font: 13px/1.35 sans-serif; margin: 0 1.2em 2em; color: #222; background: #fafafa; max-width: 1360px; }
header { display: flex; align-items: baseline; gap: 1em; }
h1 { font-size: 1.3em; margin: .4em 0; } h2 { font-size: 1em; margin: .8em 0 .3em; }
.grid { display: grid; grid-template-columns: 1.2fr 1fr 1fr; gap: 1.5em; }
.grid > .wide { grid-column: span 2; }
section { min-width: 0; }
table { border-collapse: collapse; max-width: 100%; }
td, th { padding: .1em .5em; text-align: left; border-bottom: 1px solid #ddd; vertical-align: top; unicode-bidi: isolate; }
.t { display: inline-block; max-width: 16em; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; vertical-align: bottom; unicode-bidi: isolate; }
.t.long { max-width: 30em; }
.bar { display: inline-block; width: 7em; height: .7em; background: #ddd; vertical-align: middle; position: relative; }
.bar > span { display: block; height: 100%; background: #4a8; float: left; }
.bar > span.landing { background: #9cd; }
.bar.full > span { background: #c54; }
.bar.empty { background: repeating-linear-gradient(45deg, #e99, #e99 4px, #fcc 4px, #fcc 8px); }
.empty-label { color: #b22; font-weight: bold; }
.hold { color: #b22; font-weight: bold; margin: .2em 0; }
.todo { color: #555; font-weight: normal; }
.ok { color: #286; }
.done { color: #286; } .bad { color: #b22; }
button { margin: .3em .6em .3em 0; }
#remedy button { font-weight: bold; background: #286; color: #fff; border: 1px solid #164; border-radius: 3px; padding: .3em .8em; }
#controls-section { border: 1px dashed #c54; padding: 0 .8em .4em; margin-top: 1em; max-width: 60em; }
#controls button { background: #fff; color: #a22; border: 1px solid #c54; border-radius: 3px; }
.conn { margin-bottom: .6em; } .conn h3 { font-size: 1em; margin: .2em 0; }
.muted { color: #777; font-weight: normal; }
.path li { white-space: nowrap; }
)STYLE";

const char kConsoleScript[] = R"SCRIPT('use strict';
// Every text goes in as text (textContent), never as markup.
function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = String(text);
  if (cls) e.className = cls;
  return e;
}
// A text that may be long: cut on screen, whole on hover.
function cut(text, long) {
  const e = el('span', text, long ? 't long' : 't');
  e.title = String(text);
  return e;
}
function row(cells, header) {
  const tr = el('tr');
  for (const c of cells) {
    const td = el(header ? 'th' : 'td');
    if (c instanceof Node) td.appendChild(c); else td.textContent = String(c);
    tr.appendChild(td);
  }
  return tr;
}
function bar(parts, capacity, fullIsBad) {
  const b = el('span', null, 'bar');
  const total = parts.reduce((a, p) => a + p.value, 0);
  const fraction = capacity > 0 ? Math.max(0, Math.min(1, total / capacity)) : 0;
  if (fullIsBad && fraction >= 1) b.classList.add('full');
  if (!fullIsBad && total <= 0) b.classList.add('empty');
  let left = 1;
  for (const p of parts) {
    const f = capacity > 0 ? Math.max(0, Math.min(left, p.value / capacity)) : 0;
    left -= f;
    const fill = el('span', null, p.cls || '');
    fill.style.width = (f * 100).toFixed(1) + '%';
    b.appendChild(fill);
  }
  return b;
}
function fill(id, children) {
  document.getElementById(id).replaceChildren(...children);
}
const n = (v) => Number(v).toLocaleString('en');
const plural = (v, one, many) => n(v) + ' ' + (v === 1 ? one : many);
// A JSON merge patch: null removes, objects merge, the rest replaces.
function merge(target, patch) {
  if (patch === null || typeof patch !== 'object' || Array.isArray(patch)) return patch;
  if (target === null || typeof target !== 'object' || Array.isArray(target)) target = {};
  for (const key of Object.keys(patch)) {
    if (patch[key] === null) delete target[key]; else target[key] = merge(target[key], patch[key]);
  }
  return target;
}
let token = '';
function post(path) {
  const headers = { 'X-Korvel-Console': '1' };
  if (token) headers['Authorization'] = 'Bearer ' + token;
  fetch(path, { method: 'POST', headers: headers })
    .then(r => r.text().then(t => {
      if (r.ok) return;
      document.getElementById('status').textContent = t;
      if (r.status === 401 || r.status === 403) { const f = document.getElementById('token'); if (f) f.focus(); }
    }));
}
let controlsShown = false;
function showControls(state) {
  if (!state.control || controlsShown) return;
  controlsShown = true;
  const kinds = [['tray-empty', 'Empty the tray in use'], ['output-full', 'Fill the output in use'],
                 ['waste-full', 'Fill the punch waste']];
  const parts = kinds.map(([kind, label]) => {
    const b = el('button', label);
    b.id = 'raise-' + kind;
    b.addEventListener('click', () => {
      if (confirm(label + '? This holds the engine for every client until someone resolves it.')) {
        post('/api/raise?kind=' + kind);
      }
    });
    return b;
  });
  if (String(state.controlNeeds).includes('token')) {
    const field = el('input');
    field.type = 'password';
    field.id = 'token';
    field.placeholder = 'operator token';
    field.autocomplete = 'off';
    field.addEventListener('change', () => { token = field.value.trim(); });
    parts.unshift(field);
  }
  fill('controls', parts);
  document.getElementById('controls-section').hidden = false;
}
function showRemedy(state, d) {
  if (!state.control || !d || !d.holds.length) { fill('remedy', []); return; }
  const resolve = el('button', 'Resolve: ' + d.holds[0].todo);
  resolve.id = 'resolve';
  resolve.title = 'tells the engine that someone did: ' + d.holds[0].todo;
  resolve.addEventListener('click', () => post('/api/resolve'));
  const parts = [resolve];
  fill('remedy', parts);
}
function setRow(s) {
  const count = n(s.printed) + ' of ' + n(s.opened) + (s.failed ? ' (' + n(s.failed) + ' failed)' : '');
  return [cut(s.job ? s.name + ' (' + s.job + ')' : s.name), cut(s.client), cut(s.output), count];
}
function objects(list) {
  return list.map(o => o.count === 1 ? o.interface + '#' + o.firstId + ' ×' + o.references
                                     : o.interface + ' ×' + n(o.count) + ' (#' + o.firstId + '–#' + o.lastId + ')')
             .join(', ') || 'none';
}
function show(state) {
  document.getElementById('status').textContent = 'live, ' + new Date().toLocaleTimeString();
  showControls(state);
  const d = state.device;
  showRemedy(state, d);
  if (d) {
    fill('engine', [el('div', (d.holds.length ? 'held' : d.busy ? 'printing' : 'idle') + ', ' +
                              plural(d.printedTotal, 'sheet', 'sheets') + ' printed in all',
                        d.holds.length ? 'hold' : 'ok')]);
    fill('holds', d.holds.map(h => {
      const line = el('div', null, 'hold');
      line.appendChild(cut(h.text, true));
      line.appendChild(el('div', 'to go on: ' + h.todo, 'todo'));
      return line;
    }));
    fill('trays', [row(['tray', 'media', 'level', 'sheets'], true),
                   ...d.trays.map(t => row([t.id, cut(t.media + ', ' + t.weight + ' g/m2, ' + t.width + ' x ' + t.length + ' mm'),
                                            bar([{ value: t.sheets }], t.capacity, false),
                                            t.sheets > 0 ? n(t.sheets) + ' / ' + n(t.capacity)
                                                         : el('span', 'empty', 'empty-label')]))]);
    fill('outputs', [row(['output', 'fill', 'sheets'], true),
                     ...d.outputs.map(o => row([cut(o.name),
                                                bar([{ value: o.sheets }, { value: o.landing, cls: 'landing' }], o.capacity, true),
                                                n(o.sheets + o.landing) + ' / ' + n(o.capacity) +
                                                (o.landing ? ' (' + n(o.landing) + ' landing)' : '')]))]);
    const path = d.paperPath.map(s => {
      const li = el('li', null, s.inPath ? 'ok' : '');
      li.appendChild(el('span', 'sheet ' + s.index + ' of '));
      li.appendChild(cut(s.set));
      if (s.inPath) li.appendChild(el('span', ' (printing)'));
      return li;
    });
    const list = el('ol', null, 'path');
    list.replaceChildren(...(path.length ? path : [el('li', 'empty', 'muted')]));
    const shown = d.paperPath.filter(s => !s.inPath).length;
    const more = d.waiting - shown;
    const parts = [list];
    if (more > 0) parts.push(el('div', '… and ' + plural(more, 'more sheet', 'more sheets') + ' waiting (' + n(d.waiting) + ' in all)', 'muted'));
    if (d.printed.length) parts.push(el('div', 'just printed: ' + d.printed.map(s => s.index + ' of ' + s.set).join(', '), 'muted t long'));
    fill('path', parts);
    fill('sets', [row(['set', 'client', 'output', 'sheets printed', 'state'], true),
                  ...d.sets.map(s => row([...setRow(s), s.closed ? 'delimited' : 'open']))]);
    document.getElementById('sets-more').textContent =
        d.setsInAll > d.sets.length ? '… and ' + plural(d.setsInAll - d.sets.length, 'more set', 'more sets') : '';
    fill('finished', d.finished.length
        ? [row(['set', 'client', 'output', 'sheets printed', 'outcome', 'when'], true),
           ...d.finished.map(s => row([...setRow(s), el('span', s.outcome, s.outcome === 'delivered' ? 'done' : 'bad'),
                                       s.agoS + ' s ago']))]
        : [row([el('span', 'none yet', 'muted')])]);
  } else {
    fill('engine', [el('div', 'the engine does not answer', 'hold')]);
  }
  fill('clients', [row(['client', 'who', 'registered', 'calls back queued', 'in a call back'], true),
                   ...state.clients.map(c => row([c.name, cut(c.peer.describe, true), cut(c.registered.join(', ')),
                                                  c.queuedCallbacks,
                                                  c.inCallback ? c.inCallback + ' for ' + c.inCallbackMs + ' ms' : '']))]);
  document.getElementById('clients-more').textContent =
      state.clientsInAll > state.clients.length ? '… and ' + plural(state.clientsInAll - state.clients.length, 'more client', 'more clients') : '';
  const r = state.runtime;
  const boxes = r.connections.map(c => {
    const box = el('div', null, 'conn');
    box.appendChild(el('h3', c.name + ' (' + c.side + ' end' + (c.connected ? '' : ', lost') + '): ' + c.peer.describe));
    box.appendChild(el('div', 'exported: ' + objects(c.exported)));
    box.appendChild(el('div', 'imported: ' + objects(c.imported)));
    const calls = c.calls.map(k => k.method + ' on #' + k.objectId + ', ' + k.ageMs + ' ms').join('; ');
    box.appendChild(el('div', 'calls in flight: ' + (c.callsInFlight ? n(c.callsInFlight) + ': ' + calls +
                                                     (c.callsInFlight > c.calls.length ? '; …' : '') : 'none')));
    return box;
  });
  if (r.connectionsInAll > r.connections.length) {
    boxes.push(el('div', '… and ' + plural(r.connectionsInAll - r.connections.length, 'more connection', 'more connections'), 'muted'));
  }
  fill('connections', boxes);
  fill('methods', [row(['method', 'calls', 'errors', 'p50 µs', 'p90 µs', 'p99 µs', 'max µs'], true),
                   ...r.servedInAll.map(m => row([m.method, n(m.calls), n(m.errors), m.p50Us, m.p90Us, m.p99Us, m.maxUs]))]);
}
let state = null;
const events = new EventSource('/api/events');
events.addEventListener('state', e => { state = JSON.parse(e.data); show(state); });
events.addEventListener('patch', e => { if (state) { state = merge(state, JSON.parse(e.data)); show(state); } });
events.onerror = () => { document.getElementById('status').textContent = 'disconnected; retrying…'; };
)SCRIPT";

}  // namespace printd
