// The back gesture and the back button for page layers. Overlays (a preview
// page, a viewer) register a layer; the topmost active layer receives the back
// action: a swipe from the left edge of the window on touch screens, or the
// back button of a mouse or keyboard. A guard strip along the left edge takes
// the swipe; it sits at the topmost layer's stacking order so the gesture
// reaches that layer and not the page beneath.

const SWIPE_DISTANCE = 96;
const SWIPE_SHARE = 0.3;
const MOUSE_BACK_BUTTON = 3;

/**
 * @typedef {object} EdgeBackOptions
 * @property {() => void} navigateBack
 * @property {string[]} [foregroundSelectors] the layer's own elements: they take
 *   `foregroundZIndex` while the layer is active and follow the swipe
 * @property {string[]} [underlaySelectors] the page beneath: made inert while
 *   the layer is the topmost active one, so focus and assistive technology
 *   stay in the layer
 * @property {number} [guardZIndex]
 * @property {number} [foregroundZIndex]
 */

/** @type {Array<Layer>} the registered layers, most recently activated last */
const layers = [];
/** @type {HTMLElement|null} */
let guard = null;
let listening = false;
/** @type {Element[]} */
let inertElements = [];

class Layer {
  active = false;
  /** @type {Map<HTMLElement, string>} foreground elements and their own z-index */
  raised = new Map();

  /** @param {Required<EdgeBackOptions>} options */
  constructor(options) {
    this.options = options;
  }

  /** @param {string[]} selectors */
  elements(selectors) {
    return selectors.flatMap((selector) => [...document.querySelectorAll(selector)]);
  }

  raise() {
    for (const element of /** @type {HTMLElement[]} */ (this.elements(this.options.foregroundSelectors))) {
      if (!this.raised.has(element)) this.raised.set(element, element.style.zIndex);
      element.style.zIndex = String(this.options.foregroundZIndex);
    }
  }

  lower() {
    for (const [element, zIndex] of this.raised) element.style.zIndex = zIndex;
    this.raised.clear();
  }

  /** @param {number} offset pixels the swipe has moved, 0 to reset */
  follow(offset) {
    for (const element of /** @type {HTMLElement[]} */ (this.elements(this.options.foregroundSelectors))) {
      element.style.transform = offset > 0 ? `translateX(${offset}px)` : '';
    }
  }
}

function topLayer() {
  for (let i = layers.length - 1; i >= 0; i--) if (layers[i].active) return layers[i];
  return null;
}

function setInert(elements) {
  for (const element of inertElements) if (!elements.includes(element)) element.inert = false;
  for (const element of elements) element.inert = true;
  inertElements = elements;
}

/** Brings the guard, the inert underlay and the listeners in line with the stack. */
function refresh() {
  const top = topLayer();
  if (!top) {
    guard?.remove();
    guard = null;
    setInert([]);
    stopListening();
    return;
  }
  if (!guard) guard = createGuard();
  guard.style.zIndex = String(top.options.guardZIndex);
  setInert(top.elements(top.options.underlaySelectors));
  startListening();
}

function navigateBack() {
  const top = topLayer();
  if (!top) return false;
  top.options.navigateBack();
  return true;
}

function createGuard() {
  const element = document.createElement('div');
  element.className = 'edge-back-guard';
  element.setAttribute('aria-hidden', 'true');
  let swipe = null;
  element.addEventListener('pointerdown', (event) => {
    if (event.pointerType === 'mouse') return;
    swipe = { id: event.pointerId, x: event.clientX, y: event.clientY, offset: 0, layer: topLayer() };
    element.setPointerCapture?.(event.pointerId);
  });
  element.addEventListener('pointermove', (event) => {
    if (!swipe || event.pointerId !== swipe.id) return;
    const dx = event.clientX - swipe.x;
    const dy = event.clientY - swipe.y;
    // A mostly vertical movement is a scroll, not a swipe back.
    if (swipe.offset === 0 && Math.abs(dy) > Math.abs(dx) && Math.abs(dy) > 8) {
      swipe = null;
      return;
    }
    swipe.offset = Math.max(0, dx);
    swipe.layer?.follow(swipe.offset);
  });
  const finish = (event, completed) => {
    if (!swipe || event.pointerId !== swipe.id) return;
    const { layer, offset } = swipe;
    swipe = null;
    layer?.follow(0);
    const distance = Math.min(SWIPE_DISTANCE, window.innerWidth * SWIPE_SHARE);
    if (completed && offset >= distance && layer === topLayer()) layer.options.navigateBack();
  };
  element.addEventListener('pointerup', (event) => finish(event, true));
  element.addEventListener('pointercancel', (event) => finish(event, false));
  document.body.appendChild(element);
  return element;
}

function onMouseUp(event) {
  if (event.button !== MOUSE_BACK_BUTTON) return;
  if (navigateBack()) event.preventDefault();
}

function onKeyDown(event) {
  if (event.key !== 'BrowserBack') return;
  if (navigateBack()) event.preventDefault();
}

function startListening() {
  if (listening) return;
  listening = true;
  window.addEventListener('mouseup', onMouseUp, true);
  window.addEventListener('keydown', onKeyDown, true);
}

function stopListening() {
  if (!listening) return;
  listening = false;
  window.removeEventListener('mouseup', onMouseUp, true);
  window.removeEventListener('keydown', onKeyDown, true);
}

/**
 * @param {EdgeBackOptions} options
 * @returns {{activate: () => void, deactivate: () => void, unregister: () => void}}
 */
export function registerEdgeBackLayer({
  navigateBack: back,
  foregroundSelectors = [],
  underlaySelectors = [],
  guardZIndex = 1001,
  foregroundZIndex = Math.max(301, guardZIndex - 1),
}) {
  const layer = new Layer({ navigateBack: back, foregroundSelectors, underlaySelectors, guardZIndex, foregroundZIndex });
  layers.push(layer);
  return {
    activate() {
      const at = layers.indexOf(layer);
      if (at < 0) return;
      layers.splice(at, 1);
      layers.push(layer);
      layer.active = true;
      layer.raise();
      refresh();
    },
    deactivate() {
      layer.active = false;
      layer.lower();
      refresh();
    },
    unregister() {
      const at = layers.indexOf(layer);
      if (at >= 0) layers.splice(at, 1);
      layer.active = false;
      layer.lower();
      refresh();
    },
  };
}
