#!/usr/bin/env python3
"""Turns the message catalogue sources (data/l10n) into C++.

Inputs, all UTF-8:
  keys.txt      every message key, one a line ("#" starts a comment line)
  <lang>.json   one file per language: key -> text, or key -> {category: text} for counted
                texts. de.json is the template: its "@key" entries declare the placeholders
                of a key ({"placeholders": {"name": {"type": "text" | "int"}}}, in argument
                order), "plural" names the count placeholder (default "count") and
                "verbatim": true keeps {braces} as literal text for a later consumer.

Everything a translator can get wrong stops the build with a message naming the file and
key: a missing or unknown key, an empty text, a placeholder that is not declared or left
out, a missing or foreign plural category, a stray brace.

Outputs: a header with the typed accessors of AppLocalizations and a source with the text
tables. Files are replaced only when their content changes, so an edit to one text does not
rebuild everything that includes the header.
"""

import argparse
import json
import os
import re
import sys
import tempfile

# Language order of lumora::l10n::Language, with the plural categories each one needs
# (CLDR cardinal rules for integers; "other" stays for fractions where a language has it).
LANGUAGES = [
    ("de", ["one", "other"]),
    ("en", ["one", "other"]),
    ("es", ["one", "other"]),
    ("fr", ["one", "other"]),
    ("it", ["one", "other"]),
    ("nl", ["one", "other"]),
    ("pl", ["one", "few", "many", "other"]),
]
TEMPLATE = "de"
ALL_CATEGORIES = ["one", "few", "many", "other"]
TYPES = {"text": "std::string_view", "int": "long long"}

TOKEN = re.compile(r"\{([A-Za-z_][A-Za-z0-9_]*)\}")
PLACEHOLDER_MARK = "\x1f"  # followed by the argument index as one digit


class CatalogueError(Exception):
    pass


def fail(where, message):
    raise CatalogueError(f"{where}: {message}")


def read_keys(path):
    keys = []
    seen = set()
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            if not re.fullmatch(r"[a-z][a-z0-9_]*", line):
                fail(f"{path}:{number}", f"not a message key: {line!r}")
            if line in seen:
                fail(f"{path}:{number}", f"key listed twice: {line}")
            seen.add(line)
            keys.append(line)
    if not keys:
        fail(path, "no keys")
    return keys


def read_language(path):
    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f, object_pairs_hook=reject_duplicates(path))
    except FileNotFoundError:
        fail(path, "missing language file")
    except json.JSONDecodeError as error:
        fail(path, f"invalid JSON: {error}")
    if not isinstance(data, dict):
        fail(path, "the file must hold one JSON object")
    return data


def reject_duplicates(path):
    def hook(pairs):
        result = {}
        for key, value in pairs:
            if key in result:
                fail(path, f"key defined twice: {key}")
            result[key] = value
        return result

    return hook


def camel_case(key):
    first, *rest = key.split("_")
    return first + "".join(part[:1].upper() + part[1:] for part in rest)


def tokens_of(where, text, verbatim):
    """The {name} tokens of a text, in order; stray braces are errors unless verbatim."""
    if any(ord(c) < 0x20 and c not in "\n\t" for c in text):
        fail(where, "control characters are not allowed")
    names = TOKEN.findall(text)
    if not verbatim and ("{" in TOKEN.sub("", text) or "}" in TOKEN.sub("", text)):
        fail(where, f"stray brace in {text!r} (placeholders look like {{name}})")
    return names


class Message:
    def __init__(self, key, meta, template_value, where):
        self.key = key
        self.accessor = camel_case(key)
        self.plural = isinstance(template_value, dict)
        self.verbatim = bool(meta.get("verbatim", False))
        self.description = meta.get("description", "")
        declared = meta.get("placeholders", {})
        if not isinstance(declared, dict):
            fail(where, "\"placeholders\" must be an object")
        self.placeholders = []
        for name, declaration in declared.items():
            kind = (declaration or {}).get("type", "text") if isinstance(declaration, dict) else None
            if kind not in TYPES:
                fail(where, f"placeholder {name}: type must be one of {sorted(TYPES)}")
            if not re.fullmatch(r"[a-z][A-Za-z0-9]*", name):
                fail(where, f"placeholder name {name!r} must be lowerCamelCase")
            self.placeholders.append((name, kind))
        if self.verbatim and self.placeholders:
            fail(where, "a verbatim text takes no arguments")
        self.count = None
        if self.plural:
            self.count = meta.get("plural", "count")
            if (self.count, "int") not in self.placeholders:
                fail(where, f"counted text needs the int placeholder {self.count!r}")
        elif "plural" in meta:
            fail(where, "\"plural\" given for a text that is not counted")
        self.template_tokens = None  # set for verbatim texts from the template

    def names(self):
        return [name for name, _ in self.placeholders]


