"use strict";
const DATA = JSON.parse(document.getElementById("report-data").textContent);
const STATUSES = DATA.statuses;
const PAGE = 60;
const pairs = DATA.pairs;
let shown = [];        // the pairs that pass the filter, in page order
let rendered = 0;
let filter = null;     // a status, or null for all
let query = "";
let current = -1;      // index into `shown` of the open pair
let mode = "side";
let showBase = false;  // toggle mode: which image is on screen

const $ = (id) => document.getElementById(id);
const el = (tag, attrs, ...kids) => {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === "class") e.className = v; else if (k === "text") e.textContent = v; else e.setAttribute(k, v);
  }
  for (const k of kids) if (k) e.append(k);
  return e;
};
const url = (rel) => rel.split("/").map(encodeURIComponent).join("/");
const colour = (s) => `var(--${s})`;
const num = (n) => n == null ? "–" : n.toLocaleString("en-US");

function badge(status) {
  const b = el("span", {class: "badge", text: DATA.labels[status] || status});
  b.style.background = colour(status);
  return b;
}

function describe(p) {
  const lines = [];
  if (p.status === "error") { lines.push(["err", p.error || "error"]); return lines; }
  if (p.status === "added") { lines.push(["", "only in the current folder"]); return lines; }
  if (p.status === "removed") { lines.push(["", "only in the baseline folder"]); return lines; }
  const area = p.width * p.height;
  const pct = area ? (100 * p.count / area).toFixed(3) : "0";
  const plain = p.count !== p.diff_count ? ` after row alignment (${num(p.diff_count)} without)` : "";
  lines.push(["", `${num(p.count)} px differ${plain} (${pct}%) · ${p.width}×${p.height}${p.size_mismatch ? " · sizes differ" : ""}`]);
  const regions = p.total_regions;
  lines.push(["", `${p.ssim_aligned ? "aligned SSIM" : "SSIM"} ${p.ssim == null ? "n/a" : p.ssim.toFixed(5)} · ${regions} change region${regions === 1 ? "" : "s"}`]);
  const a = p.alignment;
  if (a) {
    if (!a.aligned) lines.push(["", "rows could not be aligned"]);
    else {
      const bands = a.bands.map((b) => `${b.rows} rows ${b.kind} at y=${b.y}`).join("; ");
      lines.push(["", `${bands || "no shift"} · residual ${num(a.residual_count)} px`]);
    }
  }
  const offsets = p.band_offsets || [], moves = p.moves || [];
  if (offsets.length || moves.length) {
    const side = (d, pos, neg) => `${d > 0 ? pos : neg} ${Math.abs(d)} px`;
    const parts = offsets.map((b) => b.dx ? `band at y=${b.y}: shifted ${side(b.dx, "right", "left")}` : `band at y=${b.y}: columns entered or left`);
    for (const m of moves) {
      const steps = [m.dx ? side(m.dx, "right", "left") : "", m.dy ? side(m.dy, "down", "up") : ""].filter(Boolean);
      const d = m.destination;
      parts.push(`moved ${steps.join(" and ")}: (${d.x}, ${d.y}, ${d.width}, ${d.height})`);
    }
    const shown = parts.length > 4 ? [...parts.slice(0, 4), `… ${parts.length - 4} more`] : parts;
    lines.push(["", `${shown.join("; ")} · residual ${num(p.motion_residual)} px`]);
  }
  return lines;
}

// Moved blocks, in the move colour: where each came from on the baseline (dashed), where it went
// on the current image and the diff. Image pixels: the box of an image of w x h.
function movesSvg(p, kind, w, h) {
  const ns = "http://www.w3.org/2000/svg";
  const svg = document.createElementNS(ns, "svg");
  svg.setAttribute("viewBox", `0 0 ${w} ${h}`);
  svg.setAttribute("preserveAspectRatio", "none");
  svg.classList.add("boxes", "moves");
  for (const m of p.moves) {
    const b = kind === "baseline" ? m.source : m.destination;
    const r = document.createElementNS(ns, "rect");
    r.setAttribute("x", b.x); r.setAttribute("y", b.y);
    r.setAttribute("width", Math.max(1, b.width)); r.setAttribute("height", Math.max(1, b.height));
    r.classList.add(kind === "baseline" ? "move-source" : "move");
    svg.append(r);
  }
  return svg;
}

function boxesSvg(p, w, h, scale) {
  const ns = "http://www.w3.org/2000/svg";
  const svg = document.createElementNS(ns, "svg");
  svg.setAttribute("viewBox", `0 0 ${w} ${h}`);
  svg.setAttribute("preserveAspectRatio", "none");
  svg.classList.add("boxes");
  for (const c of p.regions) {
    const r = document.createElementNS(ns, "rect");
    r.setAttribute("x", c.x * scale); r.setAttribute("y", c.y * scale);
    r.setAttribute("width", Math.max(1, c.width * scale)); r.setAttribute("height", Math.max(1, c.height * scale));
    svg.append(r);
  }
  return svg;
}

