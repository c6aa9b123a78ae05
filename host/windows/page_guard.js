// Quenwick's page guard for the Windows advertisement (WebView2 runs it with
// AddScriptToExecuteOnDocumentCreated, before the page's own scripts, in every
// document and frame it reaches): what the page may not do that WebView2 has
// no switch for. print() and execCommand('print') do nothing; the file system
// pickers answer as if the player had cancelled; file and colour inputs open
// no chooser, whether clicked, reached through a label (in the document or
// not), a key, click(), showPicker() or a synthetic event, also inside shadow
// roots, open or closed; no input becomes a file or colour input once made.
// Frames the page makes from script, which WebView2 may not run the script in,
// get the same guard from their parent as soon as they can be reached, also
// in the task that makes them: scripts inserted with a frame run once it is
// guarded, and a document.write is taken a script at a time.
// Nor does the page open a window of its own (picture-in-picture), ask for a
// credential (WebAuthn and the rest of navigator.credentials, payments, the
// device choosers, the eye dropper, presentations), write the clipboard
// (execCommand('copy'|'cut'), navigator.clipboard, copy and cut events) or
// drag anything out but the text the player selected (no link, image, file,
// address or DownloadURL). Markup parsed by script makes no declarative
// shadow root, and no root made by script is clonable: closed roots the guard
// never saw made could not be looked into. What no script can see (a closed
// root the parser made) is left to the launcher's other layers.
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
  const indexOf = String.prototype.indexOf;
  const slice = String.prototype.slice;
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

  // Every document the guard is in (with what puts its window's listeners
  // back after a document.open() erased them), and every shadow root it has
  // seen made.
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
    // By document: a frame navigated to a new document keeps its window
    // proxy, behind which the new document has built-ins of its own.
    const realm = w.document;
    if (call(mapHas, installed, realm)) return;
    call(mapSet, installed, realm, () => {});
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
    const openRootOf = getter(w.Element.prototype, 'shadowRoot');
    const listLength = getter(w.NodeList.prototype, 'length');
    const matches = w.Element.prototype.matches;
    const elementFindAll = w.Element.prototype.querySelectorAll;
    const fragmentFindAll = w.DocumentFragment.prototype.querySelectorAll;
    const replaceChild = w.Node.prototype.replaceChild;
    const createComment = w.Document.prototype.createComment;
    const ownerOf = getter(w.Node.prototype, 'ownerDocument');
    const connectedOf = getter(w.Node.prototype, 'isConnected');
    const draggableOf = getter(w.HTMLElement.prototype, 'draggable');
    const stopAll = w.Event.prototype.stopImmediatePropagation;
    const selectionOf = w.getSelection;
    const collapsedOf = getter(w.Selection.prototype, 'isCollapsed');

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
    const isNode = (node) => {
      try {
        call(parentOf, node);
        return true;
      } catch (e) {
        return false;  // the window, or another target
      }
    };
    const refusedOrItsLabel = (node) => {
      if (refusedInput(node)) return true;
      if (!isLabel(node)) return false;
      const control = call(controlOf, node);
      return !!control && refusedInput(control);
    };
    // The shadow root of a host, closed ones the guard saw made included.
    const rootOf = (node) => {
      const known = call(mapGet, roots, node);
      if (known) return known;
      try {
        return call(openRootOf, node);
      } catch (e) {
        return null;  // not an element
      }
    };
    // Anywhere in `root`, through the roots inside it: such an input or a
    // label of one. What is slotted into a label there, or clicked deep
    // below it, is refused with the whole host.
    const holds = (root, depth) => {
      if (depth > 100) return true;
      const all = call(fragmentFindAll, root, '*');
      const count = call(listLength, all);
      for (let i = 0; i < count; i++) {
        if (refusedOrItsLabel(all[i])) return true;
        const inner = rootOf(all[i]);
        if (inner && holds(inner, depth + 1)) return true;
      }
      return false;
    };
    // `node` or what it sits in is such an input, or a label of one (its
    // control counts even when neither is in the document), or a host whose
    // root holds one.
    const blocked = (node) => {
      try {
        for (let depth = 0; node && depth < 10000; depth++) {
          if (refusedOrItsLabel(node)) return true;
          const root = rootOf(node);
          if (root && holds(root, 0)) return true;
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

    // What opens a window of its own, the system's credential or device
    // pickers, or writes the clipboard: refused as the player would refuse it.
    const refuse = (object, name) => {
      if (!object || !describe(object, name)) return;
      lock(object, name, function () {
        try {
          return call(rejectWith, PromiseType,
                      construct(DOMExceptionType, ['Refused.', 'NotAllowedError']));
        } catch (e) {
          return undefined;
        }
      });
    };
    const prototypeOf = (name) => {
      const type = w[name];
      return type && type.prototype;
    };
    refuse(prototypeOf('HTMLVideoElement'), 'requestPictureInPicture');
    refuse(prototypeOf('DocumentPictureInPicture'), 'requestWindow');
    each(['create', 'get', 'store'], (name) => refuse(prototypeOf('CredentialsContainer'), name));
    refuse(w.IdentityCredential, 'disconnect');
    refuse(prototypeOf('PaymentRequest'), 'show');
    refuse(prototypeOf('EyeDropper'), 'open');
    refuse(prototypeOf('USB'), 'requestDevice');
    refuse(prototypeOf('HID'), 'requestDevice');
    refuse(prototypeOf('Bluetooth'), 'requestDevice');
    refuse(prototypeOf('Serial'), 'requestPort');
    refuse(prototypeOf('PresentationRequest'), 'start');
    refuse(prototypeOf('Clipboard'), 'write');
    refuse(prototypeOf('Clipboard'), 'writeText');
    // A window that opened all the same is closed at once.
    const exitPictureInPicture = w.Document.prototype.exitPictureInPicture;
    const pictureWindowOf = w.DocumentPictureInPictureEvent &&
                            getter(w.DocumentPictureInPictureEvent.prototype, 'window');
    const closeWindow = w.close;
    const documentPicture = w.documentPictureInPicture;
    const leavePicture = () => {
      try {
        call(exitPictureInPicture, w.document);
      } catch (e) {
        // Not in picture-in-picture.
      }
    };
    const closePicture = (event) => {
      try {
        call(closeWindow, call(pictureWindowOf, event));
      } catch (e) {
        // No window to close.
      }
    };

    // Drags out of the page: only of the text the player selected, never a
    // link, an image, a draggable element, what a shadow root holds, or a
    // drag with nothing selected (its source is where the guard cannot see).
    const refusedDragType = (type) => {
      const t = lower(type);
      return t === 'downloadurl' || t === 'text/uri-list' || t === 'url' ||
             t === 'text/x-moz-url' || t === 'files';
    };
    const setData = w.DataTransfer.prototype.setData;
    lock(w.DataTransfer.prototype, 'setData', function (type, data) {
      const t = '' + type;
      if (refusedDragType(t)) return undefined;
      return call(setData, this, t, '' + data);
    });
    const addItem = w.DataTransferItemList.prototype.add;
    lock(w.DataTransferItemList.prototype, 'add', function (data, type) {
      if (typeof data !== 'string') return null;  // a file
      const t = '' + type;
      if (refusedDragType(t)) return null;
      return call(addItem, this, data, t);
    });
    const draggable = (node) => {
      try {
        return call(draggableOf, node) === true;
      } catch (e) {
        return false;  // not an HTML element
      }
    };
    const refuseDrag = (event) => {
      try {
        const path = call(pathOf, event);
        let refused = false;
        for (let i = 0; !refused && i < path.length; i++) {
          refused = draggable(path[i]) || !!rootOf(path[i]);
        }
        if (!refused) {
          const selection = call(selectionOf, w);
          refused = !selection || call(collapsedOf, selection);
        }
        if (!refused) return;
      } catch (e) {
        // Refused below.
      }
      try {
        call(cancel, event);
        call(stopAll, event);
      } catch (e) {
        // Nothing more to do.
      }
    };
    // The page's copy and cut listeners never run: what they would put on the
    // clipboard is what the player would paste next.
    const refuseCopy = (event) => {
      try {
        call(cancel, event);
        call(stopAll, event);
      } catch (e) {
        // Nothing more to do.
      }
    };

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
      // The window and other targets that are no node have no default action.
      if (isNode(this) && blocked(this)) return false;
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
      if (name === 'print' || name === 'copy' || name === 'cut') return false;
      // The name as looked at, not the page's object (which could say another).
      arguments[0] = name;
      try {
        return apply(execCommand, this, arguments);
      } finally {
        guardFrames();  // insertHTML can make frames
      }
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
    // followed inside. Never clonable: a clone's root is one the guard never
    // saw made. The options are read once, into an object of the guard's own.
    const attachShadow = w.Element.prototype.attachShadow;
    lock(w.Element.prototype, 'attachShadow', function (options) {
      const own = {__proto__: null};
      if (options !== null && options !== undefined) {
        each(['mode', 'delegatesFocus', 'slotAssignment', 'serializable', 'referenceTarget',
              'customElementRegistry'], (name) => {
          own[name] = options[name];
        });
      }
      own.clonable = false;
      const root = call(attachShadow, this, own);
      call(mapSet, roots, this, root);
      return root;
    });

    // The player's own clicks and keys (and synthetic clicks that reach the
    // window): the first listener of all, in the capture phase.
    const refuseClick = (event) => {
      try {
        const path = call(pathOf, event);
        const target = path.length > 0 ? path[0] : null;
        let refused = target && blockedInside(target, event);
        // Every node the event passes, slots and labels of open roots too.
        for (let i = 0; !refused && i < path.length; i++) {
          refused = isNode(path[i]) && blocked(path[i]);
        }
        if (refused) call(cancel, event);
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
      call(listen, w, 'dragstart', refuseDrag, true);
      call(listen, w, 'copy', refuseCopy, true);
      call(listen, w, 'cut', refuseCopy, true);
      call(listen, w, 'enterpictureinpicture', leavePicture, true);
      if (documentPicture) call(listen, documentPicture, 'enter', closePicture, true);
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
    call(mapSet, installed, realm, listenAll);
    // The parser runs the mutation observers' callbacks before each script
    // it meets: a frame it made is guarded before the next script of the
    // page's markup (or of a javascript: address's) can reach it.
    try {
      const watcher = construct(w.MutationObserver, [() => guardFrames()]);
      call(w.MutationObserver.prototype.observe, watcher, w.document,
           {__proto__: null, childList: true, subtree: true});
    } catch (e) {
      // No observer: the frames are guarded as the calls that make them end.
    }
    // Put the listeners of the document's window back after it was opened.
    const listenAgain = (document) => {
      try {
        const again = call(mapGet, installed, document);
        if (again) again();
      } catch (e) {
        // No window: nothing listens there.
      }
    };
    const open = w.Document.prototype.open;
    lock(w.Document.prototype, 'open', function () {
      try {
        return apply(open, this, arguments);
      } finally {
        listenAgain(this);
        guardFrames();
      }
    });
    // Written markup goes to the parser a script at a time, with the frames
    // made so far guarded in between: a written script that reaches for a
    // frame written before it finds that frame guarded. Written one piece
    // after another, the parser reads the same text.
    const write = w.Document.prototype.write;
    each(['write', 'writeln'], (name) => {
      const f = w.Document.prototype[name];
      lock(w.Document.prototype, name, function () {
        let markup = '';
        for (let i = 0; i < arguments.length; i++) markup += '' + arguments[i];
        let from = 0;
        try {
          for (let at = call(indexOf, markup, '<', 1); at >= 0;
               at = call(indexOf, markup, '<', at + 1)) {
            if (lower(call(slice, markup, at, at + 7)) !== '<script') continue;
            call(write, this, call(slice, markup, from, at));
            listenAgain(this);
            guardFrames();
            from = at;
          }
          return call(f, this, call(slice, markup, from));
        } finally {
          listenAgain(this);
          guardFrames();
        }
      });
    });
    // Markup parsed by script makes no declarative shadow roots: set as
    // innerHTML sets it, parsed as DOMParser parses it. Sanitizing it is the
    // page's own business.
    each([w.Element.prototype, w.ShadowRoot.prototype], (proto) => {
      const inner = describe(proto, 'innerHTML');
      each(['setHTMLUnsafe', 'setHTML'], (name) => {
        if (!describe(proto, name)) return;
        lock(proto, name, function (html) {
          try {
            call(inner.set, this, html);
          } finally {
            guardFrames();
          }
        });
      });
    });
    const parseFromString = w.DOMParser.prototype.parseFromString;
    const DOMParserType = w.DOMParser;
    each(['parseHTMLUnsafe', 'parseHTML'], (name) => {
      if (!describe(w.Document, name)) return;
      lock(w.Document, name, function (html) {
        return call(parseFromString, construct(DOMParserType, []), '' + html, 'text/html');
      });
    });
    // Scripts inserted with a frame run once the frame is guarded: held
    // back (a comment in their place) while the nodes go in, then put back,
    // which runs them, in their order. Scripts already in a document ran.
    const holdScripts = (args) => {
      const held = [];
      const take = (node, script, at) => {
        try {
          if (call(connectedOf, script)) return;
          const mark = call(createComment, call(ownerOf, script), '');
          const parent = call(parentOf, script);
          if (node === script) {
            args[at] = mark;
          } else if (parent) {
            call(replaceChild, parent, mark, script);
          } else {
            return;
          }
          held[held.length] = {__proto__: null, script, mark};
        } catch (e) {
          // Not a node: nothing to hold.
        }
      };
      for (let i = 0; i < args.length; i++) {
        const node = args[i];
        if (node === null || (typeof node !== 'object' && typeof node !== 'function')) continue;
        let isScript = false;
        try {
          isScript = call(matches, node, 'script');
        } catch (e) {
          isScript = false;  // not an element
        }
        if (isScript) {
          take(node, node, i);
          continue;
        }
        let inside = null;
        try {
          inside = call(elementFindAll, node, 'script');
        } catch (e) {
          try {
            inside = call(fragmentFindAll, node, 'script');
          } catch (e2) {
            inside = null;  // no children
          }
        }
        const count = inside ? call(listLength, inside) : 0;
        for (let j = 0; j < count; j++) take(node, inside[j], i);
      }
      return held;
    };
    const putBack = (held) => {
      for (let i = 0; i < held.length; i++) {
        try {
          const parent = call(parentOf, held[i].mark);
          if (parent) call(replaceChild, parent, held[i].script, held[i].mark);
        } catch (e) {
          // A script that cannot go back stays out: it does not run.
        }
      }
    };
    const after = (proto, name) => {
      const d = proto && describe(proto, name);
      if (!d) return;
      if (typeof d.value === 'function') {
        const f = d.value;
        lock(proto, name, function () {
          let held = [];
          try {
            held = holdScripts(arguments);
            return apply(f, this, arguments);
          } finally {
            guardFrames();
            putBack(held);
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
                                    'insertAdjacentHTML', 'innerHTML', 'outerHTML',
                                    'moveBefore']);
    afterEach(w.CharacterData.prototype, ['before', 'after', 'replaceWith']);
    afterEach(w.Document.prototype, ['append', 'prepend', 'replaceChildren', 'close', 'body']);
    afterEach(w.DocumentFragment.prototype, ['append', 'prepend', 'replaceChildren']);
    afterEach(w.ShadowRoot.prototype, ['innerHTML']);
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