def check_form(message, where, text):
    if not isinstance(text, str):
        fail(where, "text expected")
    if not text.strip():
        fail(where, "empty text")
    found = tokens_of(where, text, message.verbatim)
    if message.verbatim:
        if message.template_tokens is None:
            message.template_tokens = sorted(set(found))
        elif sorted(set(found)) != message.template_tokens:
            fail(where, f"must keep exactly the tokens {message.template_tokens}, has {sorted(set(found))}")
        return
    declared = set(message.names())
    unknown = sorted(set(found) - declared)
    if unknown:
        fail(where, f"unknown placeholder(s) {unknown}; declared: {message.names()}")
    return set(found)


def check_message(message, language, categories, value, path):
    where = f"{path}: {message.key}"
    if message.plural:
        if not isinstance(value, dict):
            fail(where, f"counted text expected (an object with {categories})")
        given = list(value.keys())
        missing = [c for c in categories if c not in given]
        extra = [c for c in given if c not in categories]
        if missing:
            fail(where, f"missing plural categories {missing} for {language}")
        if extra:
            fail(where, f"plural categories {extra} are not used in {language}")
        others = set(message.names()) - {message.count}
        for category in categories:
            found = check_form(message, f"{where}[{category}]", value[category])
            if not others <= found:
                fail(f"{where}[{category}]", f"must use {sorted(others - found)}")
            if category != "one" and message.count not in found:
                fail(f"{where}[{category}]", f"must show the count {{{message.count}}}")
        return {c: value[c] for c in categories}
    if not isinstance(value, str):
        fail(where, "plain text expected (the template does not count this text)")
    found = check_form(message, where, value)
    if not message.verbatim and found != set(message.names()):
        fail(where, f"placeholders {sorted(found)} differ from the declared {message.names()}")
    return {"other": value}


def load(data_dir):
    keys = read_keys(os.path.join(data_dir, "keys.txt"))
    files = {code: read_language(os.path.join(data_dir, code + ".json")) for code, _ in LANGUAGES}
    template = files[TEMPLATE]
    template_path = os.path.join(data_dir, TEMPLATE + ".json")
    messages = []
    for key in keys:
        if key not in template:
            fail(template_path, f"missing key {key}")
        meta = template.get("@" + key, {})
        if not isinstance(meta, dict):
            fail(template_path, f"@{key} must be an object")
        messages.append(Message(key, meta, template[key], f"{template_path}: @{key}"))
    accessors = {}
    for message in messages:
        if message.accessor in accessors:
            fail(data_dir, f"{message.key} and {accessors[message.accessor]} give the same accessor name")
        accessors[message.accessor] = message.key
    known = set(keys)
    tables = {}
    for code, categories in LANGUAGES:
        data = files[code]
        path = os.path.join(data_dir, code + ".json")
        extra = sorted(k for k in data if not k.startswith("@") and k not in known)
        if extra:
            fail(path, f"keys not in keys.txt: {extra}")
        missing = [k for k in keys if k not in data]
        if missing:
            fail(path, f"missing keys: {missing}")
        stray_meta = sorted(k for k in data if k.startswith("@") and not k.startswith("@@") and k[1:] not in known)
        if stray_meta:
            fail(path, f"metadata for unknown keys: {stray_meta}")
        tables[code] = [check_message(m, code, categories if m.plural else ["other"], data[m.key], path)
                        for m in messages]
    return messages, tables


def encode(message, text):
    if message.verbatim:
        return text
    names = message.names()
    return TOKEN.sub(lambda m: PLACEHOLDER_MARK + str(names.index(m.group(1))), text)


def cxx_string(text):
    out = ['"']
    for ch in text:
        if ch == "\\":
            out.append("\\\\")
        elif ch == '"':
            out.append('\\"')
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\t":
            out.append("\\t")
        elif ord(ch) < 0x20:
            out.append("\\%03o" % ord(ch))  # octal: at most three digits, so a digit may follow
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def comment_text(text):
    return text.replace("*/", "* /").replace("\n", " ")


