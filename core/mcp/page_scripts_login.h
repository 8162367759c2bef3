/*
 * Builds the two JavaScript functions that find and fill sign-in fields by joining text fragments,
 * so no script text is repeated. Each starts with `helpers`, goes on with the form functions and
 * ends with its own body. The finder leaves out a field whose form sends to another origin. The
 * filler makes that check again just before typing, because the page can change its forms between
 * the two calls. Apart from the `__tavelinFilled` set and its submit listener, which outlive a
 * call, the scripts keep no state, and they report refusals through return values rather than by
 * throwing on purpose.
 */
#pragma once
// The page functions of the sign-in tool: finding the username, password and
// one-time-code fields, reading an input's form, and typing one value. They
// run only in the sign-in world and read the document only through the
// getters and methods of the browser's built-in prototypes, so a page cannot
// steer them with properties of its own.

#include <string>
#include <string_view>

#include "core/mcp/page_scripts_click.h"

namespace tavelin::mcp::page_scripts {

// Called on an input: its form, or null.
inline constexpr std::string_view form_getter =
    "function () { return Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'form').get.call(this); }";

// Forms, their submit controls and where they send, shared by the finder and
// the filler.
inline constexpr std::string_view sign_in_form_functions = R"js(
  const input = HTMLInputElement.prototype;
  const formOf = (el) => get(input, 'form', el);
  const controlProto = (el) => el instanceof HTMLButtonElement ? HTMLButtonElement.prototype : input;
  const submitControls = (form) => {
    const root = call(Node.prototype, 'getRootNode', form);
    const scope = root instanceof Document ? Document.prototype
                : root instanceof DocumentFragment ? DocumentFragment.prototype : Element.prototype;
    const found = call(scope, 'querySelectorAll', root, 'button, input');
    const count = get(NodeList.prototype, 'length', found);
    const controls = [];
    for (let i = 0; i < count; i++) {
      const c = call(NodeList.prototype, 'item', found, i);
      const proto = controlProto(c);
      if (get(proto, 'form', c) !== form) continue;
      const type = get(proto, 'type', c);
      if (c instanceof HTMLButtonElement ? type === 'submit' : type === 'submit' || type === 'image')
        controls.push(c);
    }
    return controls;
  };
  const sameOrigin = (url) => {
    try {
      return new URL(url, location.href).origin === location.origin;
    } catch (e) {
      return false;
    }
  };
  const postsToOwnOrigin = (form) => {
    const action = get(HTMLFormElement.prototype, 'action', form);
    if (!sameOrigin(action === '' ? location.href : action)) return false;
    for (const c of submitControls(form))
      if (hasAttr(c, 'formaction') && !sameOrigin(get(controlProto(c), 'formAction', c))) return false;
    return true;
  };
)js";

// Evaluated with one kind, "username", "password" or "otp": the visible,
// acceptable field of that kind in the main document, or null. Looking at a
// field scrolls it into view.
inline constexpr std::string_view field_finder_body = R"js(
  const tokens = (el) => String(attr(el, 'autocomplete') ?? '').toLowerCase().split(/\s+/).filter((t) => t !== '');
  const named = (re, el) => re.test((attr(el, 'name') ?? '') + ' ' + (attr(el, 'id') ?? ''));
  const type = (el) => get(input, 'type', el);
  const textLike = (el) => ['text', 'email', 'tel', 'number'].includes(type(el));
  const acceptable = (el) => {
    const form = formOf(el);
    return !form || postsToOwnOrigin(form);
  };
  const style = (el, key) =>
    call(CSSStyleDeclaration.prototype, 'getPropertyValue', getComputedStyle(el), key);
  const visible = (el) => {
    call(Element.prototype, 'scrollIntoView', el, {block: 'center', inline: 'nearest'});
    const box = call(Element.prototype, 'getBoundingClientRect', el);
    const edge = (key) => get(DOMRectReadOnly.prototype, key, box);
    const width = edge('width'), height = edge('height');
    const top = edge('top'), left = edge('left');
    if (width < 8 || height < 8) return false;
    if (edge('bottom') <= 0 || edge('right') <= 0 || top >= innerHeight || left >= innerWidth) return false;
    for (let n = el; n; n = get(Node.prototype, 'parentElement', n)) {
      if (style(n, 'display') === 'none' || style(n, 'visibility') === 'hidden') return false;
      if (parseFloat(style(n, 'opacity')) === 0) return false;
    }
    const hit = call(Document.prototype, 'elementFromPoint', document, left + width / 2, top + height / 2);
    if (!hit) return false;
    if (hit === el || call(Node.prototype, 'contains', el, hit)) return true;
    const label = call(Element.prototype, 'closest', hit, 'label');
    return label !== null && get(HTMLLabelElement.prototype, 'control', label) === el;
  };
  const pick = (list) => {
    for (const el of list)
      if (acceptable(el) && visible(el)) return el;
    return null;
  };

  const inputs = call(Document.prototype, 'querySelectorAll', document, 'input');
  const count = get(NodeList.prototype, 'length', inputs);
  const candidates = [];
  for (let i = 0; i < count; i++) {
    const el = call(NodeList.prototype, 'item', inputs, i);
    if (get(input, 'disabled', el) || get(input, 'readOnly', el) || type(el) === 'hidden') continue;
    candidates.push(el);
  }

  const password = pick([
    ...candidates.filter((el) => tokens(el).includes('current-password')),
    ...candidates.filter((el) => type(el) === 'password' && !tokens(el).includes('new-password')),
  ]);
  if (kind === 'password') return password;

  const passwordForm = password ? formOf(password) : null;
  const scoped = candidates.filter((el) => el !== password && (!password || formOf(el) === passwordForm));
  const otpName = /otp|totp|one.?time|2fa|mfa|two.?factor|verification.?code|auth.?code/i;
  const otp = pick([
    ...scoped.filter((el) => tokens(el).includes('one-time-code')),
    ...scoped.filter((el) => textLike(el) && named(otpName, el)),
  ]);
  if (kind === 'otp') return otp;

  const pool = scoped.filter((el) => el !== otp && textLike(el) && !tokens(el).includes('one-time-code'));
  const before = (el) =>
    (call(Node.prototype, 'compareDocumentPosition', el, password) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0;
  return pick(pool.filter((el) => tokens(el).includes('username'))) ??
         pick(pool.filter((el) => type(el) === 'email' || tokens(el).includes('email'))) ??
         pick(pool.filter((el) => named(/user|login|email|account|identifier/i, el))) ??
         (password ? pick(pool.filter(before).reverse()) : null);
})js";

