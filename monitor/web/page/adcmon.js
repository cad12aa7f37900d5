// adcmon's live page. It starts with now (the newest readings, then the
// event stream) and fills in the past behind it, says what it shows (live,
// paused, zoomed, catching up, port or adcmon gone), breaks the line where
// readings stopped, and measures the noise of what is in view. dygraphs
// draws, zooms and shows the value under the cursor.
"use strict";

(() => {
  const keepMax = 1000000;      // as many as adcmon keeps for pages
  const pageLimit = 100000;     // readings.json gives at most this many at once
  const drawInterval = 100;     // ms between draws at least
  const noiseInterval = 1000;   // ms between noise figures of a moving view
  const fftMax = 65536;         // readings in a spectrum at most

  const $ = (id) => document.getElementById(id);
  const G = Dygraph.Granularity;

  // The readings, oldest first, in a deque of typed arrays: the live end
  // grows at the back while the past is filled in at the front.
  class Store {
    constructor(capacity) {
      this.capacity = capacity;
      this.t = new Float64Array(capacity);   // ms since the epoch, with the µs as a fraction
      this.v = new Uint16Array(capacity);
      this.seq = new Float64Array(capacity);
      this.gap = new Uint8Array(capacity);   // what stopped the readings before this one (gapKinds)
      this.start = 0;
      this.length = 0;
    }
    index(i) { return (this.start + i) % this.capacity; }
    time(i) { return this.t[this.index(i)]; }
    value(i) { return this.v[this.index(i)]; }
    push(t, v, seq, gap) {
      if (this.length === this.capacity) {
        this.start = (this.start + 1) % this.capacity;
        this.length--;
      }
      const p = (this.start + this.length) % this.capacity;
      this.t[p] = t; this.v[p] = v; this.seq[p] = seq; this.gap[p] = gap;
      this.length++;
    }
    // False once full: the past is the first to go.
    unshift(t, v, seq, gap) {
      if (this.length === this.capacity) return false;
      this.start = (this.start - 1 + this.capacity) % this.capacity;
      const p = this.start;
      this.t[p] = t; this.v[p] = v; this.seq[p] = seq; this.gap[p] = gap;
      this.length++;
      return true;
    }
    // Index of the first reading at or after `time`.
    first(time) {
      let lo = 0;
      let hi = this.length;
      while (lo < hi) {
        const mid = (lo + hi) >> 1;
        if (this.time(mid) < time) lo = mid + 1; else hi = mid;
      }
      return lo;
    }
  }

  const gapKinds = { 1: "port gone", 2: "adcmon restarted", 3: "readings not kept" };

  const store = new Store(keepMax);
  const state = {
    store,
    keepMax,
    kept: 0,         // readings on the page (the browser test and the benchmark read it)
    started: null,   // the run of adcmon whose readings come now
    runFirstTime: -Infinity,  // time of this run's first reading on the page: earlier ones are of other runs
    lastSeq: 0,
    oldestSeq: 0,    // of this run, on the page
    pendingGap: 0,
    skipped: 0,
    paused: false,
    pausedTime: 0,   // the newest reading's time at the pause
    pausedSeq: 0,
    range: "auto",
    window: 60000,
    utc: false,
    userY: false,    // the user zoomed the value axis
    status: null,
    linked: false,   // the event stream is open
    gone: false,     // adcmon said it stops, or does not answer
    shown: false,    // the newest readings have been drawn once
    history: null,   // {loaded, total} while the past is filled in
    graph: null,
    events: null,
    pointer: null,   // the cursor's x over the plot, for the readout after a draw
    dirty: false,
    drawPending: false,
    nextDraw: 0,
    view: null,      // {from, to} of the store in view, and what is drawn
    gaps: [],        // the gaps in view: {from, to, kind}
    cursorMode: false,
    cursors: [null, null],  // times of the two cursors, on readings
    nextCursor: 0,
    thresholds: [null, null],
    noiseOpen: false,
    noise: null,
    noiseAt: 0,
    noiseKey: "",
    hist: null,
    spectrum: null,
    colors: null,
    runs: 0,         // a new run of adcmon ends whatever the page was loading for the last one
  };
  window.adcmon = state;  // for the browser test, and for a look from the console

  const two = (n) => String(n).padStart(2, "0");
  // [year, month, day, hours, minutes, seconds, ms] in the page's time zone.
  function fields(ms) {
    const d = new Date(ms);
    return state.utc
      ? [d.getUTCFullYear(), d.getUTCMonth() + 1, d.getUTCDate(), d.getUTCHours(), d.getUTCMinutes(),
         d.getUTCSeconds(), d.getUTCMilliseconds()]
      : [d.getFullYear(), d.getMonth() + 1, d.getDate(), d.getHours(), d.getMinutes(), d.getSeconds(),
         d.getMilliseconds()];
  }
  const clock = (ms) => {
    const f = fields(ms);
    return `${two(f[3])}:${two(f[4])}:${two(f[5])}.${String(f[6]).padStart(3, "0")}`;
  };
  // Every tick says hh:mm:ss; short spans add the milliseconds, long ones the date.
  function tickLabel(date, granularity) {
    const f = fields(date.getTime());
    let text = `${two(f[3])}:${two(f[4])}:${two(f[5])}`;
    if (granularity < G.SECONDLY) text += "." + String(f[6]).padStart(3, "0");
    if (granularity >= G.SIX_HOURLY) text = `${two(f[1])}-${two(f[2])} ` + text;
    return text;
  }
  function zoneName() {
    if (state.utc) return "UTC";
    const offset = -new Date().getTimezoneOffset();
    const sign = offset >= 0 ? "+" : "−";
    const name = Intl.DateTimeFormat().resolvedOptions().timeZone || "local";
    return `${name}, UTC${sign}${two(Math.floor(Math.abs(offset) / 60))}:${two(Math.abs(offset) % 60)}`;
  }

  // "2026-12-22T03:04:05.123456Z": the whole seconds through Date.parse
  // (the same for a run of readings, so parsed once), the µs by hand.
  let secondText = "";
  let secondMs = 0;
  function toMs(time) {
    const second = time.slice(0, 19);
    if (second !== secondText) {
      secondText = second;
      secondMs = Date.parse(second + "Z");
    }
    return secondMs + Number(time.slice(20, 26)) / 1000;
  }

  const vref = () => (state.status ? state.status.vref : 3.3);
  const fullScale = () => (state.status ? state.status.full_scale : 3276);
  const toVolts = (value) => value / 0.8 * vref() / 4095;

  // New readings from the stream or the first batch, oldest first.
  function append(readings) {
    for (const r of readings) {
      if (r.seq <= state.lastSeq) continue;  // a stream that resumed may repeat a batch
      let gap = r.gap ? 1 : 0;
      if (state.pendingGap) {
        gap = state.pendingGap;
        state.pendingGap = 0;
      }
      const t = toMs(r.time);
      store.push(t, r.value, r.seq, gap);
      if (state.oldestSeq === 0) {
        state.oldestSeq = r.seq;
        state.runFirstTime = t;
      }
      state.lastSeq = r.seq;
    }
    changed();
  }

  // Older readings of this run (a batch oldest first, all below what the page has).
  function prepend(readings) {
    for (let i = readings.length - 1; i >= 0; i--) {
      const r = readings[i];
      if (r.seq >= state.oldestSeq) continue;
      const t = toMs(r.time);
      if (!store.unshift(t, r.value, r.seq, r.gap ? 1 : 0)) return false;
      state.oldestSeq = r.seq;
      state.runFirstTime = t;
    }
    changed();
    return true;
  }

  function changed() {
    state.kept = store.length;
    state.dirty = true;
    showState();
    schedule();
  }

  // The part of the store in view: the zoom's, else the window's up to the
  // newest reading (or the newest at the pause).
  function viewRange() {
    if (store.length === 0) return { from: 0, to: 0 };
    if (state.graph && state.graph.isZoomed("x")) {
      const [start, end] = state.graph.xAxisRange();
      return { from: store.first(start), to: store.first(end + 1e-6) };
    }
    const to = state.paused ? store.first(state.pausedTime + 1e-6) : store.length;
    if (to === 0) return { from: 0, to: 0 };
    const from = isFinite(state.window) ? store.first(store.time(to - 1) - state.window) : 0;
    return { from, to };
  }

  // The rows to draw, [time, value, volts]: a gap is a row of nulls (a
  // break in the line). With more readings than pixel columns, each
  // column's lowest and highest reading stand for it (real readings, so that
  // the cursor reads real values); zooming in shows every reading again.
  function rows(from, to) {
    const out = [];
    const gaps = [];
    // One row before and after the zoom, so that the line reaches its edges.
    const zoomed = state.graph && state.graph.isZoomed("x");
    const lo = zoomed ? Math.max(0, from - 1) : from;
    const hi = zoomed ? Math.min(store.length, to + 1) : to;
    const columns = Math.max(100, $("plot").clientWidth);
    const thin = hi - lo > 2 * columns;
    const start = hi > lo ? store.time(lo) : 0;
    const scale = thin ? (columns - 1) / Math.max(1e-9, store.time(hi - 1) - start) : 0;
    const row = (i) => {
      const p = store.index(i);
      return [store.t[p], store.v[p], toVolts(store.v[p])];
    };
    let column = -1;
    let low = -1;
    let high = -1;
    const flush = () => {
      if (low < 0) return;
      if (low === high) out.push(row(low));
      else if (low < high) out.push(row(low), row(high));
      else out.push(row(high), row(low));
      low = high = -1;
    };
    for (let i = lo; i < hi; i++) {
      const p = store.index(i);
      if (store.gap[p] && i > lo) {
        flush();
        const before = store.time(i - 1);
        gaps.push({ from: before, to: store.t[p], kind: store.gap[p] });
        out.push([(before + store.t[p]) / 2, null, null]);
        column = -1;
      }
      if (!thin) {
        out.push(row(i));
        continue;
      }
      const c = Math.floor((store.t[p] - start) * scale);
      if (c !== column) {
        flush();
        column = c;
        low = high = i;
      } else if (store.v[p] < store.v[store.index(low)]) {
        low = i;
      } else if (store.v[p] > store.v[store.index(high)]) {
        high = i;
      }
    }
    flush();
    return { data: out, gaps };
  }

  function schedule() {
    if (state.drawPending) return;
    state.drawPending = true;
    setTimeout(() => requestAnimationFrame(draw), Math.max(0, state.nextDraw - performance.now()));
  }

  // The value axis: full scale, or the view's readings with a margin that
  // never goes past 0 or full scale; volts on the right, on the same scale.
  function valueRange(data) {
    const full = fullScale();
    if (state.range === "full") return [0, full];
    let lo = Infinity;
    let hi = -Infinity;
    for (const r of data) {
      if (r[1] === null) continue;
      if (r[1] < lo) lo = r[1];
      if (r[1] > hi) hi = r[1];
    }
    if (lo > hi) return [0, full];
    const pad = Math.max(2, (hi - lo) * 0.06);
    lo = Math.max(0, lo - pad);
    hi = Math.min(full, hi + pad);
    return [lo, hi];
  }

  function axes(data) {
    const [lo, hi] = valueRange(data);
    return { y: { valueRange: [lo, hi] }, y2: { valueRange: [toVolts(lo), toVolts(hi)] } };
  }

  function draw() {
    state.drawPending = false;
    if (!state.dirty) return;
    if (state.paused && state.graph && !state.redrawPaused) return;
    state.redrawPaused = false;
    $("waiting").hidden = store.length > 0;
    if (store.length === 0) return;
    const started = performance.now();
    const range = viewRange();
    const { data, gaps } = rows(range.from, range.to);
    state.view = range;
    state.gaps = gaps;
    if (data.length === 0) return;
    if (!state.graph) create(data);
    const options = { file: data };
    if (!state.userY) options.axes = axes(data);
    state.graph.updateOptions(options);
    // A draw clears the readout; the cursor has not moved, so read again under it.
    if (state.pointer !== null) {
      const row = state.graph.findClosestRow(state.pointer);
      if (row >= 0) state.graph.setSelection(row);
    }
    state.dirty = false;
    state.shown = true;
    showViewLinks();
    showState();
    if (state.noiseOpen) noiseSoon();
    // A large window costs more to draw: then draw less often.
    const took = performance.now() - started;
    state.nextDraw = started + Math.max(drawInterval, 4 * took);
  }

  function readColors() {
    const style = getComputedStyle(document.documentElement);
    const get = (name) => style.getPropertyValue(name).trim();
    state.colors = {
      fg: get("--fg"), bg: get("--bg"), muted: get("--muted"), line: get("--line"), grid: get("--grid"),
      axis: get("--axis"), gap: get("--gap"), gapText: get("--gap-text"), full: get("--full"),
      threshold: get("--threshold"), cursor: get("--cursor"),
    };
    return state.colors;
  }

  function plotColors() {
    const c = state.colors || readColors();
    return { colors: [c.line, c.line], gridLineColor: c.grid, axisLineColor: c.axis };
  }

  function legend(data) {
    if (data.x === undefined || data.x === null) {
      return state.cursorMode ? "click to place cursor A, then B" : "point at or tap the line for its value";
    }
    const value = data.series[0] ? data.series[0].y : null;
    if (value === null || value === undefined || Number.isNaN(value)) return `${clock(data.x)} · no readings (a gap)`;
    return `${clock(data.x)} · value: ${Math.round(value)} · volts: ${toVolts(value).toFixed(4)} V`;
  }

  // A phone has no room for the axes' titles: the readout names the units.
  const narrow = () => $("plot").clientWidth < 560;
  const axisTitles = () => (narrow() ? { ylabel: null, y2label: null }
                                     : { ylabel: "value (counts × 0.8)", y2label: "volts at PE3 (V)" });

  function create(data) {
    const c = readColors();
    state.graph = new Dygraph($("plot"), data, {
      labels: ["time", "value", "volts"],
      labelsDiv: $("legend"),
      legend: "always",
      legendFormatter: legend,
      labelsUTC: state.utc,
      ...axisTitles(),
      series: { volts: { axis: "y2", strokeWidth: 0, highlightCircleSize: 0 } },  // the same line, read on the right
      ...plotColors(),
      axes: {
        x: {
          axisLabelWidth: 90,  // room for hh:mm:ss.mmm
          ticker: Dygraph.dateTicker,
          axisLabelFormatter: tickLabel,
          valueFormatter: clock,
        },
        y: { axisLabelWidth: 50, valueFormatter: (v) => String(Math.round(v)) },
        y2: { independentTicks: true, axisLabelWidth: 50, valueFormatter: (v) => v.toFixed(4) + " V" },
      },
      connectSeparatedPoints: false,
      animatedZooms: false,
      underlayCallback: underlay,
      clickCallback: click,
      interactionModel: { ...Dygraph.defaultInteractionModel, dblclick: () => backToLive() },
      zoomCallback: (minX, maxX, yRanges) => {
        // A drag up or down zooms the values: keep that range until a reset.
        const set = state.graph.getOption("axes").y.valueRange;
        if (yRanges && set && (Math.abs(yRanges[0][0] - set[0]) > 1e-6 || Math.abs(yRanges[0][1] - set[1]) > 1e-6)) {
          state.userY = true;
        }
        // The readings of the new range, in full where there is room for them.
        state.dirty = true;
        state.redrawPaused = true;
        schedule();
      },
    });
  }

  // Under the line: the gaps, full scale, the thresholds and the cursors.
  function underlay(ctx, area, g) {
    const c = state.colors || readColors();
    const [y0, y1] = g.yAxisRange(0);
    const yOf = (v) => g.toDomYCoord(v, 0);
    ctx.save();
    ctx.font = "12px system-ui, sans-serif";
    for (const gap of state.gaps) {
      const x0 = Math.max(area.x, g.toDomXCoord(gap.from));
      const x1 = Math.min(area.x + area.w, g.toDomXCoord(gap.to));
      if (x1 < area.x || x0 > area.x + area.w) continue;
      ctx.fillStyle = c.gap;
      ctx.fillRect(x0, area.y, Math.max(2, x1 - x0), area.h);
      ctx.fillStyle = c.gapText;
      const seconds = (gap.to - gap.from) / 1000;
      ctx.fillText(`${gapKinds[gap.kind] || "gap"} ${seconds.toFixed(1)} s`, x0 + 3, area.y + 14);
    }
    const hline = (value, color, dash) => {
      if (value === null || value < y0 || value > y1) return;
      ctx.strokeStyle = color;
      ctx.setLineDash(dash);
      ctx.beginPath();
      ctx.moveTo(area.x, Math.round(yOf(value)) + 0.5);
      ctx.lineTo(area.x + area.w, Math.round(yOf(value)) + 0.5);
      ctx.stroke();
    };
    ctx.lineWidth = 1;
    hline(fullScale(), c.full, [6, 4]);
    for (const threshold of state.thresholds) hline(threshold, c.threshold, [2, 3]);
    state.cursors.forEach((time, i) => {
      if (time === null) return;
      const x = Math.round(g.toDomXCoord(time)) + 0.5;
      if (x < area.x || x > area.x + area.w) return;
      ctx.strokeStyle = c.cursor;
      ctx.setLineDash(i === 0 ? [] : [5, 3]);
      ctx.beginPath();
      ctx.moveTo(x, area.y);
      ctx.lineTo(x, area.y + area.h);
      ctx.stroke();
      ctx.fillStyle = c.cursor;
      ctx.fillText(i === 0 ? "A" : "B", x + 3, area.y + area.h - 4);
    });
    ctx.restore();
  }

  // The reading nearest `time`, as a store index.
  function nearest(time) {
    const i = store.first(time);
    if (i >= store.length) return store.length - 1;
    if (i > 0 && time - store.time(i - 1) < store.time(i) - time) return i - 1;
    return i;
  }

  // A click or a tap: a cursor in cursor mode, else the readout there.
  function click(e, x) {
    if (store.length === 0) return;
    if (state.cursorMode) {
      state.cursors[state.nextCursor] = store.time(nearest(x));
      state.nextCursor ^= 1;
      showCursors();
      state.graph.updateOptions({});  // redraws the underlay
      return;
    }
    state.pointer = e.pageX - Dygraph.findPos($("plot")).x;
    const row = state.graph.findClosestRow(state.pointer);
    if (row >= 0) state.graph.setSelection(row);
  }

  function showCursors() {
    const text = [];
    const at = state.cursors.map((time) => (time === null ? null : nearest(time)));
    at.forEach((i, n) => {
      if (i === null) return;
      const v = store.value(i);
      text.push(`${n === 0 ? "A" : "B"} ${clock(store.time(i))} ${v} (${toVolts(v).toFixed(4)} V)`);
    });
    if (at[0] !== null && at[1] !== null) {
      const dt = (store.time(at[1]) - store.time(at[0])) / 1000;
      const dv = store.value(at[1]) - store.value(at[0]);
      const hz = dt !== 0 ? ` (1/Δt ${(1 / Math.abs(dt)).toFixed(3)} Hz)` : "";
      text.push(`Δt ${dt.toFixed(6)} s${hz}`, `ΔV ${(toVolts(Math.abs(dv)) * Math.sign(dv)).toFixed(4)} V (${dv} counts)`);
      state.cursorDelta = { dt, dv, dvVolts: toVolts(Math.abs(dv)) * Math.sign(dv) };
    } else {
      state.cursorDelta = null;
    }
    $("cursor-readout").textContent = text.join(" · ");
  }

  // The state the page is in, by what matters most.
  function showState() {
    const s = state.status;
    let text;
    let kind;
    const behind = s ? s.readings - state.lastSeq : 0;
    const catchingUp = !state.shown || (s && behind > Math.max(100, 2 * s.rate)) || (!state.linked && !state.gone);
    if (state.gone) {
      [text, kind] = ["adcmon gone", "bad"];
    } else if (!s) {
      [text, kind] = ["connecting", "warn"];
    } else if (catchingUp) {
      [text, kind] = ["catching up", "warn"];
    } else if (state.paused) {
      [text, kind] = [`paused · ${(state.lastSeq - state.pausedSeq).toLocaleString()} new since the pause`, "warn"];
    } else if (state.graph && state.graph.isZoomed("x")) {
      [text, kind] = ["zoomed · not following", "warn"];
    } else {
      [text, kind] = ["live", "good"];
    }
    badge($("state"), text, kind);
    const zoomed = !!(state.graph && (state.graph.isZoomed("x") || state.userY));
    $("live").hidden = !(state.paused || zoomed);
    $("reset").hidden = !zoomed;
    $("figures").classList.toggle("stale", state.gone);
    if (state.gone) {
      // Nobody reads the port now; a port adcmon saw go stays said.
      if (!s || s.port !== "closed") badge($("port"), "port: not known", "");
      $("rate").textContent = "–";
    }
    const h = state.history;
    $("history").hidden = !h;
    if (h) {
      $("history-progress").max = Math.max(1, h.total);
      $("history-progress").value = h.loaded;
      $("history-text").textContent = `loading history: ${h.loaded.toLocaleString()} of ${h.total.toLocaleString()}`;
    }
    let kept = `${store.length.toLocaleString()} readings kept`;
    if (state.skipped) kept += `, ${state.skipped.toLocaleString()} were no longer kept by adcmon`;
    $("kept").textContent = kept;
  }

  function badge(element, text, kind) {
    if (element.textContent !== text) element.textContent = text;
    element.className = "badge " + kind;
  }

  // The CSV of the view: this run's readings in it, as adcmon writes them.
  function showViewLinks() {
    const v = state.view;
    const link = $("csv-view");
    if (!v || v.to <= v.from) return;
    let from = v.from;
    while (from < v.to && store.time(from) < state.runFirstTime) from++;
    if (from >= v.to) {
      link.removeAttribute("href");
      link.title = "the view holds no readings of this run of adcmon";
      return;
    }
    const first = store.seq[store.index(from)];
    const last = store.seq[store.index(v.to - 1)];
    link.href = `readings.csv?since=${first - 1}&until=${last}`;
    link.title = `${(last - first + 1).toLocaleString()} rows` +
        (from > v.from ? " (this run of adcmon only)" : "");
  }

  let figuresText = "";
  function showStatus(s) {
    if (state.started !== null && state.started !== s.started) newRun(s);
    state.status = s;
    state.started = s.started;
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
    // Written only when they change: the figures are a live region.
    const figures = [none ? "–" : s.last, none ? "" : s.volts.toFixed(4) + " V", none ? "–" : s.min,
                     none ? "–" : s.mean.toFixed(1), none ? "–" : s.max, s.rate.toFixed(1), s.bad_lines,
                     s.readings.toLocaleString() + (s.lost ? ` (${s.lost} not shown)` : "")];
    const text = figures.join("|");
    if (text !== figuresText) {
      figuresText = text;
      ["last", "volts", "min", "mean", "max", "rate", "bad", "count"].forEach((id, i) => {
        $(id).textContent = figures[i];
      });
    }
    state.dirty = true;
    showState();
  }

  // Another run of adcmon on this address: its readings follow a gap; the
  // earlier ones stay on the page.
  function newRun(s) {
    state.runs++;
    if (store.length > 0) state.pendingGap = 2;
    state.lastSeq = 0;
    state.oldestSeq = 0;
    state.runFirstTime = -Infinity;
    state.history = null;
    state.skipped = 0;
    figuresText = "";
    // The stream asked for readings after the last run's seq: start again from this run's first.
    if (state.events) state.events.close();
    state.linked = false;
    follow(0);
  }

  async function getJson(path) {
    const response = await fetch(path, { cache: "no-store" });
    if (!response.ok) throw new Error(`${path}: ${response.status}`);
    return response.json();
  }

  async function start() {
    let run;
    try {
      showStatus(await getJson("status.json"));
      run = state.runs;
      // Now first: what fills the window, with room to spare.
      const s = state.status;
      const wanted = isFinite(state.window) ? Math.ceil(Math.max(s.rate, 200) * state.window / 1000 * 1.2) : pageLimit;
      const limit = Math.min(pageLimit, Math.max(2000, wanted));
      if (s.readings > 0) append(await getJson(`readings.json?before=${s.readings + 1}&limit=${limit}`));
    } catch (error) {
      state.gone = true;
      showState();
      setTimeout(start, 1000);
      return;
    }
    if (store.length === 0) state.shown = true;  // nothing to catch up on
    follow(state.lastSeq);
    fillHistory(run);
  }

  // The past, a batch at a time below the oldest on the page, while the
  // page stays live.
  async function fillHistory(run) {
    const s = state.status;
    if (!s || state.oldestSeq <= 1 || state.oldestSeq <= s.oldest) return;
    const total = Math.min(keepMax, s.readings - s.oldest + 1);
    state.history = { loaded: store.length, total };
    showState();
    try {
      while (run === state.runs && state.oldestSeq > 1 && store.length < keepMax) {
        const batch = await getJson(`readings.json?before=${state.oldestSeq}&limit=${pageLimit}`);
        if (run !== state.runs || batch.length === 0) break;
        const more = prepend(batch);
        state.history = { loaded: Math.min(total, store.length), total };
        showState();
        if (!more) break;
        await new Promise((resolve) => setTimeout(resolve, 0));  // a draw between batches
      }
    } catch (error) {
      // adcmon went away meanwhile: what came is kept, the stream says the rest.
    }
    if (run === state.runs) state.history = null;
    showState();
  }

  // The stream resumes by itself after a drop, from the last batch's id.
  function follow(since) {
    const events = new EventSource(`events?since=${since}`);
    state.events = events;
    events.addEventListener("readings", (e) => {
      if (state.events === events) append(JSON.parse(e.data));
    });
    events.addEventListener("status", (e) => {
      if (state.events !== events) return;
      state.gone = false;
      showStatus(JSON.parse(e.data));
    });
    events.addEventListener("skipped", (e) => {
      state.skipped += Number(e.data);
      state.pendingGap = 3;
      showState();
    });
    events.addEventListener("end", () => {
      state.gone = true;
      state.linked = false;
      showState();
    });
    events.onopen = () => {
      state.linked = true;
      showState();
    };
    events.onerror = () => {
      state.linked = false;
      state.gone = true;
      showState();
      if (events.readyState === EventSource.CLOSED && state.events === events) setTimeout(() => follow(state.lastSeq), 1000);
    };
  }

  function setPaused(paused) {
    if (paused === state.paused) return;
    state.paused = paused;
    // What is drawn stays: the newest reading drawn is where the pause is.
    const v = state.view;
    const last = v && v.to > v.from ? v.to - 1 : store.length - 1;
    state.pausedSeq = last >= 0 ? store.seq[store.index(last)] : state.lastSeq;
    state.pausedTime = last >= 0 ? store.time(last) : 0;
    if (paused && store.length) {
      state.view = viewRange();
      showViewLinks();
      state.noiseKey = "";
      if (state.noiseOpen) noiseSoon();
    }
    $("pause").textContent = paused ? "Resume" : "Pause";
    $("pause").classList.toggle("paused", paused);
    $("pause").setAttribute("aria-pressed", String(paused));
    state.dirty = true;
    if (!paused) schedule();
    showState();
  }

  function resetZoom() {
    state.userY = false;
    state.pointer = null;
    if (state.graph) state.graph.updateOptions({ dateWindow: null });
    state.dirty = true;
    state.redrawPaused = true;
    schedule();
    showState();
  }

  function backToLive() {
    setPaused(false);
    resetZoom();
  }

  // ---- The noise of the view: statistics, a histogram of codes, a spectrum.

  // In place, radix 2: re and im of a length that is a power of two.
  function fft(re, im) {
    const n = re.length;
    if (n & (n - 1)) throw new Error("fft: the length must be a power of two");
    for (let i = 1, j = 0; i < n; i++) {
      let bit = n >> 1;
      for (; j & bit; bit >>= 1) j ^= bit;
      j ^= bit;
      if (i < j) {
        [re[i], re[j]] = [re[j], re[i]];
        [im[i], im[j]] = [im[j], im[i]];
      }
    }
    const cos = new Float64Array(n / 2);
    const sin = new Float64Array(n / 2);
    for (let k = 0; k < n / 2; k++) {
      cos[k] = Math.cos(2 * Math.PI * k / n);
      sin[k] = -Math.sin(2 * Math.PI * k / n);
    }
    for (let size = 2; size <= n; size <<= 1) {
      const half = size >> 1;
      const step = n / size;
      for (let i = 0; i < n; i += size) {
        for (let k = 0; k < half; k++) {
          const a = i + k;
          const b = a + half;
          const wr = cos[k * step];
          const wi = sin[k * step];
          const xr = re[b] * wr - im[b] * wi;
          const xi = re[b] * wi + im[b] * wr;
          re[b] = re[a] - xr;
          im[b] = im[a] - xi;
          re[a] += xr;
          im[a] += xi;
        }
      }
    }
  }
  state.fft = fft;

  function analyse(from, to) {
    const n = to - from;
    if (n <= 0) return null;
    let min = Infinity;
    let max = -Infinity;
    let sum = 0;
    const counts = new Uint32Array(fullScale() + 2);
    let beyond = 0;
    const [low, high] = state.thresholds;
    for (let i = from; i < to; i++) {
      const v = store.value(i);
      if (v < min) min = v;
      if (v > max) max = v;
      sum += v;
      counts[Math.min(v, counts.length - 1)]++;
      if ((low !== null && v < low) || (high !== null && v > high)) beyond++;
    }
    const mean = sum / n;
    let squares = 0;
    for (let i = from; i < to; i++) {
      const d = store.value(i) - mean;
      squares += d * d;
    }
    const sd = n > 1 ? Math.sqrt(squares / (n - 1)) : 0;
    let missing = 0;
    for (let v = min; v <= max; v++) if (counts[v] === 0) missing++;
    const seconds = (store.time(to - 1) - store.time(from)) / 1000;
    const rate = n > 1 && seconds > 0 ? (n - 1) / seconds : 0;
    // The histogram: a bin a code (at most 3,277 of them), so that a missing one shows.
    const bins = [];
    for (let v = min; v <= max; v++) bins.push([v, counts[v]]);
    return { count: n, min, max, mean, sd, pp: max - min, missing, beyond, rate,
             histogram: bins, spectrum: spectrum(from, to) };
  }

  // The amplitude of each frequency (counts, as a sine of that amplitude
  // would show) in the newest power-of-two readings of the view, its mean
  // taken out and a Hann window on it; the frequencies by their measured rate.
  function spectrum(from, to) {
    let n = 1;
    while (n * 2 <= Math.min(to - from, fftMax)) n *= 2;
    if (n < 16) return null;
    const first = to - n;
    const seconds = (store.time(to - 1) - store.time(first)) / 1000;
    if (!(seconds > 0)) return null;
    const rate = (n - 1) / seconds;
    let mean = 0;
    for (let i = first; i < to; i++) mean += store.value(i);
    mean /= n;
    const re = new Float64Array(n);
    const im = new Float64Array(n);
    let windowSum = 0;
    for (let i = 0; i < n; i++) {
      const w = 0.5 - 0.5 * Math.cos(2 * Math.PI * i / (n - 1));
      windowSum += w;
      re[i] = (store.value(first + i) - mean) * w;
    }
    fft(re, im);
    const half = n / 2;
    const amplitude = new Float64Array(half + 1);
    let peak = 1;
    for (let k = 0; k <= half; k++) {
      amplitude[k] = 2 * Math.hypot(re[k], im[k]) / windowSum;
      if (k >= 1 && amplitude[k] > amplitude[peak]) peak = k;
    }
    return { n, rate, resolution: rate / n, amplitude, peakHz: peak * rate / n, peak: amplitude[peak] };
  }

  function noiseSoon() {
    const v = state.view;
    if (!v) return;
    const key = `${v.from}:${v.to}:${state.thresholds}`;
    const now = performance.now();
    // A view that moves (live) is measured at most once a second; a still one once.
    if (key === state.noiseKey || (now - state.noiseAt < noiseInterval && !state.paused && !state.graph.isZoomed("x")
                                   && state.noise)) return;
    state.noiseKey = key;
    state.noiseAt = now;
    showNoise(analyse(v.from, v.to));
  }

  function showNoise(n) {
    state.noise = n;
    const set = (id, text) => { $(id).textContent = text; };
    const volts = (v) => toVolts(v).toFixed(4) + " V";
    if (!n) return;
    set("noise-range", state.paused ? "the paused view" : state.graph.isZoomed("x") ? "the zoomed view" : "the view");
    set("st-count", n.count.toLocaleString());
    set("st-min", n.min); set("st-min-v", volts(n.min));
    set("st-max", n.max); set("st-max-v", volts(n.max));
    set("st-mean", n.mean.toFixed(3)); set("st-mean-v", toVolts(n.mean).toFixed(5) + " V");
    set("st-sd", n.sd.toFixed(3)); set("st-sd-v", (toVolts(n.sd) * 1000).toFixed(3) + " mV");
    set("st-pp", n.pp); set("st-pp-v", volts(n.pp));
    set("st-missing", String(n.missing));
    set("st-beyond", state.thresholds.some((t) => t !== null) ? n.beyond.toLocaleString() : "no thresholds set");
    set("st-rate", n.rate ? `${n.rate.toFixed(2)} readings/s` : "–");
    const c = state.colors || readColors();
    const histData = n.histogram;
    const common = { legend: "follow", gridLineColor: c.grid, axisLineColor: c.axis, colors: [c.line],
                     animatedZooms: false };
    if (!state.hist) {
      state.hist = new Dygraph($("hist"), histData, {
        ...common, labels: ["code", "readings"], xlabel: "code (value)", plotter: barPlotter,
        axes: { x: { valueFormatter: (v) => `code ${v}` } }, includeZero: true,
      });
    } else {
      state.hist.updateOptions({ file: histData, dateWindow: null });
    }
    const s = n.spectrum;
    if (!s) {
      $("spectrum-note").textContent = "(too few readings)";
      return;
    }
    $("spectrum-note").textContent = `(${s.n.toLocaleString()} readings at ${s.rate.toFixed(2)}/s, ` +
        `${s.resolution.toFixed(3)} Hz a bin; peak ${s.peakHz.toFixed(2)} Hz, ${s.peak.toFixed(2)} counts)`;
    // A point for each of at most 2,000 columns: the largest amplitude in each.
    const half = s.amplitude.length - 1;
    const step = Math.max(1, Math.ceil(half / 2000));
    const data = [];
    for (let k = 1; k <= half; k += step) {
      let a = 0;
      let at = k;
      for (let j = k; j < k + step && j <= half; j++) if (s.amplitude[j] > a) { a = s.amplitude[j]; at = j; }
      data.push([at * s.rate / s.n, Math.max(a, 1e-6)]);
    }
    if (!state.spectrum) {
      state.spectrum = new Dygraph($("spectrum"), data, {
        ...common, labels: ["frequency", "amplitude"], xlabel: "frequency (Hz)", ylabel: "amplitude (counts)",
        logscale: true, axes: { x: { valueFormatter: (v) => v.toFixed(3) + " Hz" },
                                y: { valueFormatter: (v) => v.toPrecision(3) + " counts" } },
      });
    } else {
      state.spectrum.updateOptions({ file: data, dateWindow: null });
    }
  }

  // Bars for the histogram, each a code (or bin) wide.
  function barPlotter(e) {
    const ctx = e.drawingContext;
    const points = e.points;
    if (points.length === 0) return;
    const width = points.length > 1 ? Math.max(1, (points[1].canvasx - points[0].canvasx) * 0.9) : 8;
    ctx.fillStyle = e.color;
    const bottom = e.dygraph.toDomYCoord(0);
    for (const p of points) ctx.fillRect(p.canvasx - width / 2, p.canvasy, width, bottom - p.canvasy);
  }

  // ---- PNG of the view: the plot's canvases, with the axes' labels drawn on.

  function exportPng() {
    const g = state.graph;
    if (!g) return;
    const c = state.colors || readColors();
    const plot = $("plot");
    const width = plot.clientWidth;
    const height = plot.clientHeight;
    const scale = window.devicePixelRatio || 1;
    const title = 22;
    const canvas = document.createElement("canvas");
    canvas.width = width * scale;
    canvas.height = (height + title) * scale;
    const ctx = canvas.getContext("2d");
    ctx.scale(scale, scale);
    ctx.fillStyle = c.bg;
    ctx.fillRect(0, 0, width, height + title);
    ctx.fillStyle = c.fg;
    ctx.font = "13px system-ui, sans-serif";
    const [start, end] = g.xAxisRange();
    ctx.fillText(`adcmon ${state.status ? state.status.device : ""} · ${fullTime(start)} to ${clock(end)} ` +
                 `(${zoneName()})`, 8, 15);
    ctx.drawImage(g.hidden_, 0, title, width, height);
    const area = g.getArea();
    ctx.fillStyle = c.axis;
    ctx.font = "12px system-ui, sans-serif";
    ctx.textAlign = "center";
    for (const tick of g.layout_.xticks) {
      if (tick.label) ctx.fillText(plain(tick.label), area.x + tick.pos * area.w, title + area.y + area.h + 15);
    }
    for (const tick of g.layout_.yticks) {
      if (!tick.label) continue;
      ctx.textAlign = tick.axis === 0 ? "right" : "left";
      const x = tick.axis === 0 ? area.x - 4 : area.x + area.w + 4;
      ctx.fillText(plain(tick.label), x, title + area.y + tick.pos * area.h + 4);
    }
    canvas.toBlob((blob) => {
      const link = document.createElement("a");
      link.href = URL.createObjectURL(blob);
      link.download = `adcmon-view-${fileStamp(start)}.png`;
      document.body.appendChild(link);
      link.click();
      link.remove();
      state.png = { width: canvas.width, height: canvas.height, bytes: blob.size, name: link.download };
      setTimeout(() => URL.revokeObjectURL(link.href), 60000);
    }, "image/png");
  }
  const plain = (html) => { const d = document.createElement("div"); d.innerHTML = html; return d.textContent; };
  function fullTime(ms) {
    const f = fields(ms);
    return `${f[0]}-${two(f[1])}-${two(f[2])} ${clock(ms)}`;
  }
  function fileStamp(ms) {
    const d = new Date(ms);
    return `${d.getUTCFullYear()}${two(d.getUTCMonth() + 1)}${two(d.getUTCDate())}T${two(d.getUTCHours())}` +
           `${two(d.getUTCMinutes())}${two(d.getUTCSeconds())}Z`;
  }

  // ---- Controls.

  $("plot").addEventListener("mousemove", (e) => { state.pointer = e.pageX - Dygraph.findPos($("plot")).x; });
  $("plot").addEventListener("mouseleave", () => { state.pointer = null; });
  // A tap shows the readout there (dygraphs takes touches for panning and
  // zooming, and no click follows them).
  let touch = null;
  $("plot").addEventListener("touchstart", (e) => {
    touch = e.touches.length === 1 ? { x: e.touches[0].pageX, y: e.touches[0].pageY, at: performance.now() } : null;
  }, { passive: true });
  $("plot").addEventListener("touchend", (e) => {
    const t = e.changedTouches[0];
    if (!touch || !t || !state.graph || e.touches.length > 0) return;
    const moved = Math.hypot(t.pageX - touch.x, t.pageY - touch.y);
    const long = performance.now() - touch.at;
    touch = null;
    if (moved > 10 || long > 500) return;
    const x = t.pageX - Dygraph.findPos($("plot")).x;
    click({ pageX: t.pageX }, state.graph.toDataXCoord(x));
  }, { passive: true });
  $("pause").addEventListener("click", () => setPaused(!state.paused));
  $("live").addEventListener("click", backToLive);
  $("reset").addEventListener("click", resetZoom);
  $("range").addEventListener("change", (e) => {
    state.range = e.target.value;
    state.userY = false;
    state.dirty = true;
    state.redrawPaused = true;
    schedule();
  });
  $("window").addEventListener("change", (e) => {
    state.window = e.target.value === "all" ? Infinity : Number(e.target.value) * 1000;
    resetZoom();
  });
  $("zone-local").textContent = `local time (${zoneName()})`;
  $("zone").addEventListener("change", (e) => {
    state.utc = e.target.value === "utc";
    if (state.graph) state.graph.updateOptions({ labelsUTC: state.utc });
    showCursors();
  });
  $("cursors").addEventListener("change", (e) => {
    state.cursorMode = e.target.checked;
    if (!state.cursorMode) {
      state.cursors = [null, null];
      state.nextCursor = 0;
      showCursors();
    }
    if (state.graph) state.graph.updateOptions({});
  });
  for (const [i, id] of ["th-low", "th-high"].entries()) {
    $(id).addEventListener("input", (e) => {
      const value = e.target.value === "" ? null : Number(e.target.value);
      state.thresholds[i] = Number.isFinite(value) ? value : null;
      state.noiseKey = "";
      if (state.graph) state.graph.updateOptions({});
      if (state.noiseOpen) noiseSoon();
    });
  }
  $("noise-toggle").addEventListener("click", () => {
    state.noiseOpen = !state.noiseOpen;
    $("noise").hidden = !state.noiseOpen;
    $("noise-toggle").setAttribute("aria-expanded", String(state.noiseOpen));
    state.noiseKey = "";
    if (state.noiseOpen) noiseSoon();
  });
  $("png").addEventListener("click", exportPng);
  // Space pauses and Escape returns to live, unless a control has the key.
  document.addEventListener("keydown", (e) => {
    if (e.altKey || e.ctrlKey || e.metaKey) return;
    const tag = e.target && e.target.tagName;
    const control = ["INPUT", "SELECT", "TEXTAREA", "BUTTON", "A"].includes(tag);
    if (e.key === " " && !control) {
      e.preventDefault();
      setPaused(!state.paused);
    } else if (e.key === "Escape") {
      backToLive();
    }
  });
  // The plot's colours follow the page's (dark or light).
  matchMedia("(prefers-color-scheme: dark)").addEventListener("change", () => {
    readColors();
    if (state.graph) state.graph.updateOptions(plotColors());
    if (state.hist) state.hist.updateOptions({ colors: [state.colors.line], gridLineColor: state.colors.grid });
    if (state.spectrum) state.spectrum.updateOptions({ colors: [state.colors.line], gridLineColor: state.colors.grid });
  });
  window.addEventListener("resize", () => {
    if (state.graph) state.graph.updateOptions(axisTitles());
    state.dirty = true;
    state.redrawPaused = true;
    schedule();
  });

  showState();
  start();
})();
