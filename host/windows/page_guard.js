(() => {
  const installed = new WeakSet();
  const lock = (object, name, value) => {
    try {
      Object.defineProperty(object, name, {value, writable: false, configurable: false});
    } catch (e) {}
  };
  const install = (w) => {
    try {
      if (installed.has(w)) return;
      installed.add(w);
      lock(w, 'print', function print() {});
      for (const name of ['showOpenFilePicker', 'showSaveFilePicker', 'showDirectoryPicker']) {
        lock(w, name, function () {
          return Promise.reject(new w.DOMException('The user aborted a request.', 'AbortError'));
        });
      }
      const typeOf = Object.getOwnPropertyDescriptor(w.HTMLInputElement.prototype, 'type').get;
      const refused = (element) => {
        try {
          const type = String(typeOf.call(element)).toLowerCase();
          return type === 'file' || type === 'color';
        } catch (e) {
          return false;
        }
      };
      const click = w.HTMLElement.prototype.click;
      lock(w.HTMLElement.prototype, 'click', function () {
        if (!refused(this)) return click.apply(this, arguments);
      });
      const showPicker = w.HTMLInputElement.prototype.showPicker;
      if (showPicker) {
        lock(w.HTMLInputElement.prototype, 'showPicker', function () {
          if (refused(this)) throw new w.DOMException('Refused.', 'NotAllowedError');
          return showPicker.apply(this, arguments);
        });
      }
      const dispatch = w.EventTarget.prototype.dispatchEvent;
      lock(w.EventTarget.prototype, 'dispatchEvent', function (event) {
        if (refused(this) && event && event.type === 'click') return false;
        return dispatch.apply(this, arguments);
      });
      w.addEventListener('click', (event) => {
        const path = event.composedPath();
        if (refused(path.length > 0 ? path[0] : event.target)) event.preventDefault();
      }, true);
      const guardFrames = (parent) => {
        for (let i = 0; i < parent.length; i++) {
          try {
            const frame = parent[i];
            if (frame.document) {
              install(frame);
              guardFrames(frame);
            }
          } catch (e) {}
        }
      };
      const after = (proto, name) => {
        const d = proto && Object.getOwnPropertyDescriptor(proto, name);
        if (!d) return;
        if (typeof d.value === 'function') {
          const f = d.value;
          lock(proto, name, function () {
            try {
              return f.apply(this, arguments);
            } finally {
              guardFrames(w);
            }
          });
        } else if (d.set) {
          const set = d.set;
          try {
            Object.defineProperty(proto, name, {get: d.get, set: function (v) {
              try {
                set.call(this, v);
              } finally {
                guardFrames(w);
              }
            }, configurable: false});
          } catch (e) {}
        }
      };
      for (const name of ['appendChild', 'insertBefore', 'replaceChild']) after(w.Node.prototype, name);
      for (const name of ['append', 'prepend', 'before', 'after', 'replaceWith', 'replaceChildren',
                          'insertAdjacentElement', 'insertAdjacentHTML', 'setHTMLUnsafe',
                          'innerHTML', 'outerHTML']) {
        after(w.Element.prototype, name);
      }
      for (const name of ['before', 'after', 'replaceWith']) after(w.CharacterData.prototype, name);
      for (const name of ['append', 'prepend', 'replaceChildren', 'write', 'writeln']) {
        after(w.Document.prototype, name);
      }
      for (const name of ['append', 'prepend', 'replaceChildren']) {
        after(w.DocumentFragment.prototype, name);
      }
      for (const name of ['innerHTML', 'setHTMLUnsafe']) after(w.ShadowRoot.prototype, name);
      for (const name of ['insertNode', 'surroundContents']) after(w.Range.prototype, name);
    } catch (e) {}
  };
  install(window);
})();
