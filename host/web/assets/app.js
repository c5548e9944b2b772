// The page of plc-host --http. One WebSocket brings a description of the
// variables ("hello") and then updates, each sent after this page has asked
// for the next one, so a busy page simply gets fewer and larger updates.
// Writes are POST requests with the token plc-host printed at its start,
// which arrives here in the address's fragment and is kept for this tab only.
'use strict';

const $ = (sel, root = document) => root.querySelector(sel);
const $$ = (sel, root = document) => Array.from(root.querySelectorAll(sel));

// ---- the token: from #token=... once, then from this tab's storage ----
let token = '';
(() => {
  const m = /(?:^#|&)token=([0-9a-fA-F]+)/.exec(location.hash);
  if (m) {
    token = m[1];
    try { sessionStorage.setItem('plc-token', token); } catch (e) { /* storage off: keep it in memory */ }
    history.replaceState(null, '', location.pathname + location.search);
  } else {
    try { token = sessionStorage.getItem('plc-token') || ''; } catch (e) { token = ''; }
  }
})();

const state = {
  vars: [], values: [], forces: {}, tickNs: 20e6, readOnly: false, program: '',
  rows: [], dirty: new Set(), cycle: 0, tick: 0, connected: false,
  logs: [], stats: null, session: null, boundsUs: [], modbus: null, io: null, watchdog: null,
};

// ---- tabs ----
$$('#tabs button').forEach(b => b.addEventListener('click', () => {
  $$('#tabs button').forEach(x => x.classList.toggle('active', x === b));
  $$('main > section').forEach(s => { s.hidden = s.id !== 'tab-' + b.dataset.tab; });
  render.all = true;
  scheduleRender();
}));

function say(text, good) {
  const m = $('#message');
  m.textContent = text;
  m.className = 'message ' + (good ? 'good' : 'bad');
}

// ---- values: what is typed is checked by plc-host itself (GET /api/check),
// with the console's parser, so the page knows no rule of its own ----
async function checkValue(v, text) {
  try {
    const r = await fetch('/api/check?name=' + encodeURIComponent(v.name) + '&value=' + encodeURIComponent(text),
      { credentials: 'omit' });
    return await r.json();
  } catch (e) {
    return { ok: false, error: 'plc-host cannot be reached: ' + e.message };
  }
}

function numeric(text) {
  if (text === null || text === undefined) return NaN;
  const n = Number(text);
  return Number.isFinite(n) ? n : NaN;
}

// A write's answer: the command's reply as JSON, or what went wrong.
async function post(path, body) {
  try {
    const r = await fetch(path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-PLC-Token': token },
      body: JSON.stringify(body),
      credentials: 'omit',
    });
    return await r.json().catch(() => ({ ok: false, error: 'HTTP ' + r.status }));
  } catch (e) {
    return { ok: false, error: 'plc-host cannot be reached: ' + e.message };
  }
}

async function write(command, v, value) {
  const body = { command };
  if (v) body.name = v.name;
  if (value !== undefined) body.value = value;
  const j = await post('/api/' + (command === 'reset' ? 'reset-statistics' : 'write'), body);
  if (j.ok) say(j.detail, true);
  else say(j.error || 'refused', false);
}

// ---- loading a changed program: a dry run shows what the change carries
// over, resets and drops; only a confirmation swaps it in ----
const load = { files: null };

function loadRequest(files, dryRun) { return { command: 'load', files, dry_run: dryRun }; }

function loadFiles() {
  return $('#load-files').value.split('\n').map(l => l.trim()).filter(l => l !== '');
}

