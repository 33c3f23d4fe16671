// The demo map in the browser: an OpenLayers map of the town's tiles (Web
// Mercator, /tiles), search as you type, and a click that finds what is
// there. The object picked is outlined by a picture of its outline alone
// (/api/selection) over the tiles. Coordinates from the application are
// the server's map X (the northing) and Y (the easting) in EPSG:3857, so
// a point on the map is [y, x].
/* global ol */
const $ = (id) => document.getElementById(id);
const search = $('search'), results = $('results');

const PICK_ZOOM = 17;
let dpi = 96, map = null, view = null, selection = null, selectionLayer = null;
const state = { sel: '' };
// Timings for the benchmark and the tests: milliseconds from a keystroke to
// its results shown, and from the end of a move to the map drawn again.
const timings = { search: [], pan: [] };
window.orvexDemo = {
  timings,
  pictures: 0, // how many times the map was drawn whole
  outlines: 0, // how many pictures of the selection's outline came
  get map() { return map; },
  get sel() { return state.sel; },
};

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

// Outlines an object (or none): the selection's picture is asked for anew.
function select(object, button) {
  for (const b of results.querySelectorAll('button.selected')) b.classList.remove('selected');
  button?.classList.add('selected');
  $('info').innerHTML = object ? object.html : '';
  state.sel = object ? object.id : '';
  selection.updateParams({ SEL: state.sel });
  selectionLayer.setVisible(Boolean(object));
}

// The object picked from the list: in the middle of the map, near enough to see it.
function pickResult(object, button) {
  select(object, button);
  view.setCenter([object.y, object.x]);
  if (view.getZoom() < PICK_ZOOM) view.setZoom(Math.min(PICK_ZOOM, view.getMaxZoom()));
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

// ---- the map

// What is at a point of the map: the found object whose centre is nearest.
async function findAt([easting, northing]) {
  const zoom = 0.0254 / dpi / view.getResolution();
  try {
    const found = await getJson(`/api/point?${new URLSearchParams({ x: northing, y: easting, zoom })}`);
    const distance = (o) => Math.hypot(o.x - northing, o.y - easting);
    const nearest = found.objects.reduce((best, o) => (!best || distance(o) < distance(best) ? o : best), null);
    renderResults(found, pickResult);
    $('count').textContent = `${found.totalFound} at this point`;
    select(nearest, nearest ? results.querySelector(`button[data-id="${nearest.id}"]`) : null);
    showError('');
  } catch (error) {
    showError(error.message);
  }
}

let moved = null;
async function start() {
  try {
    const setup = await getJson('/api/view');
    dpi = setup.dpi;
    $('title').textContent = setup.caption;
    document.title = `${setup.caption} — Orvex demo map`;
    const tiles = new ol.source.XYZ({ url: setup.tiles, minZoom: setup.minZoom, maxZoom: setup.maxZoom });
    let failedTiles = 0;
    tiles.on('tileloaderror', () => {
      ++failedTiles;
      showError('Some of the map could not be drawn: is the map server running?');
    });
    tiles.on('tileloadend', () => {
      if (failedTiles > 0 && --failedTiles === 0) showError('');
    });
    selection = new ol.source.ImageWMS({ url: '/api/selection', params: { LAYERS: 'selection', SEL: '' }, ratio: 1.5, hidpi: false });
    selection.on('imageloaderror', () => showError('The outline of the object could not be drawn.'));
    selection.on('imageloadend', () => window.orvexDemo.outlines++);
    selectionLayer = new ol.layer.Image({ source: selection, visible: false, className: 'selection' });
    view = new ol.View({ center: setup.center, zoom: setup.zoom, minZoom: setup.minZoom, maxZoom: setup.maxZoom, constrainResolution: true });
    map = new ol.Map({
      target: 'map',
      layers: [new ol.layer.Tile({ source: tiles, preload: 1, className: 'tiles' }), selectionLayer],
      view,
      controls: ol.control.defaults.defaults({ attribution: false, rotate: false }).extend([new ol.control.ScaleLine()]),
      // Dragged and wheeled at once, focused or not, and the map stops where
      // the pointer lets go of it; the keys once it has the focus.
      interactions: ol.interaction.defaults.defaults({ onFocusOnly: false, dragPan: false }).extend([new ol.interaction.DragPan()]),
    });
    map.on('moveend', () => (moved = performance.now()));
    map.on('rendercomplete', () => {
      window.orvexDemo.pictures++;
      if (moved !== null) {
        timings.pan.push(performance.now() - moved);
        moved = null;
      }
    });
    map.on('singleclick', (event) => findAt(event.coordinate));
    showError('');
  } catch (error) {
    showError(error.message);
    setTimeout(start, 3000); // the server may come up
  }
}
start();
