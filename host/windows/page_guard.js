// Quenwick's page guard for the Windows advertisement (WebView2 runs it with
// AddScriptToExecuteOnDocumentCreated, before the page's own scripts, in every
// document and frame it reaches): what the page may not do that WebView2 has
// no switch for. print() and execCommand('print') do nothing; the file system
// pickers answer as if the player had cancelled; file and colour inputs open
// no chooser, whether clicked, reached through a label (in the document or
// not), a key, click(), showPicker() or a synthetic event, also inside shadow
// roots, open or closed; no input becomes a file or colour input once made.
// Frames the page makes from script, which WebView2 may not run the script in,
// get the same guard from their parent as soon as they can be reached.
//
// The page's scripts share this world and run after it, so everything used
// when the guard acts is taken now, and called through what was taken; any
// doubt refuses. The tests in tests/chromium run these bytes in Chromium.
(() => {
  'use strict';
  const apply = Reflect.apply;
  const construct = Reflect.construct;
  const defineProperty = Object.defineProperty;
  const describe = Object.getOwnPropertyDescriptor;
  const rejectWith = Promise.reject;
  const PromiseType = Promise;
  const toLower = String.prototype.toLowerCase;
  const WeakMapType = WeakMap;
  const mapGet = WeakMap.prototype.get;
  const mapSet = WeakMap.prototype.set;
  const mapHas = WeakMap.prototype.has;
  // Rest parameters and Reflect.apply: no iterator the page could replace.
  const call = (f, self, ...args) => apply(f, self, args);
  const getter = (proto, name) => {
    const d = describe(proto, name);
    return d && d.get;
  };
  const lower = (text) => call(toLower, text);
  // Install runs again for every frame, long after the page's scripts began:
  // no for-of, spread or destructuring there either.
  const each = (list, f) => {
    for (let i = 0; i < list.length; i++) f(list[i]);
  };
  const redefine = (object, name, descriptor) => {
    try {
      defineProperty(object, name, descriptor);
    } catch (e) {
      // Already guarded by an earlier copy of the guard.
    }
  };

  // Every window the guard is in (with what puts its listeners back after a
  // document.open() erased them), and every shadow root it has seen made.
  const installed = new WeakMapType();
  const roots = new WeakMapType();

  const lock = (object, name, value) => {
    try {
      defineProperty(object, name, {__proto__: null, value, writable: false, configurable: false});
    } catch (e) {
      // Already locked by an earlier copy of the guard, or not there to lock.
    }
  };

  const install = (w) => {
    if (call(mapHas, installed, w)) return;
    call(mapSet, installed, w, () => {});
    const typeOf = getter(w.HTMLInputElement.prototype, 'type');
    const typeSet = describe(w.HTMLInputElement.prototype, 'type').set;
    const controlOf = getter(w.HTMLLabelElement.prototype, 'control');
    const parentOf = getter(w.Node.prototype, 'parentNode');
    const hostOf = getter(w.ShadowRoot.prototype, 'host');
    const pathOf = w.Event.prototype.composedPath;
    const cancel = w.Event.prototype.preventDefault;
    const xOf = getter(w.MouseEvent.prototype, 'clientX');
    const yOf = getter(w.MouseEvent.prototype, 'clientY');
    const pointAt = w.ShadowRoot.prototype.elementFromPoint;
    const activeOf = getter(w.ShadowRoot.prototype, 'activeElement');
    const listen = w.EventTarget.prototype.addEventListener;
    const attrName = getter(w.Attr.prototype, 'name');
    const DOMExceptionType = w.DOMException;
    const lengthOf = getter(w, 'length') || getter(w.Window.prototype, 'length');
    const viewOf = getter(w.Document.prototype, 'defaultView');

    // A file or colour input. Its type getter checks the brand: a throw
    // there means "not an input", the one throw that does not refuse.
    const refusedInput = (node) => {
      let type;
      try {
        type = call(typeOf, node);
      } catch (e) {
        return false;
      }
      return type === 'file' || type === 'color';
    };
    const isLabel = (node) => {
      try {
        call(controlOf, node);
        return true;
      } catch (e) {
        return false;
      }
    };
    // `node` or what it sits in is such an input, or a label of one (its
    // control counts even when neither is in the document).
    const blocked = (node) => {
      try {
        for (let depth = 0; node && depth < 10000; depth++) {
          if (refusedInput(node)) return true;
          if (isLabel(node)) {
            const control = call(controlOf, node);
            if (control && refusedInput(control)) return true;
          }
          let next = call(parentOf, node);
          if (!next) {
            try {
              next = call(hostOf, node);
            } catch (e) {
              next = null;  // not a shadow root: the top of its tree
            }
          }
          node = next;
        }
        return !!node;
      } catch (e) {
        return true;
      }
    };
    // Below a shadow host, what the event reached inside it: the element at
    // the pointer and the focused one (keys), through nested roots.
    const blockedInside = (host, event) => {
      for (let depth = 0; depth < 100; depth++) {
        const root = call(mapGet, roots, host);
        if (!root) return false;
        let atPointer = null;
        try {
          atPointer = call(pointAt, root, call(xOf, event), call(yOf, event));
        } catch (e) {
          atPointer = null;  // not a mouse event: the focused element says it
        }
        const focused = call(activeOf, root);
        if ((atPointer && blocked(atPointer)) || (focused && blocked(focused))) return true;
        host = atPointer && atPointer !== host ? atPointer : focused;
        if (!host) return false;
      }
      return true;
    };

    lock(w, 'print', function print() {});
    each(['showOpenFilePicker', 'showSaveFilePicker', 'showDirectoryPicker'], (name) => {
      lock(w, name, function () {
        try {
          return call(rejectWith, PromiseType,
                      construct(DOMExceptionType, ['The user aborted a request.', 'AbortError']));
        } catch (e) {
          return undefined;
        }
      });
    });

    const click = w.HTMLElement.prototype.click;
    lock(w.HTMLElement.prototype, 'click', function () {
      if (!blocked(this)) return apply(click, this, arguments);
    });
    const showPicker = w.HTMLInputElement.prototype.showPicker;
    if (showPicker) {
      lock(w.HTMLInputElement.prototype, 'showPicker', function () {
        if (blocked(this)) {
          let refusal = null;
          try {
            refusal = construct(DOMExceptionType, ['Refused.', 'NotAllowedError']);
          } catch (e) {
            // Nothing to throw with: the picker stays shut all the same.
          }
          if (refusal) throw refusal;
          return undefined;
        }
        return apply(showPicker, this, arguments);
      });
    }
    // No synthetic event at all reaches a refused input or its label: a
    // click, DOMActivate or key event would act as the player's would.
    const dispatch = w.EventTarget.prototype.dispatchEvent;
    lock(w.EventTarget.prototype, 'dispatchEvent', function () {
      if (blocked(this)) return false;
      return apply(dispatch, this, arguments);
    });
    const execCommand = w.Document.prototype.execCommand;
    lock(w.Document.prototype, 'execCommand', function (command) {
      let name;
      try {
        name = lower('' + command);
      } catch (e) {
        return false;
      }
      if (name === 'print') return false;
      // The name as looked at, not the page's object (which could say another).
      arguments[0] = name;
      return apply(execCommand, this, arguments);
    });

    // Once made, no input turns into a file or colour input: the page could
    // otherwise change an input's type after the refusal below looked at it.
    // Each value is turned into text once, and that text is what is set: an
    // object that answers differently the second time gains nothing.
    const text = (value) => (value === null ? null : '' + value);
    const refusedType = (type) => {
      if (type === null) return false;
      const t = lower(type);
      return t === 'file' || t === 'color';
    };
    const isType = (name) => lower(name) === 'type';
    redefine(w.HTMLInputElement.prototype, 'type', {
      __proto__: null,
      get: typeOf,
      set: function (value) {
        const type = text(value);
        if (!refusedType(type)) call(typeSet, this, type);
      },
      configurable: false,
    });
    const setAttribute = w.Element.prototype.setAttribute;
    lock(w.Element.prototype, 'setAttribute', function (name, value) {
      const n = '' + name;
      const v = '' + value;
      if (isType(n) && refusedType(v)) return undefined;
      return call(setAttribute, this, n, v);
    });
    const setAttributeNS = w.Element.prototype.setAttributeNS;
    lock(w.Element.prototype, 'setAttributeNS', function (space, name, value) {
      const n = '' + name;
      const v = '' + value;
      if (isType(n) && refusedType(v)) return undefined;
      return call(setAttributeNS, this, space, n, v);
    });
    const isAttr = (node) => {
      try {
        call(attrName, node);
        return true;
      } catch (e) {
        return false;
      }
    };
    const attrValue = describe(w.Attr.prototype, 'value');
    each(['value', 'nodeValue', 'textContent'], (name) => {
      const proto = name === 'value' ? w.Attr.prototype : w.Node.prototype;
      const d = describe(proto, name);
      redefine(proto, name, {
        __proto__: null,
        get: d.get,
        set: function (value) {
          const v = text(value);
          if (isAttr(this) && isType(call(attrName, this)) && refusedType(v)) return;
          call(d.set, this, v);
        },
        configurable: false,
      });
    });
    // An attribute node set whole: refused when it would make such a type.
    const setWhole = (proto, name) => {
      const f = proto[name];
      lock(proto, name, function (attr) {
        try {
          if (isType(call(attrName, attr)) && refusedType(call(attrValue.get, attr))) return null;
        } catch (e) {
          return null;
        }
        return apply(f, this, arguments);
      });
    };
    setWhole(w.Element.prototype, 'setAttributeNode');
    setWhole(w.Element.prototype, 'setAttributeNodeNS');
    setWhole(w.NamedNodeMap.prototype, 'setNamedItem');
    setWhole(w.NamedNodeMap.prototype, 'setNamedItemNS');

    // Shadow roots, closed ones too, kept so that a click on their host can be
    // followed inside.
    const attachShadow = w.Element.prototype.attachShadow;
    lock(w.Element.prototype, 'attachShadow', function () {
      const root = apply(attachShadow, this, arguments);
      call(mapSet, roots, this, root);
      return root;
    });

    // The player's own clicks and keys (and synthetic clicks that reach the
    // window): the first listener of all, in the capture phase.
    const refuseClick = (event) => {
      try {
        const path = call(pathOf, event);
        const target = path.length > 0 ? path[0] : null;
        if (target && (blocked(target) || blockedInside(target, event))) call(cancel, event);
      } catch (e) {
        try {
          call(cancel, event);
        } catch (ignored) {
          // Nothing more to do.
        }
      }
    };
    // document.open() erases every listener of the window: put back after it.
    const listenAll = () => {
      call(listen, w, 'click', refuseClick, true);
      call(listen, w, 'DOMActivate', refuseClick, true);
      call(listen, w, 'load', guardFrames, true);
    };

    // Frames of this window's documents: guarded as soon as they can be
    // reached, through their element's window or a frame's first load.
    const guardFrames = () => {
      try {
        const count = lengthOf ? call(lengthOf, w) : w.length;
        for (let i = 0; i < count; i++) {
          try {
            const frame = w[i];
            if (frame && frame.document) guard(frame);
          } catch (e) {
            // Another origin: that frame has its own copy of the guard.
          }
        }
      } catch (e) {
        // No frames to reach.
      }
    };
    listenAll();
    call(mapSet, installed, w, listenAll);
    // Put the listeners of the document's window back after it was opened.
    const listenAgain = (document) => {
      try {
        const again = call(mapGet, installed, call(viewOf, document));
        if (again) again();
      } catch (e) {
        // No window: nothing listens there.
      }
    };
    each(['open', 'write', 'writeln'], (name) => {
      const f = w.Document.prototype[name];
      lock(w.Document.prototype, name, function () {
        try {
          return apply(f, this, arguments);
        } finally {
          listenAgain(this);
          guardFrames();
        }
      });
    });
    const after = (proto, name) => {
      const d = proto && describe(proto, name);
      if (!d) return;
      if (typeof d.value === 'function') {
        const f = d.value;
        lock(proto, name, function () {
          try {
            return apply(f, this, arguments);
          } finally {
            guardFrames();
          }
        });
      } else if (d.get || d.set) {
        try {
          defineProperty(proto, name, {
            __proto__: null,
            get: d.get && function () {
              try {
                return call(d.get, this);
              } finally {
                guardFrames();
              }
            },
            set: d.set && function (v) {
              try {
                call(d.set, this, v);
              } finally {
                guardFrames();
              }
            },
            configurable: false,
          });
        } catch (e) {
          // Already guarded by an earlier copy.
        }
      }
    };
    const afterEach = (proto, names) => each(names, (name) => after(proto, name));
    afterEach(w.Node.prototype, ['appendChild', 'insertBefore', 'replaceChild']);
    afterEach(w.Element.prototype, ['append', 'prepend', 'before', 'after', 'replaceWith',
                                    'replaceChildren', 'insertAdjacentElement',
                                    'insertAdjacentHTML', 'setHTMLUnsafe', 'innerHTML',
                                    'outerHTML', 'moveBefore']);
    afterEach(w.CharacterData.prototype, ['before', 'after', 'replaceWith']);
    afterEach(w.Document.prototype, ['append', 'prepend', 'replaceChildren', 'close']);
    afterEach(w.DocumentFragment.prototype, ['append', 'prepend', 'replaceChildren']);
    afterEach(w.ShadowRoot.prototype, ['innerHTML', 'setHTMLUnsafe']);
    afterEach(w.Range.prototype, ['insertNode', 'surroundContents']);
    // The page reaches a frame's window through its element (the only way to
    // a frame inside a shadow root, which window[i] leaves out): that frame
    // is guarded before the page gets it.
    each([w.HTMLIFrameElement.prototype, w.HTMLFrameElement.prototype,
          w.HTMLObjectElement.prototype], (proto) => {
      const windowOf = getter(proto, 'contentWindow');
      const guardOwn = (element) => {
        try {
          const frame = call(windowOf, element);
          if (frame && frame.document) guard(frame);
        } catch (e) {
          // Another origin: that frame has its own copy of the guard.
        }
      };
      each(['contentWindow', 'contentDocument', 'getSVGDocument'], (name) => {
        const d = describe(proto, name);
        if (!d) return;
        if (d.get) {
          redefine(proto, name, {
            __proto__: null,
            get: function () {
              guardOwn(this);
              return call(d.get, this);
            },
            configurable: false,
          });
        } else {
          lock(proto, name, function () {
            guardOwn(this);
            return apply(d.value, this, arguments);
          });
        }
      });
    });
  };

  // A window whose guard cannot be put in place is refused outright: its
  // print and pickers at least are locked before anything else is tried.
  const guard = (w) => {
    try {
      install(w);
    } catch (e) {
      lock(w, 'print', function print() {});
      each(['showOpenFilePicker', 'showSaveFilePicker', 'showDirectoryPicker'], (name) => {
        lock(w, name, function () {});
      });
    }
  };
  guard(window);
})();