// The change report of a load's reply, as lines for people.
function reportText(j) {
  const r = j.report || j;
  const lines = [];
  if (j.detail) lines.push(j.detail);
  const from = r.from !== undefined ? r.from : r.from_id, to = r.to !== undefined ? r.to : r.to_id;
  if (from !== undefined || to !== undefined) lines.push('from ' + (from || '?') + ' to ' + (to || '?'));
  const parts = [['carried', 'carried over'], ['new', 'new (initial value)'], ['dropped', 'dropped'],
    ['reset', 'type changed (reset to the initial value)'], ['warnings', 'warnings']];
  let found = false;
  for (const [key, what] of parts) {
    if (!Array.isArray(r[key])) continue;
    found = true;
    // A program of thousands of variables: the first names, and how many more.
    const shown = r[key].slice(0, 40).join(', ') + (r[key].length > 40 ? ', … ' + (r[key].length - 40) + ' more' : '');
    lines.push(what + ' (' + r[key].length + ')' + (r[key].length ? ': ' + shown : ''));
  }
  if (!found && !j.detail) lines.push(JSON.stringify(j, null, 2));
  return lines.join('\n');
}

function closeLoad() {
  $('#load-panel').hidden = true;
  $('#load-confirm').disabled = true;
  $('#load-report').textContent = '';
  load.files = null;
}

$('#load').addEventListener('click', () => {
  $('#load-panel').hidden = false;
  $('#load-files').focus();
});
$('#load-cancel').addEventListener('click', closeLoad);
$('#load-files').addEventListener('input', () => { $('#load-confirm').disabled = true; load.files = null; });
$('#load-check').addEventListener('click', async () => {
  const files = loadFiles();
  if (!files.length) { say('give the path of a module or of ST files', false); return; }
  $('#load-confirm').disabled = true;
  $('#load-report').textContent = 'checking…';
  const j = await post('/api/write', loadRequest(files, true));
  if (!j.ok) {
    $('#load-report').textContent = j.error || 'refused';
    say(j.error || 'refused', false);
    return;
  }
  $('#load-report').textContent = reportText(j);
  load.files = files;
  $('#load-confirm').disabled = false;
});
$('#load-confirm').addEventListener('click', async () => {
  if (!load.files) return;
  $('#load-confirm').disabled = true;
  const j = await post('/api/write', loadRequest(load.files, false));
  if (j.ok) { say(j.detail || 'program swapped in', true); closeLoad(); }
  else { $('#load-report').textContent = j.error || 'refused'; say(j.error || 'refused', false); }
});

// ---- the variable table ----
function buildTable() {
  const body = $('#vars tbody');
  body.textContent = '';
  state.rows = state.vars.map(v => {
    const tr = document.createElement('tr');
    tr.dataset.name = v.name;
    tr.dataset.index = v.index;
    const cell = (text, cls) => {
      const td = document.createElement('td');
      if (cls) td.className = cls;
      td.textContent = text;
      tr.appendChild(td);
      return td;
    };
    cell(String(v.index), 'num');
    cell(v.name);
    cell(v.address || '');
    cell(v.type);
    const value = cell('', 'value');
    const trendCell = cell('');
    if (v.traceable) {
      const box = document.createElement('input');
      box.type = 'checkbox';
      box.className = 'trend-pick';
      box.title = 'show in the trend';
      box.checked = trend.picked.includes(v.index);  // picked before a reconnection
      box.addEventListener('change', () => trend.pick(v.index, box.checked));
      trendCell.appendChild(box);
    }
    const w = cell('', 'write');
    if (v.traceable && !state.readOnly) {
      let input;
      const choices = v.type === 'BOOL' ? [['FALSE', '0'], ['TRUE', '1']] : (v.enum || []).map(e => [e, e]);
      if (choices.length) {
        input = document.createElement('select');
        for (const [t, val] of choices) {
          const o = document.createElement('option');
          o.value = val;
          o.textContent = t;
          input.appendChild(o);
        }
      } else {
        input = document.createElement('input');
        input.type = 'text';
        input.placeholder = v.type;
        input.spellcheck = false;
      }
      input.className = 'value-input';
      const buttons = [];
      // The latest check wins: an answer to older text is dropped.
      let asked = 0, checked = choices.length ? input.value : null;
      const mark = (ok, why) => {
        input.classList.toggle('invalid', !ok && input.value.trim() !== '');
        input.title = ok ? '' : why;
        buttons.forEach(b => { b.disabled = !ok; });
      };
      const check = async () => {
        const text = input.value.trim(), mine = ++asked;
        if (text === '') { checked = null; mark(false, 'type a value'); return false; }
        const r = await checkValue(v, text);
        if (mine !== asked) return false;
        checked = r.ok ? text : null;
        input.dataset.checked = text;
        mark(r.ok, r.error || '');
        return r.ok;
      };
      let timer = null;
      if (!choices.length) {
        input.addEventListener('input', () => {
          clearTimeout(timer);
          delete input.dataset.checked;
          buttons.forEach(b => { b.disabled = true; });
          timer = setTimeout(check, 120);
        });
      }
      const act = command => async () => {
        const text = input.value.trim();
        if (checked !== text && !choices.length && !(await check())) { say(input.title, false); return; }
        write(command, v, text);
      };
      w.appendChild(input);
      const button = (label, cls, act) => {
        const b = document.createElement('button');
        b.type = 'button';
        b.textContent = label;
        b.className = cls;
        b.addEventListener('click', act);
        w.appendChild(b);
        return b;
      };
      if (v.address) buttons.push(button('Set', 'set', act('set')));
      buttons.push(button('Force', 'force', act('force')));
      const release = button('Release', 'release', () => write('release', v));
      release.hidden = true;
      tr.releaseButton = release;
      if (!choices.length) mark(false, 'type a value');
    }
    body.appendChild(tr);
    return { tr, value };
  });
  applyFilter();
}

