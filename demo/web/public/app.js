// The demo map in the browser: search as you type, a map picture that pans by
// dragging and zooms by the wheel and the buttons, and a click that finds
// what is there. Map X is the northing (up), map Y the easting (right).
const $ = (id) => document.getElementById(id);
const map = $('map'), picture = $('picture'), search = $('search'), results = $('results');

const view = { cx: 0, cy: 0, zoom: 0, sel: '', w: 0, h: 0 }; // what is asked for
let shown = null; // what the picture on the page shows
let dpi = 96, limits = null;
// Timings for the benchmark and the tests: milliseconds from a keystroke to
// its results shown, and from a pan to its picture shown.
const timings = { search: [], pan: [] };
window.orvexDemo = { view, timings, get shown() { return shown; }, pictures: 0 };

const metresPerPixel = (v) => 0.0254 / dpi / v.zoom;

function showError(message) {
  const status = $('status');
  status.textContent = message;
  status.hidden = !message;
}

async function getJson(url, signal) {
  const response = await fetch(url, { signal });
  const body = await response.json().catch(() => ({ error: `The web application answered ${response.status}.` }));
  if (!response.ok) throw new Error(body.error ?? `The web application answered ${response.status}.`);
  return body;
}

// Moves and scales the picture on the page from the view it shows to the view
// asked for, until the new picture comes.
function place() {
  if (!shown) return;
  const k = metresPerPixel(shown) / metresPerPixel(view);
  const tx = (shown.cy - view.cy) / metresPerPixel(view);
  const ty = (view.cx - shown.cx) / metresPerPixel(view);
  picture.style.transform = `translate(${tx}px, ${ty}px) scale(${k})`;
  $('scale').textContent = `1:${Math.round(1 / view.zoom).toLocaleString('en')}`;
}

let pictureRequest = null, pictureTimer = 0, panStarted = null;
async function loadPicture() {
  clearTimeout(pictureTimer);
  pictureRequest?.abort();
  const controller = (pictureRequest = new AbortController());
  const asked = { ...view };
  const query = new URLSearchParams({ cx: asked.cx, cy: asked.cy, zoom: asked.zoom, w: asked.w, h: asked.h, sel: asked.sel });
  const started = panStarted;
  try {
    const response = await fetch(`/api/map?${query}`, { signal: controller.signal });
    if (!response.ok) {
      const body = await response.json().catch(() => ({}));
      throw new Error(body.error ?? `The web application answered ${response.status}.`);
    }
    const url = URL.createObjectURL(await response.blob());
    await new Promise((resolve, reject) => {
      const next = new Image();
      next.onload = resolve;
      next.onerror = () => reject(new Error('The picture could not be shown.'));
      next.src = url;
    });
    if (controller.signal.aborted) return URL.revokeObjectURL(url);
    const old = picture.src;
    picture.src = url;
    picture.width = asked.w;
    picture.height = asked.h;
    if (old.startsWith('blob:')) URL.revokeObjectURL(old);
    shown = asked;
    place();
    window.orvexDemo.pictures++;
    if (started !== null && panStarted === started) {
      timings.pan.push(performance.now() - started);
      panStarted = null;
    }
    showError('');
  } catch (error) {
    if (error.name !== 'AbortError') showError(error.message);
  }
}

// A picture soon: wheel turns come in bursts.
function loadPictureSoon(ms = 120) {
  clearTimeout(pictureTimer);
  pictureTimer = setTimeout(loadPicture, ms);
}

function fitToMap() {
  view.w = Math.max(limits.minSide, Math.min(limits.maxSide, map.clientWidth));
  view.h = Math.max(limits.minSide, Math.min(limits.maxSide, map.clientHeight));
}

function zoomBy(factor, px = view.w / 2, py = view.h / 2) {
  const zoom = Math.min(limits.maxZoom, Math.max(limits.minZoom, view.zoom * factor));
  // The map point under (px, py) stays where it is.
  const before = metresPerPixel(view);
  const after = 0.0254 / dpi / zoom;
  view.cx -= (py - view.h / 2) * (before - after);
  view.cy += (px - view.w / 2) * (before - after);
  view.zoom = zoom;
  place();
}

// ---- search as you type

let searchRequest = null, searchTimer = 0;
function renderResults(found, pick) {
  results.replaceChildren(
    ...found.objects.map((object) => {
      const item = document.createElement('li');
      const button = document.createElement('button');
      button.type = 'button';
      button.dataset.id = object.id;
      button.innerHTML = object.html; // the database's display HTML, its values escaped by the server
      button.addEventListener('click', () => pick(object, button));
      item.append(button);
      return item;
    }),
  );
}

function select(object, button) {
  for (const b of results.querySelectorAll('button.selected')) b.classList.remove('selected');
  button?.classList.add('selected');
  $('info').innerHTML = object ? object.html : '';
  view.sel = object ? object.id : '';
}

