#pragma once
// The page functions of the click checks and the sign-in form check. Each
// reads the document only through the getters and methods of the browser's
// built-in prototypes, so that properties a page defines on its own objects
// cannot change an answer; they run in isolated worlds, whose prototypes the
// page's scripts cannot reach.

#include <initializer_list>
#include <string>
#include <string_view>

namespace tavelin::mcp::page_scripts {

// Helpers shared by the scripts: `get` reads a property through the built-in
// prototype's getter, `call` runs a built-in method, `up` leaves a shadow
// tree through its host.
inline constexpr std::string_view helpers = R"js(
  const get = (proto, key, el) => Reflect.apply(Object.getOwnPropertyDescriptor(proto, key).get, el, []);
  const call = (proto, key, el, ...args) => Reflect.apply(proto[key], el, args);
  const attr = (el, name) => call(Element.prototype, 'getAttribute', el, name);
  const hasAttr = (el, name) => call(Element.prototype, 'hasAttribute', el, name);
  const up = (n) => {
    const parent = get(Node.prototype, 'parentNode', n);
    return parent instanceof ShadowRoot ? get(ShadowRoot.prototype, 'host', parent) : parent;
  };
)js";

// Functions of the submitter check, shared with the destination script.
inline constexpr std::string_view submitter_functions = R"js(
  const inForm = (el) => {
    for (let n = up(el); n; n = up(n))
      if (n instanceof HTMLFormElement) return true;
    return false;
  };
  const namedForm = (el) => {
    const id = attr(el, 'form');
    if (!id) return null;
    const root = call(Node.prototype, 'getRootNode', el);
    let form = null;
    if (root instanceof Document) form = call(Document.prototype, 'getElementById', root, id);
    else if (root instanceof DocumentFragment) form = call(DocumentFragment.prototype, 'getElementById', root, id);
    return form instanceof HTMLFormElement ? form : null;
  };
  const submitter = (el) => {
    if (el instanceof HTMLButtonElement)
      return get(HTMLButtonElement.prototype, 'type', el) === 'submit' &&
             get(HTMLButtonElement.prototype, 'form', el) !== null;
    if (el instanceof HTMLInputElement) {
      const type = get(HTMLInputElement.prototype, 'type', el);
      return (type === 'submit' || type === 'image') && get(HTMLInputElement.prototype, 'form', el) !== null;
    }
    if (el instanceof HTMLLabelElement) {
      const control = get(HTMLLabelElement.prototype, 'control', el);
      return !!control && !(control instanceof HTMLLabelElement) && submitter(control);
    }
    const type = attr(el, 'type');
    return type !== null && String(type).toLowerCase() === 'submit' && (inForm(el) || namedForm(el) !== null);
  };
  const submits = (node) => {
    for (let n = node; n; n = up(n))
      if (n instanceof Element && submitter(n)) return true;
    return false;
  };
  const action = (form) => get(HTMLFormElement.prototype, 'action', form);
  const sends = (el) => {
    if (el instanceof HTMLLabelElement) el = get(HTMLLabelElement.prototype, 'control', el);
    if (!el) return null;
    const control = el instanceof HTMLButtonElement ? HTMLButtonElement.prototype
                  : el instanceof HTMLInputElement ? HTMLInputElement.prototype : null;
    if (control) {
      if (hasAttr(el, 'formaction')) return get(control, 'formAction', el);
      const form = get(control, 'form', el);
      return form ? action(form) : null;
    }
    const named = namedForm(el);
    if (named) return action(named);
    for (let n = up(el); n; n = up(n))
      if (n instanceof HTMLFormElement) return action(n);
    return null;
  };
)js";

// Called on the node that will receive a click: the URL the click opens or
// submits to, or null when it leads nowhere. An SVG link navigates like an
// HTML one, so it counts too; its address is resolved against the node's base
// URL, and one that cannot be resolved throws, which refuses the click in a
// routine limited to sites.
inline constexpr std::string_view destination_body = R"js(
  const svgHref = (el) => {
    const link = get(SVGAElement.prototype, 'href', el);
    return get(SVGAnimatedString.prototype, 'animVal', link);
  };
  for (let n = this; n; n = up(n)) {
    if (!(n instanceof Element)) continue;
    if (n instanceof HTMLAnchorElement && hasAttr(n, 'href')) return get(HTMLAnchorElement.prototype, 'href', n);
    if (n instanceof HTMLAreaElement && hasAttr(n, 'href')) return get(HTMLAreaElement.prototype, 'href', n);
    if (n instanceof SVGAElement && svgHref(n) !== '')
      return get(URL.prototype, 'href', new URL(svgHref(n), get(Node.prototype, 'baseURI', n)));
    if (submitter(n)) return sends(n);
  }
  return null;
})js";

// Called on an element: whether clicking it submits a form.
inline constexpr std::string_view submitter_body = R"js(
  return submits(this);
})js";

// Called on the node on top with the target as argument: whether a click on
// the node on top reaches the target.
inline constexpr std::string_view reach_body = R"js(
  const goal = target instanceof Element ? target : up(target);
  for (let n = this; n; n = up(n))
    if (n === goal) return true;
  return false;
})js";

// Called on a password field: null when its form does not submit with GET,
// else the form and its ancestors up to the root.
inline constexpr std::string_view get_form_path_body = R"js(
  const form = get(HTMLInputElement.prototype, 'form', this);
  if (!form) return null;
  let usesGet = String(get(HTMLFormElement.prototype, 'method', form)).toLowerCase() === 'get';
  if (!usesGet) {
    const root = call(Node.prototype, 'getRootNode', form);
    const scope = root instanceof Document ? Document.prototype
                : root instanceof DocumentFragment ? DocumentFragment.prototype : Element.prototype;
    const controls = call(scope, 'querySelectorAll', root, 'button, input');
    const count = get(NodeList.prototype, 'length', controls);
    for (let i = 0; i < count && !usesGet; i++) {
      const c = call(NodeList.prototype, 'item', controls, i);
      const proto = c instanceof HTMLButtonElement ? HTMLButtonElement.prototype : HTMLInputElement.prototype;
      if (get(proto, 'form', c) !== form) continue;
      const type = get(proto, 'type', c);
      const submit = c instanceof HTMLButtonElement ? type === 'submit' : type === 'submit' || type === 'image';
      if (submit && hasAttr(c, 'formmethod') && String(get(proto, 'formMethod', c)).toLowerCase() === 'get')
        usesGet = true;
    }
  }
  if (!usesGet) return null;
  const path = [];
  for (let n = form; n; n = get(Node.prototype, 'parentNode', n)) path.push(n);
  return path;
})js";

// The whole function texts: a head, the shared functions and a body.
inline std::string function_text(std::string_view head, std::initializer_list<std::string_view> parts)
{
    std::string text(head);
    for (std::string_view part : parts)
        text += part;
    return text;
}
inline std::string destination()
{
    return function_text("function() {", {helpers, submitter_functions, destination_body});
}
inline std::string submitter()
{
    return function_text("function() {", {helpers, submitter_functions, submitter_body});
}
inline std::string reach()
{
    return function_text("function(target) {", {helpers, reach_body});
}
inline std::string get_form_path()
{
    return function_text("function() {", {helpers, get_form_path_body});
}

}  // namespace tavelin::mcp::page_scripts