function applyFilter() {
  const f = $('#filter').value.trim().toLowerCase();
  const forcedOnly = $('#forced-only').checked;
  state.vars.forEach((v, i) => {
    const hit = !f || v.name.toLowerCase().includes(f) || (v.address || '').toLowerCase().includes(f) ||
      v.type.toLowerCase() === f;
    state.rows[i].tr.hidden = !hit || (forcedOnly && !(i in state.forces));
  });
}
$('#filter').addEventListener('input', applyFilter);
$('#forced-only').addEventListener('change', applyFilter);
$('#release-all').addEventListener('click', () => write('release', null));
$('#reset-stats').addEventListener('click', () => write('reset', null));

function renderTable() {
  for (const i of state.dirty) {
    const r = state.rows[i];
    if (!r) continue;
    const text = state.values[i];
    r.value.textContent = text === null || text === undefined ? '—' : text;
  }
  state.dirty.clear();
}

function renderForces() {
  const n = Object.keys(state.forces).length;
  $('#force-count').textContent = n ? n + ' forced' : '';
  state.rows.forEach((r, i) => {
    const forced = i in state.forces;
    r.tr.classList.toggle('forced', forced);
    if (r.tr.releaseButton) r.tr.releaseButton.hidden = !forced;
  });
  applyFilter();
}

