// The status page: reads /api/v1/status every second and shows it as the terminal does.
// Every text from the program reaches the page through textContent, never as markup. Sorting,
// the filter and the selected row are the page's own: nothing goes back to the program.
"use strict";

const k_period_ms = 1000;
const k_timeout_ms = 5000;
const k_bar_levels = 8;

const state = {
  doc: null,
  key: "ip",
  descending: false,
  filter: "",
  selected: "",
};

const $ = (id) => document.getElementById(id);

function show(id, text) {
  $(id).textContent = text;
}

// "2024-03-05T14:03:09+01:00" as its fields; the program's local time, as it wrote it.
function fields(rfc3339) {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})/.exec(rfc3339 || "");
  if (!m) return null;
  return { year: +m[1], month: +m[2], day: +m[3], time: m[4] + ":" + m[5] + ":" + m[6],
           short: m[1] + "-" + m[2] + "-" + m[3] + " " + m[4] + ":" + m[5], d: m[3] };
}

const k_months = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
const k_days = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];

// The title bar's clock: Tue 05 Mar 2024 14:03:09.
function clock_text(rfc3339) {
  const f = fields(rfc3339);
  if (!f) return "";
  const weekday = k_days[new Date(Date.UTC(f.year, f.month - 1, f.day)).getUTCDay()];
  return weekday + " " + f.d + " " + k_months[f.month - 1] + " " + f.year + " " + f.time;
}

// The detail pane's time: 05 Mar 2024 14:03:09.
function detail_time(rfc3339) {
  const f = fields(rfc3339);
  return f ? f.d + " " + k_months[f.month - 1] + " " + f.year + " " + f.time : "";
}

function first_seen(rfc3339) {
  const f = fields(rfc3339);
  return f ? f.short : "";
}

function alert_word(word) {
  return word === "Down" || word === "Loss" || word === "Slow" || word === "Error" ||
    word === "Missing";
}

// The row's colour, as the screen's: alerts bad, unconfirmed muted, healthy marked ones warn.
function row_tone(d) {
  if (alert_word(d.health)) return "bad";
  if (d.health !== "OK") return "muted";
  return d.favourite || d.vip ? "warn" : "bright";
}

function marks(d) {
  return (d.favourite ? "*" : "") + (d.vip ? "!" : "");
}

// The Host column's text, as the screen's: the crew's label when there is one.
function host(d) {
  return d.label || d.name;
}

// The texts of a row's cells, in column order.
function cells(d) {
  return [marks(d), d.ip, host(d) || "-", d.health, d.rtt, d.loss, d.link, d.manufacturer, d.mac,
          d.clean, first_seen(d.first)];
}

function address_number(ip) {
  return ip.split(".").reduce((n, part) => n * 256 + Number(part), 0);
}

// Sort keys per column; a tie goes by address, which is unique.
const k_keys = {
  marks: (d) => (d.vip ? 0 : 2) + (d.favourite ? 0 : 1),
  ip: (d) => address_number(d.ip),
  name: (d) => (host(d) || "").toLowerCase(),
  health: (d) => d.health,
  rtt: (d) => (d.rtt_ms === null ? Infinity : d.rtt_ms),
  loss: (d) => (d.loss_ratio === null ? Infinity : d.loss_ratio),
  link: (d) => d.link,
  manufacturer: (d) => d.manufacturer,
  mac: (d) => d.mac,
  clean: (d) => (d.clean_seconds === null ? -1 : d.clean_seconds),
  first: (d) => d.first,
};

function compare(a, b) {
  const key = k_keys[state.key];
  const x = key(a), y = key(b);
  let order = x < y ? -1 : x > y ? 1 : 0;
  if (state.descending) order = -order;
  return order || address_number(a.ip) - address_number(b.ip);
}

function visible(devices) {
  const wanted = state.filter.toLowerCase();
  const kept = devices.filter((d) => !wanted ||
    cells(d).some((text) => String(text).toLowerCase().includes(wanted)));
  return kept.sort(compare);
}

function summary(doc) {
  const c = doc.counts;
  const band = $("summary");
  if (doc.warning) {
    band.className = "band summary alert";
    band.textContent = doc.warning;
  } else if (c.alerts > 0) {
    band.className = "band summary alert";
    band.textContent = c.alerts + (c.alerts === 1 ? " alert   " : " alerts   ") + c.alert +
      "    |    " + c.ok + " OK   " + c.unconfirmed + " unconfirmed";
  } else {
    const plain = c.devices + " devices    " + c.ok + " OK    " + c.unconfirmed +
      " unconfirmed    " + c.alerts + " alerts";
    const good = c.unconfirmed === 0 && c.ok > 0;
    band.className = "band summary " + (good ? "good" : "plain");
    band.textContent = good ? plain + "   All good" : plain;
  }
}

