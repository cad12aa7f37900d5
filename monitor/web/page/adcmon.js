// adcmon's live page: catches up with readings.json, then follows the event
// stream; dygraphs draws, zooms and shows the value under the cursor.
"use strict";

(() => {
  const keepTime = 10 * 60 * 1000;  // the page keeps at least the last 10 minutes,
  const keepCount = 100000;         // and at least the last 100,000 readings,
  const keepMax = 600000;           // but no more than 10 minutes at 1,000 a second
  const pageLimit = 100000;         // readings.json gives at most this many at once
  const drawInterval = 100;         // ms between draws at least

  const $ = (id) => document.getElementById(id);
  const state = {
    rows: [],      // [time in ms, value, volts], oldest first: all the page keeps
    seqs: [],      // the seq of each row
    lastSeq: 0,
    frozen: null,  // while paused: the rows as they were at the pause
    pausedSeq: 0,
    skipped: 0,    // readings the server no longer had when the page asked
    paused: false,
    range: "auto",
    window: 60000,
    status: null,
    graph: null,
    pointer: null, // the cursor's x over the plot, for the readout after a draw
    dirty: false,
    drawPending: false,
    nextDraw: 0,
  };
  window.adcmon = state;  // for the browser test, and for a look from the console

  // "2026-12-22T03:04:05.123456Z": Date.parse keeps milliseconds only.
  const toMs = (time) => Date.parse(time) + Number(time.slice(23, 26)) / 1000;
  const two = (n) => String(n).padStart(2, "0");
  const clock = (ms) => {
    const d = new Date(ms);
    return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}.` +
        String(d.getMilliseconds()).padStart(3, "0");
  };

  function add(readings) {
    for (const r of readings) {
      if (r.seq <= state.lastSeq) continue;  // a stream that resumed may repeat a batch
      state.rows.push([toMs(r.time), r.value, r.volts]);
      state.seqs.push(r.seq);
      state.lastSeq = r.seq;
    }
    trim();
    state.dirty = true;
    schedule();
  }

  // Drops old rows 10,000 at a time, so that a splice is rare.
  function trim() {
    const rows = state.rows;
    if (rows.length <= keepCount) return;
    const old = Math.max(Math.min(first(rows[rows.length - 1][0] - keepTime), rows.length - keepCount),
                         rows.length - keepMax);
    if (old >= 10000) {
      rows.splice(0, old);
      state.seqs.splice(0, old);
    }
  }

  // Index of the first row at or after `time`.
  function first(time, rows = state.rows) {
    let lo = 0;
    let hi = rows.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (rows[mid][0] < time) lo = mid + 1; else hi = mid;
    }
    return lo;
  }

  // The rows to draw: those of the zoom, else of the chosen window; the
  // newest, or those at the pause.
  function visible() {
    const rows = state.frozen || state.rows;
    if (rows.length === 0) return [];
    let from = 0;
    let to = rows.length;
    if (state.graph && state.graph.isZoomed("x")) {
      const [start, end] = state.graph.xAxisRange();
      from = Math.max(0, first(start, rows) - 1);
      to = Math.min(rows.length, first(end, rows) + 1);
    } else if (isFinite(state.window)) {
      from = first(rows[rows.length - 1][0] - state.window, rows);
    }
    return thin(rows, from, to);
  }

  // With more readings than pixel columns, each column's lowest and highest
  // reading stand for it (real readings, so that the cursor reads real
  // values); zooming in shows every reading again.
  function thin(rows, from, to) {
    const columns = Math.max(100, $("plot").clientWidth);
    if (to - from <= 2 * columns) return rows.slice(from, to);
    const start = rows[from][0];
    const scale = (columns - 1) / Math.max(1e-9, rows[to - 1][0] - start);
    const out = [];
    let column = -1;
    let lo = null;
    let hi = null;
    const flush = () => {
      if (!lo) return;
      if (lo === hi) out.push(lo); else if (lo[0] < hi[0]) out.push(lo, hi); else out.push(hi, lo);
    };
    for (let i = from; i < to; i++) {
      const row = rows[i];
      const c = Math.floor((row[0] - start) * scale);
      if (c !== column) {
        flush();
        column = c;
        lo = hi = row;
      } else if (row[1] < lo[1]) {
        lo = row;
      } else if (row[1] > hi[1]) {
        hi = row;
      }
    }
    flush();
    return out;
  }

  function schedule() {
    if (state.paused || state.drawPending) return;
    state.drawPending = true;
    setTimeout(() => requestAnimationFrame(draw), Math.max(0, state.nextDraw - performance.now()));
  }

  function ranges() {
    if (state.range !== "full" || !state.status) return { y: { valueRange: null }, y2: { valueRange: null } };
    return {
      y: { valueRange: [0, state.status.full_scale] },
      y2: { valueRange: [0, state.status.full_scale_volts] },
    };
  }

  function draw() {
    state.drawPending = false;
    if (state.paused || !state.dirty || state.rows.length === 0) return;
    const started = performance.now();
    const data = visible();
    if (state.graph) {
      state.graph.updateOptions({ file: data });
    } else {
      create(data);
    }
    // A draw clears the readout; the cursor has not moved, so read again under it.
    if (state.pointer !== null) {
      const row = state.graph.findClosestRow(state.pointer);
      if (row >= 0) state.graph.setSelection(row);
    }
    state.dirty = false;
    showKept();
    // A large window costs more to draw: then draw less often.
    const took = performance.now() - started;
    state.nextDraw = started + Math.max(drawInterval, 4 * took);
  }

  function create(data) {
    state.graph = new Dygraph($("plot"), data, {
      labels: ["time", "value", "volts"],
      labelsDiv: $("legend"),
      legend: "always",
      ylabel: "value (counts × 0.8)",
      y2label: "volts at PE3 (V)",
      series: { volts: { axis: "y2", strokeWidth: 0 } },  // the same line, read on the right
      colors: ["#1a59bf", "#1a59bf"],
      axes: {
        x: {
          axisLabelWidth: 80,  // room for hh:mm:ss
          ticker: Dygraph.dateTicker,
          axisLabelFormatter: Dygraph.dateAxisLabelFormatter,
          valueFormatter: clock,
        },
        y: { axisLabelWidth: 55, valueFormatter: (v) => String(Math.round(v)), ...ranges().y },
        y2: { independentTicks: true, valueFormatter: (v) => v.toFixed(4) + " V", ...ranges().y2 },
      },
      connectSeparatedPoints: true,
      animatedZooms: false,
      zoomCallback: () => {
        // The readings of the new range, in full where there is room for them.
        state.graph.updateOptions({ file: visible() });
        // A double-click clears a fixed range with the zoom: put it back.
        if (state.range === "full" && !state.graph.isZoomed("y")) state.graph.updateOptions({ axes: ranges() });
      },
    });
  }

  function showKept() {
    const kept = state.rows.length;
    let text = `${kept.toLocaleString()} readings kept`;
    if (state.paused) text += `, ${(state.lastSeq - state.pausedSeq).toLocaleString()} more since the pause`;
    if (state.skipped) text += `, ${state.skipped.toLocaleString()} were no longer kept by adcmon`;
    $("kept").textContent = text;
  }

  function badge(element, text, kind) {
    element.textContent = text;
    element.className = "badge " + kind;
  }

  function showStatus(s) {
    if (state.status && state.status.started !== s.started) {
      location.reload();  // another run of adcmon on the same address
      return;
    }
    const firstStatus = !state.status;
    state.status = s;
    $("device").textContent = s.device;
    document.title = `adcmon ${s.device}`;
    $("started").textContent = "started " + new Date(s.started).toLocaleString();
    const ports = {
      opening: ["opening the port", "warn"],
      open: ["port open", "good"],
      waiting: ["port gone, waiting for it to return", "warn"],
      closed: ["port gone", "bad"],
    };
    badge($("port"), ...(ports[s.port] || [s.port, "warn"]));
    const none = s.readings === 0;
    $("last").textContent = none ? "–" : s.last;
    $("volts").textContent = none ? "" : s.volts.toFixed(4) + " V";
    $("min").textContent = none ? "–" : s.min;
    $("mean").textContent = none ? "–" : s.mean.toFixed(1);
    $("max").textContent = none ? "–" : s.max;
    $("rate").textContent = s.rate.toFixed(1);
    $("bad").textContent = s.bad_lines;
    $("count").textContent = s.readings.toLocaleString() + (s.lost ? ` (${s.lost} not shown)` : "");
    if (firstStatus && state.graph) state.graph.updateOptions({ axes: ranges() });
  }

  async function getJson(path) {
    const response = await fetch(path, { cache: "no-store" });
    if (!response.ok) throw new Error(`${path}: ${response.status}`);
    return response.json();
  }

  async function start() {
    try {
      showStatus(await getJson("status.json"));
      // The newest readings first of all: what the page would keep.
      let since = Math.max(state.status.oldest - 1, state.status.readings - keepMax, 0);
      for (;;) {
        const batch = await getJson(`readings.json?since=${since}`);
        add(batch);
        if (batch.length < pageLimit) break;
        since = batch[batch.length - 1].seq;
      }
    } catch (error) {
      badge($("link"), "adcmon is not answering; trying again", "bad");
      setTimeout(start, 2000);
      return;
    }
    follow();
  }

  // The stream resumes by itself after a drop, from the last batch's id.
  function follow() {
    const events = new EventSource(`events?since=${state.lastSeq}`);
    events.addEventListener("readings", (e) => add(JSON.parse(e.data)));
    events.addEventListener("status", (e) => showStatus(JSON.parse(e.data)));
    events.addEventListener("skipped", (e) => { state.skipped += Number(e.data); showKept(); });
    events.onopen = () => badge($("link"), "live", "good");
    events.onerror = () => badge($("link"), "reconnecting to adcmon", "warn");
  }

  $("plot").addEventListener("mousemove", (e) => { state.pointer = e.pageX - Dygraph.findPos($("plot")).x; });
  $("plot").addEventListener("mouseleave", () => { state.pointer = null; });
  $("pause").addEventListener("click", () => {
    state.paused = !state.paused;
    state.frozen = state.paused ? state.rows.slice() : null;
    state.pausedSeq = state.lastSeq;
    $("pause").textContent = state.paused ? "Resume" : "Pause";
    $("pause").classList.toggle("paused", state.paused);
    showKept();
    if (!state.paused) {
      state.dirty = true;
      schedule();
    }
  });
  $("range").addEventListener("change", (e) => {
    state.range = e.target.value;
    if (state.graph) state.graph.updateOptions({ axes: ranges() });
  });
  $("window").addEventListener("change", (e) => {
    state.window = e.target.value === "all" ? Infinity : Number(e.target.value) * 1000;
    state.dirty = true;
    if (state.graph) state.graph.updateOptions({ dateWindow: null, file: visible() });
    schedule();
  });

  start();
})();