// ---- the trend: every sample of the picked variables, BOOLs as steps in
// lanes of their own, numbers as lines on a shared axis ----
const COLORS = ['#1f5fa8', '#c0392b', '#1e7b34', '#8e44ad', '#d35400', '#16a085', '#7f8c8d', '#2c3e50'];
const trend = {
  cycles: [],        // the cycle of each recorded sample
  series: new Map(), // index -> {start, y[]}: y[k] is the value at cycles[start + k]
  picked: [],
  span: 10,          // seconds shown
  end: null,         // null: follow the newest sample; else the time at the right edge
  keepSeconds: 600,
  recordAll: false,
  drawn: 0,
  pick(index, on) {
    const at = this.picked.indexOf(index);
    if (on && at < 0) {
      if (this.picked.length >= COLORS.length) {
        say('at most ' + COLORS.length + ' variables in the trend', false);
        const box = $('.trend-pick', state.rows[index].tr);
        if (box) box.checked = false;
        return;
      }
      this.picked.push(index);
      if (!this.series.has(index)) this.series.set(index, { start: this.cycles.length, y: [] });
    } else if (!on && at >= 0) {
      this.picked.splice(at, 1);
      if (!this.recordAll) this.series.delete(index);
    }
    scheduleRender();
  },
  record(cycle) {
    this.cycles.push(cycle);
    for (const [i, s] of this.series) s.y.push(numeric(state.values[i]));
  },
  gap() {
    // A snapshot after falling behind: the samples in between are missing,
    // which a NaN shows as a break in every line.
    if (!this.cycles.length) return;
    this.cycles.push(this.cycles[this.cycles.length - 1]);
    for (const s of this.series.values()) s.y.push(NaN);
  },
  trim() {
    if (this.cycles.length < 4096) return;
    const newest = this.cycles[this.cycles.length - 1];
    const keepCycles = this.keepSeconds * 1e9 / state.tickNs;
    let cut = 0;
    while (cut < this.cycles.length && newest - this.cycles[cut] > keepCycles) cut++;
    if (cut < 1024) return;
    this.cycles.splice(0, cut);
    for (const s of this.series.values()) {
      const drop = Math.max(0, cut - s.start);
      s.y.splice(0, drop);
      s.start = Math.max(0, s.start - cut);
    }
  },
  seconds(cycle) { return cycle * state.tickNs / 1e9; },
  window() {
    const newest = this.cycles.length ? this.seconds(this.cycles[this.cycles.length - 1]) : 0;
    // Following a run younger than the window: time 0 stays at the left.
    if (this.end === null && newest < this.span) return [0, this.span];
    const end = this.end === null ? newest : this.end;
    return [end - this.span, end];
  },
  // The recorded rows inside [t0, t1]: time, cycle and the picked values.
  rows(t0, t1) {
    const out = [];
    for (let k = 0; k < this.cycles.length; k++) {
      const t = this.seconds(this.cycles[k]);
      if (t < t0 || t > t1) continue;
      const row = [t, this.cycles[k]];
      for (const i of this.picked) {
        const s = this.series.get(i);
        const j = k - s.start;
        row.push(j >= 0 && j < s.y.length ? s.y[j] : NaN);
      }
      out.push(row);
    }
    return out;
  },
};