function header(doc) {
  show("build", "  v" + doc.program.version + " / " + doc.program.revision);
  show("clock", clock_text(doc.time));
  const a = doc.adapter;
  show("network", (doc.demo ? "DEMO  " : "") + a.address + "  " + a.link + "  " + a.name);
  document.title = "Quorvel " + a.address;
}

function row(d, chosen) {
  const tr = document.createElement("tr");
  tr.className = row_tone(d) + (chosen ? " selected" : "");
  tr.dataset.ip = d.ip;
  cells(d).forEach((text, i) => {
    const td = document.createElement("td");
    td.className = "c" + (i + 1) + (i === 4 || i === 5 ? " number" : "");
    td.textContent = text;
    tr.appendChild(td);
  });
  return tr;
}

function table(list) {
  const body = $("rows");
  const rows = list.map((d) => row(d, d.ip === state.selected));
  body.replaceChildren(...rows);
  $("empty").hidden = list.length > 0;
  document.querySelectorAll("thead th").forEach((th) => {
    if (th.dataset.key === state.key)
      th.setAttribute("aria-sort", state.descending ? "descending" : "ascending");
    else
      th.removeAttribute("aria-sort");
  });
}

// One cell of the quality graph: a taller bar for a faster reply, "×" for a miss.
function bar(ms) {
  const cell = document.createElement("div");
  cell.className = "cell";
  if (ms < 0) {
    cell.classList.add("missed");
    cell.textContent = "×";
    cell.title = "missed";
    return cell;
  }
  const level = Math.min(Math.floor(ms / 15), k_bar_levels - 1);
  const inner = document.createElement("div");
  inner.className = "bar " + (ms >= 100 ? "bad" : ms >= 45 ? "warn" : "good");
  inner.style.height = ((k_bar_levels - level) * 100 / k_bar_levels) + "%";
  cell.title = ms + " ms";
  cell.appendChild(inner);
  return cell;
}

function detail(d) {
  $("detail").hidden = !d;
  if (!d) return;
  show("identity", d.ip + "   " + d.link + "   " + d.mac + "   " + d.manufacturer);
  show("times", "First " + detail_time(d.first) + "   Clean " + d.clean + "   " + d.name);
  $("graph").replaceChildren(...d.samples.slice(-60).map(bar));
}

function events(doc) {
  const items = doc.events.map((line) => {
    const li = document.createElement("li");
    li.textContent = line;
    return li;
  });
  $("event-lines").replaceChildren(...items);
}

function draw() {
  const doc = state.doc;
  if (!doc) return;
  header(doc);
  summary(doc);
  const list = visible(doc.devices.slice());
  // The selection stays on its host while it is visible, else falls back to the first row.
  if (!list.some((d) => d.ip === state.selected)) state.selected = list.length ? list[0].ip : "";
  const column = $("devices").querySelector('th[data-key="' + state.key + '"]');
  show("view", "Sort  " + (column.textContent || "VIP") + "   /   " + list.length + " visible");
  table(list);
  detail(list.find((d) => d.ip === state.selected));
  events(doc);
}

function connected(ok) {
  $("lost").hidden = ok;
  document.body.classList.toggle("stale", !ok);
}

async function refresh() {
  const started = Date.now();
  const stop = new AbortController();
  const timer = setTimeout(() => stop.abort(), k_timeout_ms);
  try {
    const answer = await fetch("/api/v1/status", { cache: "no-store", signal: stop.signal });
    if (!answer.ok) throw new Error("status " + answer.status);
    const doc = await answer.json();
    state.doc = doc;
    connected(true);
    draw();
  } catch (e) {
    connected(false);
  } finally {
    clearTimeout(timer);
    setTimeout(refresh, Math.max(0, k_period_ms - (Date.now() - started)));
  }
}

function start() {
  document.querySelectorAll("thead th").forEach((th) => {
    th.addEventListener("click", () => {
      if (state.key === th.dataset.key) state.descending = !state.descending;
      else { state.key = th.dataset.key; state.descending = false; }
      draw();
    });
  });
  $("rows").addEventListener("click", (e) => {
    const tr = e.target.closest("tr");
    if (!tr) return;
    state.selected = tr.dataset.ip;
    draw();
  });
  $("filter").addEventListener("input", (e) => {
    state.filter = e.target.value;
    draw();
  });
  refresh();
}

start();
