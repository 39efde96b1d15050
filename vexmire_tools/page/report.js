"use strict";
// The review page. DATA is the report, embedded when the page was written; `state` holds all that
// changes while a reviewer reads it. The pure functions come first (the tests call them in the page),
// then what builds the list, then the viewer.
const DATA = JSON.parse(document.getElementById("report-data").textContent);
const PAGE = 60;  // cards built at a time; more follow as the reader scrolls

const state = {
  shown: [],            // the pairs that pass the filter, in page order
  rendered: 0,          // how many of `shown` have a card
  filter: null,         // a status, or null for all
  query: "",
  compact: false,       // the list as one short row per pair
  grouped: true,        // each group of pairs with the same change shown once
  accepted: new Set(),  // names ticked for approval
  current: -1,          // index into `shown` of the pair in the viewer, -1 when it is closed
  mode: "side",         // the viewer: "side", "slider" or "toggle"
  zoom: "fit",          // "fit" (each image to its pane's width) or "1:1" (an image pixel per screen pixel)
  showBase: false,      // toggle mode: the baseline is on screen
  boxes: true,          // change regions drawn over the diff
};

// ---- pure functions: text, filtering, approvals

const num = (n) => n == null ? "–" : n.toLocaleString("en-US");
const plural = (n, one, many = one + "s") => `${num(n)} ${n === 1 ? one : many}`;
const percent = (count, area) => `${area ? (100 * count / area).toFixed(3) : "0"}%`;
const size = (wh) => `${wh[0]}×${wh[1]}`;

function matches(p, filter, query) {
  return (!filter || p.status === filter) && (!query || p.name.toLowerCase().includes(query.toLowerCase()));
}

function filterPairs(pairs, filter, query) {
  return pairs.filter((p) => matches(p, filter, query));
}

function failingCount(data) {
  return data.failing.reduce((n, s) => n + (data.summary[s] || 0), 0);
}

// "3 change regions (largest 1,204 px)"; the figure of a region is its differing pixels.
function regionsText(p) {
  const total = Math.max(p.total_regions || 0, p.regions.length);
  if (!total) return "no change regions";
  const head = plural(total, "change region");
  if (total === 1 && p.regions.length) return `${head} (${num(p.regions[0].pixels)} px)`;
  const largest = p.regions.reduce((m, r) => Math.max(m, r.pixels), 0);
  const listed = p.regions.length < total ? `, ${num(p.regions.length)} listed` : "";
  return p.regions.length ? `${head} (largest ${num(largest)} px${listed})` : head;
}

function regionText(r) {
  return `${num(r.pixels)} px at x=${r.x} y=${r.y} (${r.width}×${r.height})`;
}

// "closest of 2 accepted images: home~2.png": a snapshot of the run report with accepted variants
// was compared with the closest of them, which is the baseline image shown; null for any other pair.
function variantText(p) {
  const accepted = Object.keys(p.accepted || {}).length;
  if (accepted < 2 || !p.compared_path) return null;
  return `closest of ${num(accepted)} accepted images: ${p.compared_path.split("/").pop()}`;
}

// Content moved sideways or blocks moved (a band that only gained or lost columns is no motion).
function moved(p) {
  return (p.moves || []).length > 0 || (p.band_offsets || []).some((b) => b.dx !== 0);
}