function drawTrend() {
  const canvas = $('#trend');
  const dpr = window.devicePixelRatio || 1;
  const w = canvas.clientWidth, h = canvas.clientHeight;
  if (canvas.width !== Math.round(w * dpr) || canvas.height !== Math.round(h * dpr)) {
    canvas.width = Math.round(w * dpr);
    canvas.height = Math.round(h * dpr);
  }
  const g = canvas.getContext('2d');
  g.setTransform(dpr, 0, 0, dpr, 0, 0);
  g.clearRect(0, 0, w, h);
  g.font = '12px system-ui, sans-serif';
  const left = 60, right = 10, top = 10, bottom = 24;
  const [t0, t1] = trend.window();
  const x = t => left + (t - t0) / (t1 - t0) * (w - left - right);
  const bools = trend.picked.filter(i => state.vars[i].type === 'BOOL');
  const nums = trend.picked.filter(i => state.vars[i].type !== 'BOOL');
  // BOOL lanes share the height with the numbers, or take it all.
  const lane = bools.length ? (nums.length ? 26 : Math.min(60, (h - top - bottom) / bools.length)) : 0;
  const laneTop = h - bottom - bools.length * lane;
  const plotBottom = nums.length ? (bools.length ? laneTop - 8 : h - bottom) : laneTop;
  const rows = trend.rows(t0, t1);
  // Time axis.
  g.strokeStyle = '#d8d8d2';
  g.fillStyle = '#6b6b66';
  g.beginPath();
  const step = niceStep((t1 - t0) / 8);
  for (let t = Math.ceil(t0 / step) * step; t <= t1; t += step) {
    g.moveTo(x(t), top);
    g.lineTo(x(t), h - bottom);
    g.fillText(t.toFixed(step < 1 ? (step < 0.1 ? 2 : 1) : 0) + ' s', x(t) + 2, h - 8);
  }
  g.stroke();
  let drawn = 0;
  // Numbers: one shared axis over what is visible.
  if (nums.length) {
    let lo = Infinity, hi = -Infinity;
    rows.forEach(r => nums.forEach(i => {
      const y = r[2 + trend.picked.indexOf(i)];
      if (Number.isFinite(y)) { lo = Math.min(lo, y); hi = Math.max(hi, y); }
    }));
    if (!Number.isFinite(lo)) { lo = 0; hi = 1; }
    if (lo === hi) { lo -= 1; hi += 1; }
    const pad = (hi - lo) * 0.05;
    lo -= pad; hi += pad;
    const y = v => plotBottom - (v - lo) / (hi - lo) * (plotBottom - top);
    g.fillStyle = '#6b6b66';
    g.fillText(formatAxis(hi), 4, top + 10);
    g.fillText(formatAxis(lo), 4, plotBottom);
    for (const i of nums) {
      const col = 2 + trend.picked.indexOf(i);
      g.strokeStyle = COLORS[trend.picked.indexOf(i)];
      g.lineWidth = 1.5;
      g.beginPath();
      let pen = false;
      for (const r of rows) {
        if (!Number.isFinite(r[col])) { pen = false; continue; }
        if (pen) g.lineTo(x(r[0]), y(r[col]));
        else g.moveTo(x(r[0]), y(r[col]));
        pen = true;
        drawn++;
      }
      g.stroke();
    }
  }
  // BOOLs: a lane each, drawn as steps (a value holds until the next sample).
  bools.forEach((i, n) => {
    const col = 2 + trend.picked.indexOf(i);
    const base = laneTop + (n + 1) * lane - 6, high = laneTop + n * lane + Math.max(6, lane * 0.25);
    g.fillStyle = '#6b6b66';
    g.fillText(state.vars[i].name.slice(0, 8), 4, base - 4);
    g.strokeStyle = COLORS[trend.picked.indexOf(i)];
    g.lineWidth = 1.5;
    g.beginPath();
    let prev = null;
    for (const r of rows) {
      const v = r[col];
      if (!Number.isFinite(v)) { prev = null; continue; }
      const yy = v !== 0 ? high : base;
      if (prev === null) g.moveTo(x(r[0]), yy);
      else { g.lineTo(x(r[0]), prev); g.lineTo(x(r[0]), yy); }
      prev = yy;
      drawn++;
    }
    if (prev !== null && rows.length) g.lineTo(x(rows[rows.length - 1][0]), prev);
    g.stroke();
  });
  if (!trend.picked.length) {
    g.fillStyle = '#6b6b66';
    g.fillText('Pick variables in the table (Trend column) to plot them here.', left + 10, top + 20);
  }
  trend.drawn = drawn;
  canvas.dataset.points = String(drawn);
  const legend = $('#legend');
  legend.textContent = '';
  trend.picked.forEach((i, n) => {
    const span = document.createElement('span');
    const mark = document.createElement('i');
    mark.style.background = COLORS[n];
    span.appendChild(mark);
    span.appendChild(document.createTextNode(state.vars[i].name + ' = ' + (state.values[i] ?? '—')));
    legend.appendChild(span);
  });
  $('#pause').textContent = trend.end === null ? 'Pause' : 'Paused';
}

function niceStep(raw) {
  const p = Math.pow(10, Math.floor(Math.log10(raw || 1)));
  for (const m of [1, 2, 5, 10]) if (raw <= m * p) return m * p;
  return 10 * p;
}
function formatAxis(v) { return Math.abs(v) >= 1e5 || (Math.abs(v) < 1e-3 && v !== 0) ? v.toExponential(2) : String(+v.toFixed(3)); }

