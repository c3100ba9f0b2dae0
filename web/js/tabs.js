// The tab strip page: draws the window's tabs from the snapshots the native
// side sends and turns presses, clicks and drags into tab commands. The native
// tab registry is the truth; the page keeps nothing but the last snapshot.
import { hostPageInterface } from './base/host.js';
import { isWindowsAppHost } from './base/desktop-host.js';
import { installTabShortcuts } from './base/tab-shortcuts.js';
import { installDragRegion } from './tabs/drag-region.js';
import { DRAG_THRESHOLD, clampDragOffset, dropPosition, roomShift } from './tabs/reorder.js';

/** @typedef {{id: string, title: string}} TabEntry */
/** @typedef {{tabs: TabEntry[], selected: string, fullscreen: boolean}} TabSnapshot */
/** @typedef {(command: string, args?: object) => Promise<any>} CommandCall */

const CLOSE_ICON =
  '<svg viewBox="0 0 16 16" width="10" height="10" fill="none" stroke="currentColor" stroke-width="1.6" ' +
  'stroke-linecap="round" aria-hidden="true"><path d="M4 4l8 8M12 4l-8 8"/></svg>';

const ignore = () => {};

/**
 * @param {Document} doc
 * @param {string} id
 */
function createTabElement(doc, id) {
  const tab = doc.createElement('div');
  tab.className = 'tab';
  tab.setAttribute('role', 'tab');
  tab.dataset.id = id;
  const title = doc.createElement('span');
  title.className = 'tab-title';
  const close = doc.createElement('button');
  close.className = 'tab-close';
  close.type = 'button';
  close.tabIndex = -1;
  close.setAttribute('aria-label', 'Close tab');
  close.innerHTML = CLOSE_ICON;
  tab.append(title, close);
  return tab;
}

/**
 * The strip's controller over the page's fixed markup.
 * @param {Document} doc
 * @param {CommandCall} invoke
 * @returns {{render: (snapshot: TabSnapshot) => void}}
 */