function pickResult(object, button) {
  select(object, button);
  view.cx = object.x;
  view.cy = object.y;
  place();
  loadPicture();
}

async function runSearch(typedAt) {
  searchRequest?.abort();
  const controller = (searchRequest = new AbortController());
  const text = search.value.trim();
  try {
    const found = text ? await getJson(`/api/search?q=${encodeURIComponent(text)}`, controller.signal) : { totalFound: 0, objects: [] };
    if (controller.signal.aborted) return;
    renderResults(found, pickResult);
    $('count').textContent = text ? `${found.totalFound} found${found.totalFound > found.objects.length ? `, the first ${found.objects.length} shown` : ''}` : '';
    requestAnimationFrame(() => timings.search.push(performance.now() - typedAt));
    showError('');
  } catch (error) {
    if (error.name !== 'AbortError') {
      results.replaceChildren();
      $('count').textContent = '';
      showError(error.message);
    }
  }
}

search.addEventListener('input', (event) => {
  clearTimeout(searchTimer);
  const typedAt = event.timeStamp;
  searchTimer = setTimeout(() => runSearch(typedAt), 60);
});

// ---- the map: drag, wheel, buttons, click

let drag = null;
map.addEventListener('pointerdown', (event) => {
  if (event.button !== 0 || event.target.closest('#zoom')) return;
  map.setPointerCapture(event.pointerId);
  drag = { x: event.clientX, y: event.clientY, cx: view.cx, cy: view.cy, moved: false };
  map.classList.add('dragging');
});
map.addEventListener('pointermove', (event) => {
  if (!drag) return;
  const dx = event.clientX - drag.x, dy = event.clientY - drag.y;
  if (Math.hypot(dx, dy) > 4) drag.moved = true;
  if (!drag.moved) return;
  view.cx = drag.cx + dy * metresPerPixel(view);
  view.cy = drag.cy - dx * metresPerPixel(view);
  place();
});
map.addEventListener('pointerup', (event) => {
  if (!drag) return;
  const { moved } = drag;
  drag = null;
  map.classList.remove('dragging');
  if (moved) {
    panStarted = performance.now();
    loadPicture();
  } else {
    const box = map.getBoundingClientRect();
    findAt(event.clientX - box.left, event.clientY - box.top);
  }
});
map.addEventListener('pointercancel', () => {
  drag = null;
  map.classList.remove('dragging');
});
map.addEventListener('wheel', (event) => {
  event.preventDefault();
  const box = map.getBoundingClientRect();
  zoomBy(event.deltaY < 0 ? 2 : 0.5, event.clientX - box.left, event.clientY - box.top);
  loadPictureSoon();
}, { passive: false });
$('zoom-in').addEventListener('click', () => { zoomBy(2); loadPictureSoon(0); });
$('zoom-out').addEventListener('click', () => { zoomBy(0.5); loadPictureSoon(0); });
map.addEventListener('keydown', (event) => {
  const step = 100 * metresPerPixel(view);
  const moves = { ArrowUp: [step, 0], ArrowDown: [-step, 0], ArrowLeft: [0, -step], ArrowRight: [0, step] };
  if (event.key in moves) {
    view.cx += moves[event.key][0];
    view.cy += moves[event.key][1];
  } else if (event.key === '+' || event.key === '=') zoomBy(2);
  else if (event.key === '-') zoomBy(0.5);
  else return;
  event.preventDefault();
  place();
  loadPictureSoon();
});

// What is at a pixel of the map: the found object whose centre is nearest.
async function findAt(px, py) {
  const x = view.cx - (py - view.h / 2) * metresPerPixel(view);
  const y = view.cy + (px - view.w / 2) * metresPerPixel(view);
  try {
    const found = await getJson(`/api/point?${new URLSearchParams({ x, y, zoom: view.zoom })}`);
    const nearest = found.objects.reduce((best, o) => (!best || Math.hypot(o.x - x, o.y - y) < Math.hypot(best.x - x, best.y - y) ? o : best), null);
    renderResults(found, pickResult);
    $('count').textContent = `${found.totalFound} at this point`;
    select(nearest, nearest ? results.querySelector(`button[data-id="${nearest.id}"]`) : null);
    loadPicture();
    showError('');
  } catch (error) {
    showError(error.message);
  }
}

window.addEventListener('resize', () => {
  if (!limits) return;
  fitToMap();
  loadPictureSoon(200);
});

async function start() {
  try {
    const setup = await getJson('/api/view');
    dpi = setup.dpi;
    limits = setup.limits;
    Object.assign(view, { cx: setup.centerX, cy: setup.centerY, zoom: setup.zoom });
    $('title').textContent = setup.caption;
    document.title = `${setup.caption} — Orvex demo map`;
    fitToMap();
    await loadPicture();
  } catch (error) {
    showError(error.message);
    setTimeout(start, 3000); // the server may come up
  }
}
start();