def render_header(messages, tables):
    lines = [
        "// Generated from data/l10n by scripts/gen_l10n.py; edit the data files, not this one.",
        "#pragma once",
        "",
        "#include <string>",
        "#include <string_view>",
        "",
        '#include "l10n/message_catalogue.h"',
        "",
        "namespace lumora::l10n {",
        "",
        "// Every text a screen shows, in one language. Accessors are named after the message keys",
        "// (local_tool_hint_git -> localToolHintGit); placeholders become typed parameters.",
        "class AppLocalizations : public MessageCatalogue {",
        " public:",
        "  // The catalogue of one language; it lives as long as the process.",
        "  static const AppLocalizations& of(Language language);",
        "",
    ]
    for index, message in enumerate(messages):
        german = tables["de"][index]
        english = tables["en"][index]
        shown = lambda forms: " | ".join(comment_text(forms[c]) for c in ALL_CATEGORIES if c in forms)
        lines.append(f"  // {message.key}: {shown(german)}")
        lines.append(f"  //   en: {shown(english)}")
        params = ", ".join(f"{TYPES[kind]} {name}" for name, kind in message.placeholders)
        args = ", ".join(f"integer({name})" if kind == "int" else name for name, kind in message.placeholders)
        if message.plural:
            body = f"return plural({index}, {message.count}, {{{args}}});"
        elif message.placeholders:
            body = f"return format({index}, {{{args}}});"
        else:
            body = f"return text({index});"
        lines.append(f"  std::string {message.accessor}({params}) const {{ {body} }}")
    lines += [
        "",
        " private:",
        "  explicit AppLocalizations(Language language) : MessageCatalogue(language) {}",
        "};",
        "",
        "}  // namespace lumora::l10n",
        "",
    ]
    return "\n".join(lines)


def render_source(messages, tables):
    lines = [
        "// Generated from data/l10n by scripts/gen_l10n.py; edit the data files, not this one.",
        '#include "l10n/app_localizations_generated.h"',
        "",
        "#include <array>",
        "",
        '#include "l10n/message_catalogue_data.h"',
        "",
        "namespace lumora::l10n {",
        "",
        "namespace detail {",
        "",
        f"static_assert(kLanguageCount == {len(LANGUAGES)}, \"the catalogue sources and Language disagree\");",
        "",
        "const char* const kCatalogueLanguageCodes[] = {"
        + ", ".join(cxx_string(code) for code, _ in LANGUAGES) + "};",
        f"const std::size_t kMessageCount = {len(messages)};",
        "",
        "namespace {",
        "",
    ]
    for index, message in enumerate(messages):
        if message.placeholders:
            names = ", ".join(cxx_string(name) for name in message.names())
            lines.append(f"const char* const kPlaceholders{index}[] = {{{names}}};")
    lines += ["", "}  // namespace", "", "const MessageInfo kMessageInfo[] = {"]
    for index, message in enumerate(messages):
        placeholders = f"kPlaceholders{index}" if message.placeholders else "nullptr"
        count = message.names().index(message.count) if message.plural else -1
        kind = "MessageKind::plural" if message.plural else (
            "MessageKind::placeholders" if message.placeholders else "MessageKind::plain")
        lines.append(
            f"    {{{cxx_string(message.key)}, {kind}, {placeholders}, {len(message.placeholders)}, {count}, "
            f"{'true' if message.verbatim else 'false'}}},")
    lines += ["};", ""]
    for code, _ in LANGUAGES:
        lines.append("namespace {")
        lines.append(f"const MessageForms kForms_{code}[] = {{")
        for index, message in enumerate(messages):
            forms = tables[code][index]
            cells = [cxx_string(encode(message, forms[c])) if c in forms else "nullptr" for c in ALL_CATEGORIES]
            lines.append(f"    {{{', '.join(cells)}}},")
        lines += ["};", "}  // namespace", ""]
    lines.append("const MessageForms* const kMessageForms[] = {"
                 + ", ".join(f"kForms_{code}" for code, _ in LANGUAGES) + "};")
    lines += [
        "",
        "}  // namespace detail",
        "",
        "const AppLocalizations& AppLocalizations::of(Language language) {",
        "  static const std::array<AppLocalizations, kLanguageCount> catalogues = {",
        "      " + ", ".join(f"AppLocalizations(Language::{code})" for code, _ in LANGUAGES) + "};",
        "  return catalogues.at(static_cast<std::size_t>(language));",
        "}",
        "",
        "}  // namespace lumora::l10n",
        "",
    ]
    return "\n".join(lines)


def write_if_changed(path, content):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == content:
                return
    except FileNotFoundError:
        pass
    directory = os.path.dirname(os.path.abspath(path))
    os.makedirs(directory, exist_ok=True)
    fd, temp = tempfile.mkstemp(dir=directory, prefix=".gen_l10n-")
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(content)
        os.replace(temp, path)
    except BaseException:
        os.unlink(temp)
        raise


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--data", required=True, help="folder with keys.txt and <lang>.json")
    parser.add_argument("--header", help="header to write")
    parser.add_argument("--source", help="source to write")
    args = parser.parse_args(argv)
    try:
        messages, tables = load(args.data)
    except CatalogueError as error:
        print(f"gen_l10n: {error}", file=sys.stderr)
        return 1
    if args.header:
        write_if_changed(args.header, render_header(messages, tables))
    if args.source:
        write_if_changed(args.source, render_source(messages, tables))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