$('#window').addEventListener('change', e => {
  const s = Number(e.target.value);
  if (s >= 1 && s <= 600) { trend.span = s; scheduleRender(); }
});
$('#pause').addEventListener('click', () => { trend.end = trend.end === null ? trend.window()[1] : null; scheduleRender(); });
$('#live').addEventListener('click', () => { trend.end = null; trend.span = Number($('#window').value) || 10; scheduleRender(); });
$('#zoom-in').addEventListener('click', () => zoom(0.5));
$('#zoom-out').addEventListener('click', () => zoom(2));
function zoom(f, at) {
  const [t0, t1] = trend.window();
  const centre = at === undefined ? (trend.end === null ? t1 : (t0 + t1) / 2) : at;
  trend.span = Math.min(600, Math.max(0.05, trend.span * f));
  if (trend.end !== null || at !== undefined) trend.end = centre + trend.span * (t1 - centre) / (t1 - t0);
  scheduleRender();
}
$('#trend').addEventListener('wheel', e => {
  e.preventDefault();
  const c = e.currentTarget, r = c.getBoundingClientRect();
  const [t0, t1] = trend.window();
  const at = t0 + (e.clientX - r.left - 60) / (r.width - 70) * (t1 - t0);
  zoom(e.deltaY < 0 ? 0.8 : 1.25, at);
}, { passive: false });
let dragFrom = null;
$('#trend').addEventListener('mousedown', e => { dragFrom = { x: e.clientX, end: trend.window()[1] }; });
window.addEventListener('mouseup', () => { dragFrom = null; });
window.addEventListener('mousemove', e => {
  if (!dragFrom) return;
  const r = $('#trend').getBoundingClientRect();
  trend.end = dragFrom.end - (e.clientX - dragFrom.x) / (r.width - 70) * trend.span;
  scheduleRender();
});
$('#export').addEventListener('click', () => {
  const [t0, t1] = trend.window();
  const names = trend.picked.map(i => state.vars[i].name);
  const lines = [['time_s', 'cycle', ...names].join(',')];
  for (const r of trend.rows(t0, t1))
    lines.push([r[0].toFixed(6), r[1], ...r.slice(2).map(v => Number.isFinite(v) ? v : '')].join(','));
  const blob = new Blob([lines.join('\n') + '\n'], { type: 'text/csv' });
  const a = document.createElement('a');
  a.href = URL.createObjectURL(blob);
  a.download = (state.program || 'plc') + '-trend.csv';
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 1000);
});

// ---- cycle statistics ----
function us(ns) { return ns >= 1e6 ? (ns / 1e6).toFixed(2) + ' ms' : (ns / 1e3).toFixed(0) + ' µs'; }
function drawHistogram(name, d) {
  const canvas = $('#c-' + name);
  const g = canvas.getContext('2d');
  const w = canvas.width, h = canvas.height, bottom = 44, top = 16;
  g.clearRect(0, 0, w, h);
  $('#h-' + name).textContent = d.count ? 'min ' + us(d.min_ns) + ' · mean ' + us(d.mean_ns) + ' · max ' + us(d.max_ns) : 'no measurement';
  const max = Math.max(1, ...d.histogram);
  const n = d.histogram.length, bw = (w - 30) / n;
  g.font = '10px system-ui, sans-serif';
  d.histogram.forEach((c, i) => {
    const bh = c === 0 ? 0 : Math.max(1, c / max * (h - bottom - top));
    g.fillStyle = '#1f5fa8';
    g.fillRect(5 + i * bw + 1, h - bottom - bh, bw - 2, bh);
    g.fillStyle = '#6b6b66';
    const b = state.boundsUs;
    const label = i < b.length ? '<' + (b[i] >= 1000 ? b[i] / 1000 + 'ms' : b[i] + 'µs') : '≥' + (b[b.length - 1] / 1000) + 'ms';
    g.save();
    g.translate(5 + i * bw + bw / 2, h - bottom + 4);
    g.rotate(Math.PI / 4);
    g.fillText(label, 0, 0);
    g.restore();
    if (c) g.fillText(String(c), 5 + i * bw + 2, h - bottom - bh - 2);
  });
}
function renderStats() {
  const s = state.stats;
  if (!s) {
    $('#stats-summary').textContent = 'This module keeps no cycle statistics.';
    return;
  }
  $('#stats-summary').textContent = s.cycles + ' cycles · ' + s.overruns + ' overruns · ' + s.missed_expiries + ' lost expiries';
  for (const name of ['wakeup_latency', 'execution', 'period']) drawHistogram(name, s[name]);
  const ss = state.session;
  if (ss) $('#session-summary').textContent = 'This session: ' + ss.cycles + ' cycles, ' + ss.samples +
    ' samples received, ' + ss.dropped + ' dropped; page writes ' + ss.writes + ', refused ' + ss.refused + '.';
}