function thumb(p, kind, label) {
  const rel = p.files[kind + "_thumb"];
  const fig = el("figure", {class: "thumb"}, el("figcaption", {text: label}));
  if (!rel) { fig.append(el("div", {class: "none", text: "—"})); return fig; }
  const img = el("img", {src: url(rel), loading: "lazy", decoding: "async", alt: `${label} of ${p.name}`});
  const frame = el("div", {class: "frame"}, img);
  if (kind === "diff" && p.regions.length && p.diff_size) {
    img.addEventListener("load", () => {
      const s = img.naturalWidth / p.diff_size[0];
      frame.append(boxesSvg(p, img.naturalWidth, img.naturalHeight, s));
    }, {once: true});
  }
  fig.append(frame);
  return fig;
}

function card(p, index) {
  const stats = el("div", {class: "stats"});
  for (const [cls, text] of describe(p)) stats.append(el("div", {class: cls, text}));
  const info = el("div", {}, badge(p.status), el("div", {class: "name", text: p.name}), stats);
  const thumbs = el("div", {class: "thumbs"});
  if (p.status === "unchanged" && !p.files.diff) {
    thumbs.append(thumb(p, "current", "baseline = current"));
  } else {
    thumbs.append(thumb(p, "baseline", "baseline"), thumb(p, "current", "current"));
    if (p.files.diff_thumb) thumbs.append(thumb(p, "diff", "diff"));
  }
  const c = el("article", {class: "pair", "data-name": p.name, "data-status": p.status, tabindex: "0"}, info, thumbs);
  c.style.borderLeftColor = colour(p.status);
  c.addEventListener("click", () => open(index));
  c.addEventListener("keydown", (e) => { if (e.key === "Enter") open(index); });
  return c;
}

function renderMore() {
  const list = $("list");
  const end = Math.min(shown.length, rendered + PAGE);
  const frag = document.createDocumentFragment();
  for (let i = rendered; i < end; i++) frag.append(card(shown[i], i));
  list.append(frag);
  rendered = end;
  $("more").hidden = rendered >= shown.length;
}

function refilter() {
  const q = query.toLowerCase();
  shown = pairs.filter((p) => (!filter || p.status === filter) && (!q || p.name.toLowerCase().includes(q)));
  rendered = 0;
  $("list").replaceChildren();
  $("empty").hidden = shown.length > 0;
  renderMore();
  for (const chip of document.querySelectorAll(".chip[data-status]")) {
    chip.setAttribute("aria-pressed", String(chip.dataset.status === (filter || "")));
  }
}

function header() {
  const o = DATA.options;
  const limits = [`threshold ${o.threshold}`];
  if (o.max_diff_pixels != null || o.max_diff_ratio == null) limits.push(`max ${o.max_diff_pixels || 0} px`);
  if (o.max_diff_ratio != null) limits.push(`max ratio ${o.max_diff_ratio}`);
  if (o.include_aa) limits.push("anti-aliasing counted");
  limits.push(`shifts ${o.shifts}`);
  if (o.ignore.length) limits.push(`${o.ignore.length} ignore region${o.ignore.length === 1 ? "" : "s"}`);
  $("meta").replaceChildren(
    el("div", {text: `baseline ${DATA.baseline_dir}`}), el("div", {text: `current ${DATA.current_dir}`}),
    el("div", {text: limits.join(" · ")}));
  const failing = DATA.failing.reduce((n, s) => n + DATA.summary[s], 0);
  const sum = $("summary");
  sum.append(el("span", {class: "verdict " + (failing ? "fail" : "pass"),
    text: failing ? `${failing} of ${pairs.length} pairs need review` : `all ${pairs.length} pairs pass`}));
  const all = el("button", {class: "chip", "data-status": ""}, el("b", {text: String(pairs.length)}), "all");
  all.addEventListener("click", () => { filter = null; refilter(); });
  sum.append(all);
  for (const s of STATUSES) {
    if (!DATA.summary[s]) continue;
    const dot = el("span", {class: "dot"}); dot.style.background = colour(s);
    const chip = el("button", {class: "chip", "data-status": s}, dot, el("b", {text: String(DATA.summary[s])}), s);
    chip.addEventListener("click", () => { filter = filter === s ? null : s; refilter(); });
    sum.append(chip);
  }
  const search = el("input", {id: "search", type: "search", placeholder: "filter by name", "aria-label": "filter by name"});
  search.addEventListener("input", () => { query = search.value; refilter(); });
  sum.append(search);
}

// ---- the viewer: full-size images load only here, when a pair is opened

