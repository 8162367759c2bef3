#pragma once
// The scripts the tab model evaluates in pages. Kept in a file of their own:
// moc skips a class whose file holds a raw string with a quote followed by a
// comment opener.

namespace tavelin::tabs::scripts {

inline constexpr char pageText[] = "document.body ? document.body.innerText : ''";

// True when the page, or the document of a frame it may read, has a password
// input that takes at least one box on screen.
inline constexpr char passwordProbe[] =
    "(() => {\n"
    "  const shows = d => [...d.querySelectorAll('input[type=password]')].some(e => e.getClientRects().length > 0);\n"
    "  if (shows(document)) return true;\n"
    "  for (const frame of document.querySelectorAll('iframe')) {\n"
    "    try { if (frame.contentDocument && shows(frame.contentDocument)) return true; } catch (e) {}\n"
    "  }\n"
    "  return false;\n"
    "})()";

// JSON text {"theme": ..., "top": ...}: the first applying theme-color meta
// and the background at the top centre of the page (else the body's), each
// normalised through a canvas to "#rrggbb" or "rgba(...)", or "".
inline constexpr char themeColor[] = R"js((() => {
  const context = Object.assign(document.createElement('canvas'), {width: 1, height: 1}).getContext('2d');
  const normalise = value => {
    const text = String(value ?? '').trim();
    if (!text || text.length > 64) return '';
    if (/^(currentcolor|inherit|initial|unset|revert|transparent)/i.test(text)) return '';
    if (!CSS.supports('color', text)) return '';
    context.fillStyle = '#000000';
    context.fillStyle = text;
    return String(context.fillStyle);
  };
  let theme = '';
  for (const meta of document.querySelectorAll('meta')) {
    if ((meta.getAttribute('name') || '').toLowerCase() !== 'theme-color') continue;
    const media = meta.getAttribute('media');
    if (media !== null && !matchMedia(media).matches) continue;
    theme = normalise(meta.getAttribute('content'));
    break;
  }
  let top = '';
  let found = false;
  for (let element = document.elementFromPoint(innerWidth / 2, 1); element && !found; element = element.parentElement) {
    const colour = normalise(getComputedStyle(element).backgroundColor);
    if (colour && !colour.endsWith(', 0)')) {
      top = colour;
      found = true;
    }
  }
  if (!found && document.body) top = normalise(getComputedStyle(document.body).backgroundColor);
  return JSON.stringify({theme, top});
})())js";

inline constexpr char screenshotParams[] = R"({"format":"jpeg","quality":70})";

}  // namespace tavelin::tabs::scripts