// ---- logs, newest first ----
function renderLogs() {
  const shown = new Set($$('.level').filter(b => b.checked).map(b => Number(b.value)));
  const body = $('#logs tbody');
  body.textContent = '';
  const list = state.logs.filter(l => shown.has(l.level)).slice(-500).reverse();
  for (const l of list) {
    const tr = document.createElement('tr');
    tr.className = 'l' + l.level;
    const when = new Date(l.sec * 1000 + Math.floor(l.nsec / 1e6)).toISOString().replace('T', ' ').replace('Z', '');
    for (const t of [l.level, l.index, l.tick, when, l.text]) {
      const td = document.createElement('td');
      td.textContent = String(t);
      tr.appendChild(td);
    }
    body.appendChild(tr);
  }
  if (state.session) $('#log-counts').textContent = 'logged: ' + state.session.logs.map((c, i) => 'level ' + i + ': ' + c).join(', ');
}
$$('.level').forEach(b => b.addEventListener('change', () => { render.logs = true; scheduleRender(); }));

// ---- Modbus and I/O ----
function table(headers, rows) {
  const t = document.createElement('table');
  const head = document.createElement('tr');
  headers.forEach(hd => { const th = document.createElement('th'); th.textContent = hd; head.appendChild(th); });
  t.appendChild(head);
  rows.forEach(r => {
    const tr = document.createElement('tr');
    r.forEach(c => { const td = document.createElement('td'); td.textContent = String(c); tr.appendChild(td); });
    t.appendChild(tr);
  });
  return t;
}
function renderIo() {
  const m = state.modbus, box = $('#modbus');
  if (m) {
    box.textContent = 'Listening on ' + m.listening + ' · ' + m.clients + ' of ' + m.max_clients + ' clients · ' + m.connections + ' connections served';
    box.appendChild(table(['Function code', 'Requests', 'Exceptions'],
      Object.entries(m.functions).map(([fc, f]) => [fc, f.requests, f.exceptions])));
  }
  const d = state.io, io = $('#io');
  if (d && d.length) {
    io.textContent = '';
    io.appendChild(table(['Device', 'State', 'Exchanges', 'Errors', 'Last good', 'Round trip'],
      d.map(x => [x.name, x.state, x.exchanges, x.errors,
        x.last_good_seconds < 0 ? 'never' : x.last_good_seconds.toFixed(1) + ' s ago',
        x.round_trip_ms < 0 ? '—' : x.round_trip_ms.toFixed(1) + ' ms'])));
  }
}

// ---- rendering, at most once a frame ----
const render = { all: true, logs: false, forces: false, pending: false };
function scheduleRender() {
  if (render.pending) return;
  render.pending = true;
  requestAnimationFrame(() => {
    render.pending = false;
    const tab = $('#tabs button.active').dataset.tab;
    renderTable();
    if (render.forces || render.all) renderForces();
    if (tab === 'trend') drawTrend();
    if (tab === 'stats') renderStats();
    if (tab === 'logs' && (render.logs || render.all)) renderLogs();
    if (tab === 'io') renderIo();
    render.all = render.logs = render.forces = false;
    const s = $('#status');
    const fault = state.watchdog && state.watchdog.fault;
    s.className = 'status' + (state.connected && !fault ? '' : ' down');
    s.textContent = state.connected
      ? 'tick ' + state.tick + ' · cycle ' + state.cycle + (state.session && !state.session.running ? ' · the PLC has stopped' : '') +
        (fault ? ' · WATCHDOG FAULT: ' + state.watchdog.reason : '')
      : 'disconnected: reconnecting…';
  });
}