function stage(p, kind, withBoxes, withMoves = false) {
  const rel = p.files[kind];
  if (!rel) return el("div", {class: "missing", text: `no ${kind} image`});
  const img = el("img", {src: url(rel), alt: `${kind} of ${p.name}`, id: `v-img-${kind}`});
  const s = el("div", {class: "stage"}, img);
  if (withBoxes && p.diff_size && p.regions.length && $("v-boxes").checked) {
    s.append(boxesSvg(p, p.diff_size[0], p.diff_size[1], 1));
  }
  const size = {baseline: p.baseline_size, current: p.current_size, diff: p.diff_size}[kind];
  if (withMoves && p.moves && p.moves.length && size && $("v-boxes").checked) {
    s.append(movesSvg(p, kind, size[0], size[1]));
  }
  return s;
}

function showPair() {
  const p = shown[current];
  const st = $("v-status"); st.textContent = p.status; st.style.background = colour(p.status);
  $("v-name").textContent = p.name;
  $("v-info").textContent = describe(p).map((l) => l[1]).join("  ·  ");
  for (const b of document.querySelectorAll(".vbar [data-mode]")) b.setAttribute("aria-pressed", String(b.dataset.mode === mode));
  const body = $("v-body");
  body.replaceChildren();
  if (mode === "side") {
    const grid = el("div", {class: "side"});
    for (const [kind, label] of [["baseline", "baseline"], ["current", "current"], ["diff", "diff"]]) {
      grid.append(el("figure", {}, el("figcaption", {text: label}), stage(p, kind, kind === "diff", true)));
    }
    body.append(grid);
  } else if (mode === "slider") {
    const wrap = el("div", {class: "single slider"});
    if (!p.files.baseline || !p.files.current) {
      wrap.append(el("div", {class: "missing", text: "the slider needs both images"}));
    } else {
      const base = stage(p, "baseline", false);
      const top = el("div", {class: "top"}, el("img", {src: url(p.files.current), alt: `current of ${p.name}`, id: "v-img-current"}));
      const handle = el("div", {class: "handle"});
      base.append(top, handle);
      const range = el("input", {type: "range", min: "0", max: "100", value: "50", id: "slide", "aria-label": "baseline to current"});
      const set = () => { top.style.clipPath = `inset(0 0 0 ${range.value}%)`; handle.style.left = `${range.value}%`; };
      range.addEventListener("input", set); set();
      wrap.append(el("figcaption", {text: "baseline ◀ drag ▶ current"}), range, base);
    }
    body.append(wrap);
  } else {
    const kind = showBase ? "baseline" : "current";
    const btn = el("button", {class: "chip", id: "v-flip", text: `showing ${kind}: switch (t)`});
    btn.addEventListener("click", flip);
    body.append(el("div", {class: "single"}, btn, el("figcaption", {text: kind}), stage(p, kind, false, true)));
  }
}

function flip() { showBase = !showBase; if (mode === "toggle") showPair(); }

function open(index) {
  current = index;
  $("viewer").classList.add("open");
  document.body.style.overflow = "hidden";
  showPair();
  history.replaceState(null, "", "#" + encodeURIComponent(shown[index].name));
}

function close() {
  $("viewer").classList.remove("open");
  document.body.style.overflow = "";
  $("v-body").replaceChildren();  // drop the full-size images
  current = -1;
  history.replaceState(null, "", location.pathname);
}

function step(d) {
  if (current < 0) return;
  current = (current + d + shown.length) % shown.length;
  while (rendered <= current) renderMore();
  open(current);
}

for (const b of document.querySelectorAll(".vbar [data-mode]")) {
  b.addEventListener("click", () => { mode = b.dataset.mode; showPair(); });
}
$("v-boxes").addEventListener("change", () => showPair());
$("v-prev").addEventListener("click", () => step(-1));
$("v-next").addEventListener("click", () => step(1));
$("v-close").addEventListener("click", close);
$("more").addEventListener("click", renderMore);
document.addEventListener("keydown", (e) => {
  if (current < 0 || e.target.tagName === "INPUT" && e.target.type !== "checkbox") return;
  if (e.key === "Escape") close();
  else if (e.key === "ArrowLeft") step(-1);
  else if (e.key === "ArrowRight") step(1);
  else if (e.key === "t") flip();
});
new IntersectionObserver((entries) => {
  if (entries.some((e) => e.isIntersecting) && rendered < shown.length) renderMore();
}, {rootMargin: "600px"}).observe($("sentinel"));

header();
refilter();
if (location.hash.length > 1) {
  const name = decodeURIComponent(location.hash.slice(1));
  const i = shown.findIndex((p) => p.name === name);
  if (i >= 0) { while (rendered <= i) renderMore(); open(i); }
}
