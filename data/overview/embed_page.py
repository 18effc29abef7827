#!/usr/bin/env python3
"""Turns the overview page template into a C++ source the library is built with.

  embed_page.py --template overview.html --assets DIR --output page.cpp

Every {{asset:FILE}} of the template becomes the data URI of DIR/FILE (the images rendered
at build time), so the page needs no file at run time. The other {{name}} placeholders stay
for the library to fill per request. The source defines
lumora::remote::overviewPageTemplate(), returning the text.

Stops the build when an asset is missing or not an image we know, or when a placeholder is
malformed, naming the template line.
"""

import argparse
import base64
import os
import re
import sys
import tempfile

PLACEHOLDER = re.compile(r"\{\{(.*?)\}\}")
RUNTIME_NAME = re.compile(r"[A-Za-z][A-Za-z0-9]*")
MEDIA_TYPES = {".png": "image/png", ".svg": "image/svg+xml"}
# Long lines (the data URIs) are split into literals of this size; adjacent literals join.
CHUNK = 2000


class TemplateError(Exception):
    pass


def data_uri(assets, name, where):
    media_type = MEDIA_TYPES.get(os.path.splitext(name)[1])
    if media_type is None or os.path.basename(name) != name:
        raise TemplateError(f"{where}: not an asset name: {name!r}")
    try:
        with open(os.path.join(assets, name), "rb") as f:
            content = f.read()
    except OSError as error:
        raise TemplateError(f"{where}: asset {name}: {error.strerror}")
    return f"data:{media_type};base64," + base64.b64encode(content).decode("ascii")


def fill_assets(template, assets, path):
    lines = []
    for number, line in enumerate(template.split("\n"), 1):
        where = f"{path}:{number}"

        def replace(match):
            inner = match.group(1)
            if inner.startswith("asset:"):
                return data_uri(assets, inner[len("asset:"):], where)
            if not RUNTIME_NAME.fullmatch(inner):
                raise TemplateError(f"{where}: malformed placeholder {{{{{inner}}}}}")
            return match.group(0)

        lines.append(PLACEHOLDER.sub(replace, line))
    return "\n".join(lines)


def cpp_literal(text):
    out = []
    for char in text:
        if char == "\\":
            out.append("\\\\")
        elif char == '"':
            out.append('\\"')
        elif char == "\n":
            out.append("\\n")
        elif char == "\t":
            out.append("\\t")
        elif ord(char) < 0x20:
            out.append("\\%03o" % ord(char))
        else:
            out.append(char)
    return '"' + "".join(out) + '"'


def render_source(page):
    pieces = []
    for line in page.splitlines(keepends=True):
        for start in range(0, len(line), CHUNK):
            pieces.append("    " + cpp_literal(line[start:start + CHUNK]))
    body = "\n".join(pieces) if pieces else '    ""'
    return (
        "// Generated from data/overview by data/overview/embed_page.py; edit the template, not this file.\n"
        "#include <string_view>\n\n"
        "namespace lumora::remote {\n\n"
        "namespace {\n"
        "constexpr char kPage[] =\n"
        f"{body};\n"
        "}  // namespace\n\n"
        "std::string_view overviewPageTemplate() { return {kPage, sizeof kPage - 1}; }\n\n"
        "}  // namespace lumora::remote\n"
    )


def write_if_changed(path, content):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == content:
                return
    except FileNotFoundError:
        pass
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    handle, temporary = tempfile.mkstemp(dir=os.path.dirname(os.path.abspath(path)))
    with os.fdopen(handle, "w", encoding="utf-8") as f:
        f.write(content)
    os.replace(temporary, path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--template", required=True)
    parser.add_argument("--assets", required=True)
    parser.add_argument("--output", required=True)
    arguments = parser.parse_args()
    try:
        with open(arguments.template, encoding="utf-8") as f:
            template = f.read()
        page = fill_assets(template, arguments.assets, arguments.template)
    except (TemplateError, OSError, UnicodeDecodeError) as error:
        print(f"embed_page: {error}", file=sys.stderr)
        return 1
    write_if_changed(arguments.output, render_source(page))
    return 0


if __name__ == "__main__":
    sys.exit(main())