// ---- the connection ----
function onHello(h) {
  // A program swapped in: the trend keeps the picks whose names remain.
  const pickedNames = trend.picked.map(i => state.vars[i] && state.vars[i].name);
  const swapped = h.swap && state.helloSeen && state.swapCycle !== h.swap.cycle;
  state.helloSeen = true;
  state.swapCycle = h.swap ? h.swap.cycle : undefined;
  state.vars = h.variables;
  if (pickedNames.length) {
    const byName = new Map(h.variables.map(v => [v.name, v.index]));
    trend.picked = pickedNames.filter(n => byName.has(n)).map(n => byName.get(n));
  }
  if (swapped)
    say('program changed at cycle ' + h.swap.cycle + ': ' + h.swap.carried + ' carried over, ' + h.swap.added +
      ' new, ' + h.swap.dropped + ' dropped, ' + h.swap.retyped + ' reset for a type change', true);
  state.values = new Array(h.variables.length).fill(null);
  state.tickNs = h.tick_ns || 20e6;
  state.readOnly = h.read_only;
  state.program = h.program;
  state.boundsUs = h.bounds_us;
  state.forces = {};
  $('#program').textContent = h.program + ' · ' + (state.tickNs / 1e6) + ' ms';
  document.body.classList.toggle('read-only', h.read_only);
  const access = $('#access');
  if (h.read_only) { access.textContent = 'read-only'; access.className = 'access'; }
  else if (token) { access.textContent = 'writes allowed (token given)'; access.className = 'access on'; }
  else { access.textContent = 'no token: writes will be refused (open the address plc-host printed)'; access.className = 'access off'; }
  // Short maps are recorded whole, so that a variable picked later has its past.
  // A reconnection keeps the picks that still name a traced variable.
  trend.picked = trend.picked.filter(i => i < state.vars.length && state.vars[i].traceable);
  trend.recordAll = state.vars.length <= 512;
  trend.cycles = [];
  trend.series = new Map();
  if (trend.recordAll) state.vars.forEach(v => { if (v.traceable) trend.series.set(v.index, { start: 0, y: [] }); });
  for (const i of trend.picked) if (!trend.series.has(i)) trend.series.set(i, { start: 0, y: [] });
  buildTable();
  render.all = true;
}

function onUpdate(u) {
  if (u.hello) onHello(u.hello);
  if (u.snapshot) {
    if (u.snapshot.gap) trend.gap();
    u.snapshot.values.forEach((t, i) => { if (state.values[i] !== t) { state.values[i] = t; state.dirty.add(i); } });
    state.cycle = u.snapshot.cycle;
    trend.record(u.snapshot.cycle);
  }
  for (const [cycle, changes] of u.samples) {
    for (const [i, t] of changes) { state.values[i] = t; state.dirty.add(i); }
    state.cycle = cycle;
    trend.record(cycle);
  }
  trend.trim();
  if (u.forces) { state.forces = u.forces; render.forces = true; }
  if (u.logs) { state.logs.push(...u.logs); if (state.logs.length > 2000) state.logs.splice(0, state.logs.length - 2000); render.logs = true; }
  state.tick = u.tick;
  state.stats = u.statistics || null;
  state.session = u.session;
  if (u.modbus) state.modbus = u.modbus;
  if (u.io_devices) state.io = u.io_devices;
  if (u.watchdog) state.watchdog = u.watchdog;
}

function connect() {
  const ws = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/ws');
  ws.onopen = () => { state.connected = true; scheduleRender(); };
  ws.onmessage = e => {
    const m = JSON.parse(e.data);
    if (m.t === 'hello') onHello(m);
    else if (m.t === 'update') { onUpdate(m); ws.send('next'); }
    scheduleRender();
  };
  ws.onclose = () => { state.connected = false; scheduleRender(); setTimeout(connect, 1000); };
}
connect();
window.addEventListener('resize', scheduleRender);
