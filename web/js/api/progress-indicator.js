// The round progress indicator shared by downloads and staged uploads: a ring
// that turns while the amount is unknown, and a pie that fills clockwise from
// the top once it is known (the class "has-progress" on a container switches
// between the two in the style sheet).

/** The indicator's markup; the pie starts empty. */
export function progressIndicatorHtml() {
  return (
    '<span class="staged-progress-indicator">' +
    '<svg viewBox="0 0 36 36" shape-rendering="geometricPrecision" aria-hidden="true">' +
    '<circle class="staged-progress-pie" cx="18" cy="18" r="6.5" fill="none" stroke="currentColor"' +
    ' stroke-width="13" pathLength="100" stroke-dasharray="100 100" stroke-dashoffset="100"' +
    ' transform="rotate(-90 18 18)"/></svg>' +
    '<svg viewBox="0 0 36 36" shape-rendering="geometricPrecision" aria-hidden="true">' +
    '<circle class="staged-progress-ring" cx="18" cy="18" r="16" fill="none" stroke="currentColor"' +
    ' stroke-width="1.5" pathLength="100" stroke-linecap="round"/></svg>' +
    '</span>'
  );
}

/**
 * Shows a percentage in the pie inside `element`. At 100 the pie becomes a
 * full disc, which a stroke of this width cannot draw without a seam.
 * @param {Element} element
 * @param {number} percent 0 to 100
 */
export function setProgressPie(element, percent) {
  const pie = element.querySelector('.staged-progress-pie');
  if (!pie) return;
  if (percent >= 100) {
    pie.setAttribute('r', '13');
    pie.setAttribute('fill', 'currentColor');
    pie.setAttribute('stroke', 'none');
  } else {
    pie.setAttribute('r', '6.5');
    pie.setAttribute('fill', 'none');
    pie.setAttribute('stroke', 'currentColor');
  }
  pie.setAttribute('stroke-dashoffset', String(100 - percent));
}