// The lines that describe a pair: [css class, text].
function describe(p) {
  if (p.error != null || p.count == null) {
    if (p.error != null) return [["err", p.error || "this pair could not be compared"]];
    return [["", p.status === "removed" ? "only in the baseline folder" : "only in the current folder"]];
  }
  const lines = [];
  const share = percent(p.count, p.width * p.height);
  const excused = p.excused || [];
  const excusedPixels = p.excused_pixels ?? p.diff_count - p.count;
  const counted = excused.length
    ? `${num(p.count)} px differ, not excused (${num(p.count + excusedPixels)} in all; ${share})`
    : p.count !== p.diff_count
    ? `${num(p.count)} px differ after ${moved(p) && p.count === p.motion_residual ? "shifts and moves" : "row alignment"} (${num(p.diff_count)} without it; ${share})`
    : `${num(p.count)} px differ (${share})`;
  let dims = `${p.width}×${p.height}`;
  if (p.size_mismatch && p.baseline_size && p.current_size) {
    dims += ` · sizes differ: baseline ${size(p.baseline_size)}, current ${size(p.current_size)}`;
  }
  lines.push(["", `${counted} · ${dims}`]);
  const variant = variantText(p);
  if (variant) lines.push(["variant", variant]);
  const ssim = `${p.ssim_aligned ? "aligned SSIM" : "SSIM"} ${p.ssim == null ? "n/a" : p.ssim.toFixed(5)}`;
  lines.push(["", `${ssim} · ${regionsText(p)}`]);
  if (excused.length) {
    // Drawn sky blue in the difference image.
    lines.push(["", `excused as rendering noise: ${plural(excused.length, "region")}, ` +
                    `${num(excusedPixels)} px`]);
  }
  const a = p.alignment;
  if (a) {
    if (!a.aligned) lines.push(["", "the rows could not be aligned"]);
    else {
      const bands = a.bands.map((b) => `${plural(b.rows, "row")} ${b.kind} at y=${b.y}`).join("; ");
      lines.push(["", `${bands || "no rows inserted or deleted"} · residual ${num(a.residual_count)} px`]);
    }
  }
  const offsets = p.band_offsets || [], moves = p.moves || [];
  if (offsets.length || moves.length) {
    const side = (d, pos, neg) => `${d > 0 ? pos : neg} ${Math.abs(d)} px`;
    const parts = offsets.map((b) => b.dx ? `band at y=${b.y}: content shifted ${side(b.dx, "right", "left")}`
                                          : `band at y=${b.y}: columns entered or left`);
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

// "all": accepted by "accept all shown" too; "one": only by its own checkbox; null: not acceptable.
function acceptKind(p, data) {
  if (!data.accept || !data.accept.statuses.includes(p.status)) return null;
  return data.accept.one_by_one.includes(p.status) ? "one" : "all";
}

// The names that "accept all shown" ticks among `pairs`.
function acceptAll(pairs, data) {
  return pairs.filter((p) => acceptKind(p, data) === "all").map((p) => p.name);
}

// The content of approvals.json for the accepted names (those not acceptable are left out).
function approvalsFile(data, names) {
  const chosen = new Set(names);
  const approvals = data.pairs
    .filter((p) => chosen.has(p.name) && acceptKind(p, data))
    .map((p) => ({name: p.name, status: p.status, sha256: p.sha256 ? p.sha256.current : null}))
    .sort((a, b) => a.name < b.name ? -1 : a.name > b.name ? 1 : 0);
  return {format: "vexmire-approvals", version: 1, report: data.report_id, approvals};
}

// The report's folder from the page's address, or null when it is not a local file.
function reportFolder(href) {
  const u = new URL(href);
  if (u.protocol !== "file:") return null;
  let path = decodeURIComponent(u.pathname.replace(/\/[^/]*$/, "")) || "/";
  if (/^\/[A-Za-z]:/.test(path)) path = path.slice(1).replace(/\//g, "\\");
  return path;
}

function shellQuote(s) {
  return /^[\w@%+=:,./\\-]+$/.test(s) ? s : `'${s.replace(/'/g, `'\\''`)}'`;
}

function approveCommands(folder) {
  const f = folder == null ? "<report folder>" : shellQuote(folder);
  return [`vexmire approve ${f} --approvals approvals.json`, `vexmire approve ${f} --all-changed`];
}

// ---- groups: pairs whose change fingerprints match

function groupOf(p, data) {
  return p.group && data.groups ? data.groups.find((g) => g.id === p.group) || null : null;
}

// The pairs with each group shown once, by the first of its members among them.
function collapseGroups(pairs) {
  const seen = new Set();
  return pairs.filter((p) => {
    if (!p.group) return true;
    if (seen.has(p.group)) return false;
    seen.add(p.group);
    return true;
  });
}

// The names "accept group" ticks: the members accepted along with others.
function acceptGroup(group, data) {
  const members = new Set(group.members);
  return data.pairs.filter((p) => members.has(p.name) && acceptKind(p, data) === "all").map((p) => p.name);
}

const groupText = (g) => `the same change on ${plural(g.size, "page")}`;

// ---- the list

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
const colour = (s) => `var(--${s}, var(--muted))`;
const label = (s) => DATA.labels[s] || s;

function badge(status, id) {
  const b = el("span", {class: "badge", text: label(status)});
  if (id) b.id = id;
  b.style.background = colour(status);
  return b;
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

function thumb(p, kind, caption) {
  const rel = p.files[kind + "_thumb"];
  const fig = el("figure", {class: "thumb"}, el("figcaption", {text: caption}));
  if (!rel) {
    const why = p.error != null && p.files[kind] ? "cannot be shown" : "—";
    fig.append(el("div", {class: "none", text: why}));
    return fig;
  }
  const img = el("img", {src: url(rel), loading: "lazy", decoding: "async", alt: `${caption} of ${p.name}`});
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

function acceptBox(p, id) {
  const kind = acceptKind(p, DATA);
  if (!kind) return null;
  const box = el("input", {type: "checkbox", "data-accept": p.name});
  if (id) box.id = id;
  box.checked = state.accepted.has(p.name);
  box.addEventListener("change", () => setAccepted([p.name], box.checked));
  const text = kind === "one" ? "Accept removal" : "Accept";
  const lab = el("label", {class: "accept", title: kind === "one" ? "accepted only one by one" : ""}, box, text);
  lab.addEventListener("click", (e) => e.stopPropagation());  // ticking does not open the viewer
  return lab;
}

// A group's part of its card: how many pages, their names, and one accept for all of them.
function groupBox(g) {
  const names = el("ul", {class: "members"}, ...g.members.map((n) => el("li", {text: n})));
  const list = el("details", {class: "members-list"}, el("summary", {text: `members (${num(g.size)})`}), names);
  const accept = el("button", {class: "chip", "data-accept-group": g.id});
  accept.addEventListener("click", (e) => {
    e.stopPropagation();
    setAccepted(acceptGroup(g, DATA), true);
  });
  list.addEventListener("click", (e) => e.stopPropagation());  // reading the names does not open the viewer
  return el("div", {class: "group-box"}, el("span", {class: "group-text", text: groupText(g)}), accept, list);
}

function card(p, index) {
  const stats = el("div", {class: "stats"});
  const lines = describe(p);
  for (const [cls, text] of lines) stats.append(el("div", {class: cls, text}));
  const group = state.grouped ? groupOf(p, DATA) : null;
  const head = el("div", {class: "head"}, badge(p.status), group ? null : acceptBox(p));
  const info = el("div", {class: "info"}, head, el("div", {class: "name", text: p.name}), stats,
    group ? groupBox(group) : null);
  const thumbs = el("div", {class: "thumbs"});
  if (p.count != null && p.files.current_thumb && !p.files.baseline_thumb) {  // one thumbnail shows both
    thumbs.append(thumb(p, "current", "baseline = current"));
  } else {
    thumbs.append(thumb(p, "baseline", "baseline"), thumb(p, "current", "current"));
    if (p.files.diff_thumb) thumbs.append(thumb(p, "diff", "diff"));
  }
  const c = el("article", {class: "pair", "data-name": p.name, "data-status": p.status, tabindex: "0"}, info, thumbs);
  if (group) { c.classList.add("grouped"); c.dataset.group = group.id; }
  c.style.borderLeftColor = colour(p.status);
  c.classList.toggle("accepted", state.accepted.has(p.name));
  c.addEventListener("click", () => open(index));
  c.addEventListener("keydown", (e) => { if (e.key === "Enter" && e.target === c) open(index); });
  return c;
}

function renderMore() {
  const end = Math.min(state.shown.length, state.rendered + PAGE);
  const frag = document.createDocumentFragment();
  for (let i = state.rendered; i < end; i++) frag.append(card(state.shown[i], i));
  $("list").append(frag);
  state.rendered = end;
  $("more").hidden = state.rendered >= state.shown.length;
}

function refilter() {
  state.shown = filterPairs(DATA.pairs, state.filter, state.query);
  if (state.grouped) state.shown = collapseGroups(state.shown);
  state.rendered = 0;
  $("list").replaceChildren();
  $("empty").hidden = state.shown.length > 0;
  renderMore();
  for (const chip of document.querySelectorAll(".chip[data-status]")) {
    chip.setAttribute("aria-pressed", String(chip.dataset.status === (state.filter || "")));
  }
  updateAccepted();
}

function setGrouped(on) {
  state.grouped = on;
  $("view-groups").setAttribute("aria-pressed", String(on));
  refilter();
}

function setCompact(on) {
  state.compact = on;
  $("list").classList.toggle("compact", on);
  $("view-compact").setAttribute("aria-pressed", String(on));
}

// ---- approvals: the ticks, kept per report in the browser's storage, and the download

const storeKey = () => `vexmire-accepted:${DATA.report_id}`;

function loadAccepted() {
  try {
    const names = JSON.parse(localStorage.getItem(storeKey()) || "[]");
    const known = new Set(DATA.pairs.filter((p) => acceptKind(p, DATA)).map((p) => p.name));
    state.accepted = new Set(names.filter((n) => known.has(n)));
  } catch { state.accepted = new Set(); }
}

function setAccepted(names, on) {
  for (const n of names) if (on) state.accepted.add(n); else state.accepted.delete(n);
  try { localStorage.setItem(storeKey(), JSON.stringify([...state.accepted])); } catch { /* not kept */ }
  updateAccepted();
}

function updateAccepted() {
  for (const box of document.querySelectorAll("input[data-accept]")) {
    box.checked = state.accepted.has(box.dataset.accept);
    const c = box.closest("article.pair");
    if (c) c.classList.toggle("accepted", box.checked);
  }
  for (const button of document.querySelectorAll("button[data-accept-group]")) {
    const g = DATA.groups.find((x) => x.id === button.dataset.acceptGroup);
    const todo = acceptGroup(g, DATA).filter((name) => !state.accepted.has(name)).length;
    button.textContent = todo ? `Accept group (${num(todo)})` : "Group accepted";
    button.disabled = todo === 0;
    const c = button.closest("article.pair");
    if (c) c.classList.toggle("accepted", todo === 0);
  }
  const n = state.accepted.size;
  $("download").textContent = `Download approvals (${num(n)})`;
  $("download").disabled = n === 0;
  $("clear-accepted").disabled = n === 0;
  const bulk = acceptAll(state.shown, DATA);
  const todo = bulk.filter((name) => !state.accepted.has(name)).length;
  $("accept-shown").textContent = `Accept all shown (${num(todo)})`;
  $("accept-shown").disabled = todo === 0;
  const skipped = state.shown.filter((p) => acceptKind(p, DATA) === "one").length;
  $("accept-note").textContent = skipped
    ? `${plural(skipped, "pair")} shown ${skipped === 1 ? "is" : "are"} accepted only by its own checkbox` : "";
}

function download() {
  const text = JSON.stringify(approvalsFile(DATA, state.accepted), null, 1) + "\n";
  const href = URL.createObjectURL(new Blob([text], {type: "application/json"}));
  const a = el("a", {href, download: "approvals.json", hidden: ""});
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(href), 10000);
}

// ---- the header

function header() {
  const o = DATA.options;
  const limits = [`threshold ${o.threshold}`];
  if (o.max_diff_pixels != null || o.max_diff_ratio == null) limits.push(`max ${o.max_diff_pixels || 0} px`);
  if (o.max_diff_ratio != null) limits.push(`max ratio ${o.max_diff_ratio}`);
  if (o.include_aa) limits.push("anti-aliasing counted");
  limits.push(`shifts ${o.shifts}`);
  if (o.ignore.length) limits.push(plural(o.ignore.length, "ignore region"));
  $("meta").replaceChildren(
    el("div", {text: `baseline ${DATA.baseline_dir}`}), el("div", {text: `current ${DATA.current_dir}`}),
    el("div", {text: limits.join(" · ")}));
  const total = DATA.pairs.length;
  const failing = failingCount(DATA);
  const sum = $("summary");
  sum.append(el("span", {class: "verdict " + (failing ? "fail" : "pass"),
    text: failing ? `${num(failing)} of ${plural(total, "pair")} need review` : `all ${plural(total, "pair")} pass`}));
  const all = el("button", {class: "chip", "data-status": ""}, el("b", {text: num(total)}), "all");
  all.addEventListener("click", () => { state.filter = null; refilter(); });
  sum.append(all);
  for (const s of DATA.statuses) {
    if (!DATA.summary[s]) continue;
    const dot = el("span", {class: "dot"}); dot.style.background = colour(s);
    const chip = el("button", {class: "chip", "data-status": s}, dot, el("b", {text: num(DATA.summary[s])}), label(s));
    chip.addEventListener("click", () => { state.filter = state.filter === s ? null : s; refilter(); });
    sum.append(chip);
  }
  const search = $("search");
  search.addEventListener("input", () => { state.query = search.value; refilter(); });
  const [withFile, allChanged] = approveCommands(reportFolder(location.href));
  $("approve").replaceChildren(
    "To accept changes, tick them, download the approvals into this folder and run ",
    el("code", {id: "approve-command", text: withFile}), " — or accept every changed pair: ",
    el("code", {text: allChanged}));
  $("accept-shown").addEventListener("click", () => setAccepted(acceptAll(state.shown, DATA), true));
  $("clear-accepted").addEventListener("click", () => setAccepted([...state.accepted], false));
  $("download").addEventListener("click", download);
  $("view-compact").addEventListener("click", () => setCompact(!state.compact));
  const groups = (DATA.groups || []).length;
  state.grouped = groups > 0;
  $("view-groups").hidden = groups === 0;
  $("view-groups").textContent = `Groups (${num(groups)})`;
  $("view-groups").setAttribute("aria-pressed", String(state.grouped));
  $("view-groups").addEventListener("click", () => setGrouped(!state.grouped));
}

// ---- the viewer: full-size images load only here, when a pair is opened

// The size of a pair's image of a kind, from the data (so a stage has its size before it loads).
function imageSize(p, kind) {
  if (kind === "diff") return p.diff_size;
  return p[kind + "_size"] || (p.width ? [p.width, p.height] : null);
}

function stage(p, kind, withBoxes, withMoves = false) {
  const rel = p.files[kind];
  if (!rel) return el("div", {class: "missing", text: `no ${kind} image`});
  const img = el("img", {src: url(rel), alt: `${kind} of ${p.name}`, id: `v-img-${kind}`, draggable: "false"});
  const s = el("div", {class: "stage"}, img);
  const wh = imageSize(p, kind);
  if (wh) {
    s.dataset.width = wh[0];
    if (state.zoom === "1:1") s.style.width = `${wh[0] / devicePixelRatio}px`;
  }
  if (withBoxes && p.diff_size && p.regions.length && state.boxes) {
    s.append(boxesSvg(p, p.diff_size[0], p.diff_size[1], 1));
  }
  const size = {baseline: p.baseline_size, current: p.current_size, diff: p.diff_size}[kind];
  if (withMoves && p.moves && p.moves.length && size && $("v-boxes").checked) {
    s.append(movesSvg(p, kind, size[0], size[1]));
  }
  return s;
}

// Side by side: each image in a pane of its own; scrolling or dragging one pans the others to the
// same image position (in image pixels, so that images of different sizes stay aligned at the top left).
function paneScale(pane) {
  const s = pane.querySelector(".stage");
  const w = s && Number(s.dataset.width);
  return w ? s.clientWidth / w : 1;
}

function syncFrom(src) {
  const k = paneScale(src);
  const x = src.scrollLeft / k, y = src.scrollTop / k;
  for (const pane of document.querySelectorAll("#v-body .pane")) {
    if (pane === src) continue;
    const q = paneScale(pane);
    const left = Math.round(x * q), top = Math.round(y * q);
    if (Math.abs(pane.scrollLeft - left) < 1 && Math.abs(pane.scrollTop - top) < 1) continue;
    pane.dataset.synced = `${left},${top}`;
    pane.scrollLeft = left; pane.scrollTop = top;
  }
}

function pane(child) {
  const p = el("div", {class: "pane", tabindex: "0"}, child);
  p.addEventListener("scroll", () => {
    const mark = p.dataset.synced;
    delete p.dataset.synced;
    if (mark) {  // this pane was moved by syncFrom: do not echo it back
      const [left, top] = mark.split(",").map(Number);
      if (Math.abs(p.scrollLeft - left) <= 1 && Math.abs(p.scrollTop - top) <= 1) return;
    }
    syncFrom(p);
  });
  let drag = null;
  p.addEventListener("pointerdown", (e) => {
    if (e.button !== 0) return;
    drag = {x: e.clientX, y: e.clientY, left: p.scrollLeft, top: p.scrollTop};
    p.setPointerCapture(e.pointerId);
    p.classList.add("dragging");
  });
  p.addEventListener("pointermove", (e) => {
    if (!drag) return;
    p.scrollLeft = drag.left - (e.clientX - drag.x);
    p.scrollTop = drag.top - (e.clientY - drag.y);
  });
  const end = () => { drag = null; p.classList.remove("dragging"); };
  p.addEventListener("pointerup", end);
  p.addEventListener("pointercancel", end);
  return p;
}

// Shows a change region in the middle of every pane, at 1:1.
function goToRegion(r) {
  if (state.mode !== "side" || state.zoom !== "1:1") { state.mode = "side"; state.zoom = "1:1"; showPair(); }
  const first = document.querySelector("#v-body .pane");
  if (!first) return;
  const k = paneScale(first);
  first.scrollLeft = (r.x + r.width / 2) * k - first.clientWidth / 2;
  first.scrollTop = (r.y + r.height / 2) * k - first.clientHeight / 2;
  syncFrom(first);
}

function showPair() {
  const p = state.shown[state.current];
  const st = $("v-status"); st.textContent = label(p.status); st.style.background = colour(p.status);
  $("v-name").textContent = p.name;
  const accept = acceptBox(p, "v-accept-box");
  $("v-accept").replaceChildren(...(accept ? [accept] : []));
  const info = $("v-info");
  info.replaceChildren(el("div", {id: "v-lines"}, ...describe(p).map(([cls, text]) => el("div", {class: cls, text}))));
  if (p.regions.length) {
    const list = el("span", {class: "regions"});
    p.regions.slice(0, 12).forEach((r, i) => {
      const b = el("button", {class: "region", text: regionText(r), title: "show at 1:1"});
      b.dataset.region = String(i);
      b.addEventListener("click", () => goToRegion(r));
      list.append(b);
    });
    info.append(list);
  }
  for (const b of document.querySelectorAll(".vbar [data-mode]")) b.setAttribute("aria-pressed", String(b.dataset.mode === state.mode));
  for (const b of document.querySelectorAll(".vbar [data-zoom]")) b.setAttribute("aria-pressed", String(b.dataset.zoom === state.zoom));
  $("v-boxes").checked = state.boxes;
  const body = $("v-body");
  body.className = `vbody ${state.mode} zoom-${state.zoom === "1:1" ? "1" : "fit"}`;
  body.replaceChildren();
  if (state.mode === "side") {
    const kinds = ["baseline", "current", "diff"].filter((k) => p.files[k] || k !== "diff");
    const grid = el("div", {class: "side"});
    grid.style.gridTemplateColumns = `repeat(${kinds.length}, minmax(0, 1fr))`;
    for (const kind of kinds) {
      grid.append(el("figure", {}, el("figcaption", {text: kind}), pane(stage(p, kind, kind === "diff", true))));
    }
    body.append(grid);
  } else if (state.mode === "slider") {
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
    const kind = state.showBase ? "baseline" : "current";
    const btn = el("button", {class: "chip", id: "v-flip", text: `showing ${kind}: switch (t)`});
    btn.addEventListener("click", flip);
    body.append(el("div", {class: "single"}, btn, el("figcaption", {text: kind}), stage(p, kind, false, true)));
  }
}

function flip() { state.showBase = !state.showBase; if (state.mode === "toggle") showPair(); }

function setZoom(z) { state.zoom = z; showPair(); }

function open(index) {
  state.current = index;
  $("viewer").classList.add("open");
  document.body.style.overflow = "hidden";
  showPair();
  history.replaceState(null, "", "#" + encodeURIComponent(state.shown[index].name));
}

function close() {
  $("viewer").classList.remove("open");
  document.body.style.overflow = "";
  $("v-body").replaceChildren();  // drop the full-size images
  const card = document.querySelectorAll("article.pair")[state.current];
  state.current = -1;
  history.replaceState(null, "", location.pathname);
  if (card) card.focus();
}

function step(d) {
  if (state.current < 0) return;
  const i = (state.current + d + state.shown.length) % state.shown.length;
  while (state.rendered <= i) renderMore();
  open(i);
}

function toggleAccept() {
  const p = state.shown[state.current];
  if (!acceptKind(p, DATA)) return;
  setAccepted([p.name], !state.accepted.has(p.name));
}

for (const b of document.querySelectorAll(".vbar [data-mode]")) {
  b.addEventListener("click", () => { state.mode = b.dataset.mode; showPair(); });
}
for (const b of document.querySelectorAll(".vbar [data-zoom]")) b.addEventListener("click", () => setZoom(b.dataset.zoom));
$("v-boxes").addEventListener("change", () => { state.boxes = $("v-boxes").checked; showPair(); });
$("v-prev").addEventListener("click", () => step(-1));
$("v-next").addEventListener("click", () => step(1));
$("v-close").addEventListener("click", close);
$("more").addEventListener("click", renderMore);
document.addEventListener("keydown", (e) => {
  if (state.current < 0 || e.target.tagName === "INPUT" && e.target.type !== "checkbox") return;
  if (e.ctrlKey || e.metaKey || e.altKey) return;
  if (e.key === "Escape") close();
  else if (e.key === "ArrowLeft") step(-1);
  else if (e.key === "ArrowRight") step(1);
  else if (e.key === "t") flip();
  else if (e.key === "z") setZoom(state.zoom === "fit" ? "1:1" : "fit");
  else if (e.key === "a") toggleAccept();
});
new IntersectionObserver((entries) => {
  if (entries.some((e) => e.isIntersecting) && state.rendered < state.shown.length) renderMore();
}, {rootMargin: "600px"}).observe($("sentinel"));

loadAccepted();
header();
refilter();
if (location.hash.length > 1) {
  const name = decodeURIComponent(location.hash.slice(1));
  const i = state.shown.findIndex((p) => p.name === name);
  if (i >= 0) { while (state.rendered <= i) renderMore(); open(i); }
}
