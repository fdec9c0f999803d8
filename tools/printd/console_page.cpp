// The console's page. The script builds every part of the page from the
// state it is sent, and puts every text in with textContent, never as
// markup: what clients name (media, outputs, jobs) cannot become part of
// the page's code.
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
<section id="hold-section"><h2>Engine</h2><div id="engine"></div><div id="holds"></div><div id="controls"></div></section>
<div class="row">
<section><h2>Trays</h2><table id="trays"></table></section>
<section><h2>Paper path</h2><ol id="path"></ol></section>
<section><h2>Outputs</h2><table id="outputs"></table></section>
</div>
<section><h2>Sets in progress</h2><table id="sets"></table></section>
<section><h2>Clients</h2><table id="clients"></table></section>
<section><h2>Runtime: connections</h2><div id="connections"></div></section>
<section><h2>Runtime: methods served</h2><table id="methods"></table></section>
</body>
</html>
)PAGE";

const char kConsoleStyle[] = R"STYLE(body { font: 14px/1.4 sans-serif; margin: 0 1.5em 2em; color: #222; background: #fafafa; }
header { display: flex; align-items: baseline; gap: 1em; }
h1 { font-size: 1.4em; } h2 { font-size: 1.05em; margin: 1.2em 0 .4em; }
.row { display: flex; gap: 2em; flex-wrap: wrap; }
table { border-collapse: collapse; } td, th { padding: .15em .6em; text-align: left; border-bottom: 1px solid #ddd; }
.bar { display: inline-block; width: 8em; height: .7em; background: #ddd; vertical-align: middle; }
.bar > span { display: block; height: 100%; background: #4a8; }
.bar.full > span { background: #c54; }
.hold { color: #b22; font-weight: bold; margin: .3em 0; }
.todo { color: #555; font-weight: normal; }
.ok { color: #286; }
button { margin: .3em .6em .3em 0; }
.conn { margin-bottom: .8em; } .conn h3 { font-size: 1em; margin: .2em 0; }
.muted { color: #777; }
)STYLE";

const char kConsoleScript[] = R"SCRIPT('use strict';
// Every text goes in as text (textContent), never as markup.
function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = String(text);
  if (cls) e.className = cls;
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
function bar(value, capacity, fullIsBad) {
  const b = el('span', null, 'bar');
  const fraction = capacity > 0 ? Math.max(0, Math.min(1, value / capacity)) : 0;
  if (fullIsBad ? fraction >= 1 : fraction <= 0) b.classList.add('full');
  const fill = el('span');
  fill.style.width = (fraction * 100).toFixed(0) + '%';
  b.appendChild(fill);
  return b;
}
function fill(id, children) {
  const target = document.getElementById(id);
  target.replaceChildren(...children);
}
function post(path) {
  fetch(path, { method: 'POST', headers: { 'X-Korvel-Console': '1' } })
    .then(r => r.text().then(t => { if (!r.ok) document.getElementById('status').textContent = t; }));
}
let controlsShown = false;
function showControls(control) {
  if (!control || controlsShown) return;
  controlsShown = true;
  const kinds = [['tray-empty', 'Empty the tray in use'], ['output-full', 'Fill the output in use'],
                 ['waste-full', 'Fill the punch waste']];
  const buttons = kinds.map(([kind, label]) => {
    const b = el('button', label);
    b.id = 'raise-' + kind;
    b.addEventListener('click', () => post('/api/raise?kind=' + kind));
    return b;
  });
  const resolve = el('button', 'Resolve the hold');
  resolve.id = 'resolve';
  resolve.addEventListener('click', () => post('/api/resolve'));
  fill('controls', [...buttons, resolve]);
}
function show(state) {
  document.getElementById('status').textContent = 'live, ' + new Date().toLocaleTimeString();
  showControls(state.control);
  const d = state.device;
  if (d) {
    fill('engine', [el('div', (d.holds.length ? 'held' : d.busy ? 'printing' : 'idle') + ', ' +
                              d.printedTotal + (d.printedTotal === 1 ? ' sheet' : ' sheets') + ' printed in all',
                        d.holds.length ? 'hold' : 'ok')]);
    fill('holds', d.holds.map(h => {
      const line = el('div', h.text, 'hold');
      line.appendChild(el('span', ' — to go on: ' + h.todo, 'todo'));
      return line;
    }));
    fill('trays', [row(['tray', 'media', 'level', 'sheets'], true),
                   ...d.trays.map(t => row([t.id, t.media + ', ' + t.weight + ' g/m2, ' + t.width + ' x ' + t.length + ' mm',
                                            bar(t.sheets, t.capacity, false), t.sheets + ' / ' + t.capacity]))]);
    fill('path', d.paperPath.length ? d.paperPath.map(s => el('li', 'sheet ' + s.index + ' of ' + s.set +
                                                               (s.inPath ? ' (printing)' : ''), s.inPath ? 'ok' : ''))
                                    : [el('li', 'empty', 'muted')]);
    fill('outputs', [row(['output', 'fill', 'sheets'], true),
                     ...d.outputs.map(o => row([o.name, bar(o.sheets, o.capacity, true), o.sheets + ' / ' + o.capacity]))]);
    fill('sets', [row(['set', 'client', 'output', 'sheets printed', 'state'], true),
                  ...d.sets.map(s => row([s.name, s.client, s.output, s.printed + ' of ' + s.opened +
                                          (s.failed ? ' (' + s.failed + ' failed)' : ''),
                                          s.closed ? 'delimited' : 'open']))]);
  } else {
    fill('engine', [el('div', 'the engine does not answer', 'hold')]);
  }
  fill('clients', [row(['client', 'who', 'registered', 'calls back queued', 'in a call back'], true),
                   ...state.clients.map(c => row([c.name, c.peer.describe,
                                                  [...c.deviceClients, ...c.suspendClients].join(', '),
                                                  c.queuedCallbacks,
                                                  c.inCallback ? c.inCallback + ' for ' + c.inCallbackMs + ' ms' : '']))]);
  const r = state.runtime;
  fill('connections', r.connections.map(c => {
    const box = el('div', null, 'conn');
    box.appendChild(el('h3', c.name + ' (' + c.side + ' end' + (c.connected ? '' : ', lost') + '): ' + c.peer.describe));
    const objects = (list) => list.map(o => o.interface + '#' + o.id + ' ×' + o.references).join(', ') || 'none';
    box.appendChild(el('div', 'exported: ' + objects(c.exported)));
    box.appendChild(el('div', 'imported: ' + objects(c.imported)));
    box.appendChild(el('div', 'calls in flight: ' + (c.calls.map(k => k.method + ' on #' + k.objectId + ', chain ' +
                                                               k.chain + ', ' + (k.ageUs / 1000).toFixed(1) + ' ms')
                                                       .join('; ') || 'none')));
    return box;
  }));
  fill('methods', [row(['method', 'calls', 'errors', 'p50 µs', 'p90 µs', 'p99 µs', 'max µs'], true),
                   ...r.servedInAll.map(m => row([m.method, m.calls, m.errors, m.p50Us, m.p90Us, m.p99Us, m.maxUs]))]);
}
const events = new EventSource('/api/events');
events.addEventListener('state', e => show(JSON.parse(e.data)));
events.onerror = () => { document.getElementById('status').textContent = 'disconnected; retrying…'; };
)SCRIPT";

}  // namespace printd