export function renderTabStrip(doc, invoke) {
  const strip = /** @type {HTMLElement} */ (doc.getElementById('tab-strip'));
  const list = /** @type {HTMLElement} */ (strip.querySelector('.tab-list'));
  const newTabButton = /** @type {HTMLElement} */ (list.querySelector('.tab-new'));

  /** Tab elements by id, so a tab keeps its element (and hover state) across snapshots. */
  /** @type {Map<string, HTMLElement>} */
  const tabElements = new Map();
  /** @type {TabSnapshot} */
  let lastSnapshot = { tabs: [], selected: '', fullscreen: false };
  /** @type {TabSnapshot|null} the newest snapshot that arrived during a drag */
  let pendingSnapshot = null;
  /**
   * @type {{tab: HTMLElement, tabs: HTMLElement[], from: number, to: number, startX: number,
   *   moved: boolean, rects: DOMRect[]}|null}
   */
  let drag = null;

  const send = (command, args) => {
    Promise.resolve()
      .then(() => invoke(command, args))
      .catch(ignore);
  };

  /** @param {TabSnapshot} snapshot */
  const render = (snapshot) => {
    if (!snapshot || !Array.isArray(snapshot.tabs)) return;
    if (drag) {
      pendingSnapshot = snapshot;
      return;
    }
    lastSnapshot = snapshot;
    strip.classList.toggle('fullscreen', snapshot.fullscreen === true);

    /** @type {HTMLElement[]} */
    const ordered = [];
    const seen = new Set();
    for (const entry of snapshot.tabs) {
      const id = entry?.id;
      if (typeof id !== 'string' || seen.has(id)) continue;
      seen.add(id);
      let tab = tabElements.get(id);
      if (!tab) {
        tab = createTabElement(doc, id);
        tabElements.set(id, tab);
      }
      const title = typeof entry.title === 'string' ? entry.title : '';
      const titleElement = /** @type {HTMLElement} */ (tab.firstElementChild);
      if (titleElement.textContent !== title) titleElement.textContent = title;
      tab.title = title;
      const active = id === snapshot.selected;
      tab.classList.toggle('active', active);
      tab.setAttribute('aria-selected', active ? 'true' : 'false');
      ordered.push(tab);
    }
    for (const [id, tab] of tabElements) {
      if (seen.has(id)) continue;
      tab.remove();
      tabElements.delete(id);
    }
    ordered.forEach((tab, index) => {
      const there = list.children[index];
      if (there !== tab) list.insertBefore(tab, there ?? newTabButton);
    });
  };

  /** @param {EventTarget|null} target */
  const tabOf = (target) => {
    const element = /** @type {Element|null} */ (target instanceof doc.defaultView.Element ? target : null);
    const tab = element?.closest('.tab');
    return tab && list.contains(tab) ? /** @type {HTMLElement} */ (tab) : null;
  };
  const onCloseButton = (target) => target instanceof doc.defaultView.Element && !!target.closest('.tab-close');

  list.addEventListener('mousedown', (event) => {
    const tab = tabOf(event.target);
    if (!tab) return;
    // A middle press would start auto-scrolling or paste the selection.
    if (event.button === 1) event.preventDefault();
    if (event.button === 0 && !onCloseButton(event.target)) send('macos_tabs_select', { id: tab.dataset.id });
  });
  list.addEventListener('auxclick', (event) => {
    const tab = tabOf(event.target);
    if (tab && event.button === 1) send('macos_tabs_close', { id: tab.dataset.id });
  });
  list.addEventListener('click', (event) => {
    const target = /** @type {Element} */ (event.target);
    if (target.closest?.('.tab-new')) {
      send('macos_tabs_new', {});
      return;
    }
    const tab = tabOf(target);
    if (tab && onCloseButton(target)) send('macos_tabs_close', { id: tab.dataset.id });
  });

  list.addEventListener('pointerdown', (event) => {
    const tab = tabOf(event.target);
    if (!tab || event.button !== 0 || onCloseButton(event.target) || drag) return;
    const tabs = [...list.querySelectorAll('.tab')].map((element) => /** @type {HTMLElement} */ (element));
    const from = tabs.indexOf(tab);
    drag = {
      tab,
      tabs,
      from,
      to: from,
      startX: event.clientX,
      moved: false,
      rects: tabs.map((element) => element.getBoundingClientRect()),
    };
    try {
      tab.setPointerCapture(event.pointerId);
    } catch (_) {
      // Without capture the document-level listeners still follow the pointer.
    }
  });

  doc.addEventListener('pointermove', (event) => {
    if (!drag) return;
    let dx = event.clientX - drag.startX;
    if (!drag.moved) {
      if (Math.abs(dx) < DRAG_THRESHOLD) return;
      drag.moved = true;
      list.classList.add('reordering');
      drag.tab.classList.add('dragging');
    }
    dx = clampDragOffset(drag.rects, drag.from, dx);
    drag.tab.style.transform = `translateX(${dx}px)`;
    drag.to = dropPosition(drag.rects, drag.from, dx);
    const width = drag.rects[drag.from].width;
    drag.tabs.forEach((tab, index) => {
      if (tab === drag.tab) return;
      const shift = roomShift(index, drag.from, drag.to, width);
      tab.style.transform = shift ? `translateX(${shift}px)` : '';
    });
  });

  const endDrag = () => {
    if (!drag) return;
    const { tab, tabs, from, to, moved } = drag;
    drag = null;
    list.classList.remove('reordering');
    tab.classList.remove('dragging');
    for (const element of tabs) element.style.transform = '';
    const held = pendingSnapshot ?? lastSnapshot;
    pendingSnapshot = null;
    if (!moved || to === from) {
      render(held);
      return;
    }
    // Show the new order at once; the native side confirms it with a snapshot.
    // The held snapshot becomes the last one, so a failed move restores it (or
    // whatever newer snapshot has arrived by then).
    lastSnapshot = held;
    const order = tabs.filter((element) => element !== tab);
    order.splice(to, 0, tab);
    for (const element of order) list.insertBefore(element, newTabButton);
    Promise.resolve()
      .then(() => invoke('macos_tabs_move', { id: tab.dataset.id, index: to }))
      .catch(() => render(lastSnapshot));
  };
  doc.addEventListener('pointerup', endDrag);
  doc.addEventListener('pointercancel', endDrag);

  return { render };
}

/**
 * Starts the strip page: the host's look and tooltip, the controller, the tab
 * shortcuts, the window drag region and the snapshots.
 * @param {Window} win
 */
export function startTabStrip(win) {
  const doc = win.document;
  const host = hostPageInterface();
  /** @type {CommandCall} */
  const invoke = (command, args) =>
    host ? host.invoke(command, args) : Promise.reject(new Error('The desktop app is not available'));

  if (isWindowsAppHost(win)) {
    doc.getElementById('tab-strip')?.classList.add('windows');
    doc.querySelector('.tab-new')?.setAttribute('title', 'New Tab (Ctrl+T)');
  }
  const strip = renderTabStrip(doc, invoke);
  installTabShortcuts(win, (command, args) => {
    Promise.resolve()
      .then(() => invoke(command, args))
      .catch(ignore);
  });
  installDragRegion(doc, invoke);

  Promise.resolve()
    .then(() => {
      if (!host) throw new Error('The desktop app is not available');
      return host.listen('macos-tabs', (event) => strip.render(event?.payload));
    })
    .then(() => invoke('macos_tabs_state', {}))
    .then((snapshot) => strip.render(snapshot))
    .catch((error) => console.warn('Cadra could not load tabs', error));
}
