// The shared close icon: a vertical and a horizontal stroke through the
// centre, which the style sheet turns into a cross.

export const closeIconMarkup =
  '<svg class="file-modal-close-icon" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2.5" ' +
  'stroke-linecap="round" aria-hidden="true" focusable="false">' +
  '<line x1="12" y1="5" x2="12" y2="19"></line><line x1="5" y1="12" x2="19" y2="12"></line></svg>';