// Called on an input with the value and the origin the tool checked: types
// the value unless the page has moved to another origin, its form would send
// it in the address, or the form sends to another origin. Answers {ok: true},
// or {ok: false} with the reason 'get' or 'origin' when there is one.
inline constexpr std::string_view filler_body = R"js(
  if (location.origin !== origin) return {ok: false};
  if (!(this instanceof HTMLInputElement) || !get(Node.prototype, 'isConnected', this)) return {ok: false};

  // One set and one listener per world: a GET submission of a form that
  // holds a filled input, or any typed password, never leaves the page.
  if (!Object.prototype.hasOwnProperty.call(globalThis, '__tavelinFilled')) {
    Object.defineProperty(globalThis, '__tavelinFilled',
                          {value: new WeakSet(), writable: false, enumerable: false, configurable: false});
    const set = Object.getOwnPropertyDescriptor(globalThis, '__tavelinFilled').value;
    addEventListener('submit', (event) => {
      const form = get(Event.prototype, 'target', event);
      if (!(form instanceof HTMLFormElement)) return;
      const by = event instanceof SubmitEvent ? get(SubmitEvent.prototype, 'submitter', event) : null;
      let method = get(HTMLFormElement.prototype, 'method', form);
      if (by && hasAttr(by, 'formmethod')) method = get(controlProto(by), 'formMethod', by);
      if (String(method).toLowerCase() !== 'get') return;
      const elements = get(HTMLFormElement.prototype, 'elements', form);
      const count = get(HTMLCollection.prototype, 'length', elements);
      for (let i = 0; i < count; i++) {
        const el = call(HTMLCollection.prototype, 'item', elements, i);
        if (set.has(el) ||
            (el instanceof HTMLInputElement && get(input, 'type', el) === 'password' && get(input, 'value', el) !== '')) {
          call(Event.prototype, 'preventDefault', event);
          return;
        }
      }
    }, true);
  }
  const filled = Object.getOwnPropertyDescriptor(globalThis, '__tavelinFilled').value;

  const form = formOf(this);
  if (form) {
    const getSubmitters = () => submitControls(form).filter((c) =>
      hasAttr(c, 'formmethod') && String(get(controlProto(c), 'formMethod', c)).toLowerCase() === 'get');
    const usesGet = () =>
      String(get(HTMLFormElement.prototype, 'method', form)).toLowerCase() === 'get' || getSubmitters().length > 0;
    if (usesGet()) {
      call(Element.prototype, 'setAttribute', form, 'method', 'post');
      for (const c of getSubmitters()) call(Element.prototype, 'setAttribute', c, 'formmethod', 'post');
      if (usesGet()) return {ok: false, reason: 'get'};
    }
    if (!postsToOwnOrigin(form)) return {ok: false, reason: 'origin'};
  }

  filled.add(this);
  call(HTMLElement.prototype, 'focus', this);
  Reflect.apply(Object.getOwnPropertyDescriptor(input, 'value').set, this, [value]);
  call(EventTarget.prototype, 'dispatchEvent', this, new Event('input', {bubbles: true}));
  call(EventTarget.prototype, 'dispatchEvent', this, new Event('change', {bubbles: true}));
  return {ok: true};
})js";

// The whole scripts.
inline std::string field_finder()
{
    // An arrow function is enough because this body never uses `this`. Whatever the kind, the
    // password field is searched first, since the other kinds are limited to inputs sharing its
    // form; a username request can therefore scroll the password field too. A kind other than
    // "password" or "otp" ends in the username search, whose last resort is the nearest acceptable
    // text field before the password. Visibility includes a hit test at the centre: a box at left
    // 100, top 200, sized 200 by 30, is probed at (200, 215), and an unrelated element there rules
    // the field out.
    return function_text("(kind) => {", {helpers, sign_in_form_functions, field_finder_body});
}
// Every refusal comes before the value is set, so a refused call leaves the input's text alone. A
// form without a method attribute counts as GET; it is switched to POST, as are submit controls
// with formmethod "get", and the methods are then read back to see that the change took hold. The
// input joins the filled set before its value is written, because the page's handlers for the
// input and change events may submit the form at once, and the submit listener must already know
// it. Both events are dispatched by hand, since setting a value from script fires none.
inline std::string filler()
{
    // It has to be a plain function, not an arrow, because the body takes the input from `this`.
    // The parameter names and their order are part of the contract: the body reads `value` and
    // `origin` as free names. The opening brace here is closed by the last line of the body
    // fragment, so neither can change alone. The form functions must stay ahead of the body, which
    // uses their constants as it runs. The submit listener of the first call keeps that call's
    // helpers alive through its closure, and later calls only add inputs to the existing set.
    return function_text("function (value, origin) {", {helpers, sign_in_form_functions, filler_body});
}

}  // namespace tavelin::mcp::page_scripts
