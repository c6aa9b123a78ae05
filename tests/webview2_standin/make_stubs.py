#!/usr/bin/env python3
"""Writes the stand-in's base classes from the SDK's WebView2.h.

For each interface named on the command line, a class Stub<Interface> that
derives from it and answers every method of it and of its bases (IUnknown
aside) with standin::NotImplemented("<Interface>::<Method>"), which logs the
call and returns E_NOTIMPL. The stand-in derives from these and overrides what
it does implement, so the compiler checks every signature against the SDK.

Usage: make_stubs.py WebView2.h out.h Interface...
"""
import re
import sys

DECL = re.compile(r"^    (\w+) : public (\w+)\s*$")
METHOD = re.compile(r"virtual\s+(?:/\*.*?\*/\s*)?HRESULT\s+STDMETHODCALLTYPE\s+(\w+)\((.*?)\)\s*=\s*0;", re.S)
COMMENT = re.compile(r"/\*.*?\*/", re.S)


def read_interfaces(header):
    """name -> (base, [(method, [(type, name)])]) for the C++ declarations."""
    interfaces = {}
    lines = header.split("\n")
    i = 0
    while i < len(lines):
        match = DECL.match(lines[i])
        if not match or not lines[i - 1].lstrip().startswith("MIDL_INTERFACE("):
            i += 1
            continue
        name, base = match.groups()
        end = i
        while lines[end] != "    };":
            end += 1
        body = "\n".join(lines[i:end])
        methods = []
        for method, params in METHOD.findall(body):
            params = " ".join(COMMENT.sub(" ", params).split())
            parsed = []
            if params and params != "void":
                for param in params.split(","):
                    param = param.strip()
                    pm = re.match(r"^(.*?)(\w+)$", param)
                    if not pm or not pm.group(1).strip():
                        sys.exit(f"make_stubs: cannot read parameter '{param}' of {name}::{method}")
                    parsed.append((pm.group(1).strip(), pm.group(2)))
            methods.append((method, parsed))
        interfaces[name] = (base, methods)
        i = end
    return interfaces


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    with open(sys.argv[1], encoding="utf-8", errors="replace") as f:
        interfaces = read_interfaces(f.read())
    out = [
        "#pragma once",
        "// Made by tests/webview2_standin/make_stubs.py from the SDK's WebView2.h; not edited by hand.",
        "",
        '#include "tests/webview2_standin/standin_com.h"',
        "",
        "namespace standin {",
    ]
    for wanted in sys.argv[3:]:
        if wanted not in interfaces:
            sys.exit(f"make_stubs: WebView2.h has no interface {wanted}")
        chain = []
        name = wanted
        while name in interfaces:
            chain.append(name)
            name = interfaces[name][0]
        if name != "IUnknown":
            sys.exit(f"make_stubs: {wanted} derives from {name}, which is not in WebView2.h")
        out += ["", f"class Stub{wanted} : public {wanted} {{", " public:"]
        for iface in reversed(chain):
            for method, params in interfaces[iface][1]:
                args = ", ".join(f"{t} /*{n}*/" for t, n in params)
                out.append(f"  HRESULT STDMETHODCALLTYPE {method}({args}) override {{")
                out.append(f'    return NotImplemented("{iface}::{method}");')
                out.append("  }")
        out.append("};")
    out += ["", "}  // namespace standin", ""]
    text = "\n".join(out)
    try:
        with open(sys.argv[2], encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
