// Runs inline TypeScript: at the start of every document, in the isolated
// world "tavelin-ts". Each parser-inserted TypeScript script is sent to the
// core through the world's binding; the JavaScript that comes back is
// inserted right after it, so the page's policy judges it as it would the
// original. Scripts run in document order however their transforms finish;
// a module's copy waits, as a module does, until the document is parsed and
// the classic ones ran.
(function () {
  'use strict';
  const global = globalThis;
  const transform = global.__tavelinTsTransform;
  if (typeof transform !== 'function') return;

  const MAX_SOURCE = 1000000;
  // A tab refuses more transforms at once than this; later scripts wait
  // here for an answer instead.
  const MAX_IN_FLIGHT = 16;
  const TS_TYPES = ['text/typescript', 'application/typescript', 'application/x-typescript'];

  // Captured before page code runs, so that markup (an input named
  // parentNode, an image named createElement) cannot shadow them.
  const find = (proto, name) => {
    for (let p = proto; p; p = Object.getPrototypeOf(p)) {
      const d = Object.getOwnPropertyDescriptor(p, name);
      if (d) return d;
    }
    return undefined;
  };
  const getter = (proto, name) => find(proto, name).get;
  const method = (proto, name) => find(proto, name).value;
  const call = Function.prototype.call.bind(Function.prototype.call);

  const nodeParent = getter(Node.prototype, 'parentNode');
  const nodeNext = getter(Node.prototype, 'nextSibling');
  const nodeConnected = getter(Node.prototype, 'isConnected');
  const insertBefore = method(Node.prototype, 'insertBefore');
  const removeChild = method(Node.prototype, 'removeChild');
  const scriptText = find(HTMLScriptElement.prototype, 'textContent');
  const scriptAsync = find(HTMLScriptElement.prototype, 'async');
  const documentElement = getter(Document.prototype, 'documentElement');
  const readyState = getter(Document.prototype, 'readyState');
  const documentUrl = getter(Document.prototype, 'URL');
  const documentQuery = method(Document.prototype, 'querySelectorAll');
  const createElement = method(Document.prototype, 'createElement');
  const getAttribute = method(Element.prototype, 'getAttribute');
  const hasAttribute = method(Element.prototype, 'hasAttribute');
  const setAttribute = method(Element.prototype, 'setAttribute');
  const elementQuery = method(Element.prototype, 'querySelectorAll');
  const attributes = getter(Element.prototype, 'attributes');
  const mapLength = getter(NamedNodeMap.prototype, 'length');
  const mapItem = method(NamedNodeMap.prototype, 'item');
  const attrName = getter(Attr.prototype, 'name');
  const attrValue = getter(Attr.prototype, 'value');
  const addListener = method(EventTarget.prototype, 'addEventListener');
  const removeListener = method(EventTarget.prototype, 'removeEventListener');
  const dispatch = method(EventTarget.prototype, 'dispatchEvent');
  const nonceDescriptor = find(HTMLElement.prototype, 'nonce');
  const Script = HTMLScriptElement;
  const Meta = HTMLMetaElement;
  const ElementClass = Element;
  const Observer = MutationObserver;
  const EventClass = Event;
  const MouseEventClass = MouseEvent;
  const WeakSetClass = WeakSet;
  const MapClass = Map;
  const PromiseClass = Promise;
  const stringify = JSON.stringify;
  const random = Math.random;
  const consoleError = console.error;
  const doc = document;

  const pending = new MapClass();
  let nextId = 0;
  let inFlight = 0;
  let cspMode;
  let inlineCount = 0;
  const queue = [];
  let draining = false;
  const parserFilled = new WeakSetClass();
  const seen = new WeakSetClass();

  const report = (text) => call(consoleError, console, 'TypeScript: ' + text);
  const attribute = (element, name) => String(call(getAttribute, element, name) || '').trim().toLowerCase();
  const textOf = (script) => call(scriptText.get, script);
  const nonceOf = (element) => {
    const value = nonceDescriptor && nonceDescriptor.get ? call(nonceDescriptor.get, element) : call(getAttribute, element, 'nonce');
    return value || '';
  };
  const setNonce = (element, value) => {
    if (nonceDescriptor && nonceDescriptor.set) call(nonceDescriptor.set, element, value);
    else call(setAttribute, element, 'nonce', value);
  };
  const nonceable = (element) => {
    const map = call(attributes, element);
    const count = call(mapLength, map);
    for (let i = 0; i < count; i++) {
      const attr = call(mapItem, map, i);
      const text = (call(attrName, attr) + ' ' + call(attrValue, attr)).toLowerCase();
      if (text.includes('<script') || text.includes('<style')) return false;
    }
    return true;
  };
  const complete = (element) => {
    if (call(readyState, doc) !== 'loading') return true;
    for (let n = element; n; n = call(nodeParent, n)) if (call(nodeNext, n)) return true;
    return false;
  };

  Object.defineProperty(global, '__tavelinTsResolve', {
    value: (id, js, error) => {
      const settle = pending.get(id);
      if (!settle) return;
      pending.delete(id);
      inFlight--;
      settle(typeof js === 'string' ? { js } : { error: String(error) });
      pump();
    },
    writable: false, enumerable: false, configurable: false,
  });

  const discover = (element) => {
    if (seen.has(element)) return;
    seen.add(element);
    if (call(hasAttribute, element, 'src')) return;
    const type = attribute(element, 'type');
    if (TS_TYPES.includes(type)) {
      queue.push({ element, kind: 'classic', outcome: undefined, started: false });
      return;
    }
    const lang = attribute(element, 'lang');
    if ((lang === 'ts' || lang === 'typescript') &&
        (type === '' || type === 'module' || type.includes('javascript') || type.includes('ecmascript'))) {
      if (complete(element)) return;
      queue.push({ element, kind: type === 'module' ? 'module' : 'classic', outcome: undefined, started: false });
      call(setAttribute, element, 'type', 'text/typescript');
    }
  };

  const scan = (node) => {
    if (!(node instanceof ElementClass)) return;
    if (node instanceof Meta && attribute(node, 'http-equiv') === 'content-security-policy') cspMode = undefined;
    if (node instanceof Script) { discover(node); return; }
    const inner = call(elementQuery, node, 'script');
    for (let i = 0; i < inner.length; i++) discover(inner[i]);
  };

  const record = (records) => {
    for (const r of records) if (r.target instanceof Script && r.addedNodes.length > 0) parserFilled.add(r.target);
    for (const r of records) for (const node of r.addedNodes) scan(node);
  };

  const probe = () => {
    if (cspMode !== undefined) return cspMode;
    const name = 'tavelin-ts-' + random().toString(36).slice(2);
    let heard = false;
    const listener = () => { heard = true; };
    call(addListener, doc, name, listener);
    const script = call(createElement, doc, 'script');
    call(scriptText.set, script, 'EventTarget.prototype.dispatchEvent.call(document, new Event(' + stringify(name) + '));');
    const root = call(documentElement, doc);
    call(insertBefore, root, script, null);
    call(removeChild, root, script);
    call(removeListener, doc, name, listener);
    if (!heard) {
      cspMode = 'nonce';
    } else {
      const div = call(createElement, doc, 'div');
      call(setAttribute, div, 'onclick', "this.setAttribute('data-tavelin-ts', '')");
      call(dispatch, div, new MouseEventClass('click'));
      cspMode = call(hasAttribute, div, 'data-tavelin-ts') ? 'open' : 'strict-dynamic';
    }
    return cspMode;
  };

  const start = (entry) => {
    const url = String(call(documentUrl, doc)).split('#')[0] + '#inline-ts-' + (++inlineCount);
    const source = textOf(entry.element);
    if (source.length > MAX_SOURCE) return { error: url + ': inline TypeScript is over ' + MAX_SOURCE + ' characters' };
    const id = ++nextId;
    const outcome = new PromiseClass((resolve) => pending.set(id, resolve));
    inFlight++;
    try {
      transform(stringify({ id, url, kind: entry.kind, source }));
    } catch (e) {
      pending.delete(id);
      inFlight--;
      return { error: String(e) };
    }
    return outcome;
  };

  const run = (entry, outcome) => {
    const element = entry.element;
    if (outcome.error !== undefined) {
      report(outcome.error);
      call(dispatch, element, new EventClass('error'));
      return;
    }
    const parent = call(nodeParent, element);
    if (!parent || !call(nodeConnected, element)) return;
    const copy = call(createElement, doc, 'script');
    if (entry.kind === 'module') {
      call(setAttribute, copy, 'type', 'module');
      // An inserted module runs when its imports arrive unless it is
      // ordered: module copies keep their document order among themselves.
      call(scriptAsync.set, copy, false);
    }
    const nonce = nonceOf(element);
    if (nonce && nonceable(element)) setNonce(copy, nonce);
    call(scriptText.set, copy, outcome.js);
    call(insertBefore, parent, copy, call(nodeNext, element));
  };

  // Classic scripts run in document order as their outcomes come; modules,
  // as deferred scripts do, once the document is parsed and no classic one
  // is left, in document order among themselves.
  const next = () => {
    const classic = queue.findIndex((entry) => entry.kind === 'classic');
    if (classic >= 0) return queue[classic].started ? queue.splice(classic, 1)[0] : undefined;
    if (queue.length > 0 && queue[0].started && call(readyState, doc) !== 'loading') return queue.shift();
    return undefined;
  };

  const drain = async () => {
    if (draining) return;
    draining = true;
    try {
      for (let entry = next(); entry; entry = next()) {
        try {
          const outcome = await entry.outcome;
          if (outcome) run(entry, outcome);
        } catch (e) {
          report(String(e));
        }
      }
    } finally {
      draining = false;
    }
  };

  const pump = () => {
    for (const entry of queue) {
      if (entry.started || !complete(entry.element)) continue;
      if (inFlight >= MAX_IN_FLIGHT) break;
      entry.started = true;
      if (!parserFilled.has(entry.element)) continue;
      const mode = probe();
      if (mode === 'strict-dynamic') {
        report("not run: under the page's 'strict-dynamic' policy its nonce cannot be checked");
      } else if (mode !== 'open' && (!nonceOf(entry.element) || !nonceable(entry.element))) {
        report("not run: the page's Content-Security-Policy needs a nonce on the script");
      } else {
        try {
          entry.outcome = start(entry);
        } catch (e) {
          entry.outcome = { error: String(e) };
        }
      }
    }
    drain();
  };

  const existing = call(documentQuery, doc, 'script');
  for (let i = 0; i < existing.length; i++) discover(existing[i]);
  const observer = new Observer((records) => { record(records); pump(); });
  observer.observe(doc, { childList: true, subtree: true });
  call(addListener, doc, 'readystatechange', () => { record(observer.takeRecords()); pump(); });
  pump();
})();
