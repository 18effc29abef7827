#!/usr/bin/env python3
"""House rules that the compiler does not check.

g++ 12 miscompiles a coroutine whose `if`/`while` condition (or an operand of `&&`, `||`, `?:`)
holds a bare `co_await` expression: the program dies with SIGILL. Bind the awaited value to a
local first, or use a declaration condition (`while (auto event = co_await stream.next())`).

The network engine and the remote-development code read requests, tunnel messages and backend
answers: no std::regex there. libstdc++'s matcher recurses per character, so a long header
overflows the stack; plain parsing is linear and bounded.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
FOLDERS = ["core/src", "cli", "local-platform", "launcher", "tests", "bench"]
KEYWORD = re.compile(r"\b(if|while|switch)\s*\(")
DECLARATION = re.compile(r"^\s*(const\s+)?(auto|bool|int|std::\w+|[A-Z]\w*)\b[\w:<>,\s&*]*\s+\w+\s*=")
OPERAND = re.compile(r"(&&|\|\||\?)\s*!?\s*\(?\s*co_await\b")
NO_REGEX_FOLDERS = ["core/src/net", "core/src/remote"]
REGEX = re.compile(r"\bstd::(w?regex|regex_\w+|w?smatch|w?cmatch|basic_regex)\b|#\s*include\s*<regex>")


def condition_at(text, start):
    """The text between the parenthesis at `start` and its partner."""
    depth = 0
    for index in range(start, len(text)):
        if text[index] == "(":
            depth += 1
        elif text[index] == ")":
            depth -= 1
            if depth == 0:
                return text[start + 1:index]
    return text[start + 1:]


def strip_comments_and_strings(text):
    text = re.sub(r"//[^\n]*", "", text)
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    text = re.sub(r'R"(\w*)\((.|\n)*?\)\1"', '""', text)
    return re.sub(r'"(\\.|[^"\\\n])*"', '""', text)


def problems(path):
    text = strip_comments_and_strings(path.read_text(encoding="utf-8", errors="replace"))
    found = []
    for match in KEYWORD.finditer(text):
        condition = condition_at(text, match.end() - 1)
        if "co_await" in condition and not DECLARATION.match(condition):
            found.append(text.count("\n", 0, match.start()) + 1)
    for match in OPERAND.finditer(text):
        found.append(text.count("\n", 0, match.start()) + 1)
    return sorted(set(found))


def regex_uses(path):
    text = strip_comments_and_strings(path.read_text(encoding="utf-8", errors="replace"))
    return sorted({text.count("\n", 0, match.start()) + 1 for match in REGEX.finditer(text)})


def main():
    failures = 0
    for folder in NO_REGEX_FOLDERS:
        for path in sorted((ROOT / folder).rglob("*")):
            if path.suffix not in {".cpp", ".h", ".hpp", ".cc"}:
                continue
            for line in regex_uses(path):
                print(f"{path.relative_to(ROOT)}:{line}: std::regex on outside data; parse it plainly "
                      "(the matcher recurses per character and a long input overflows the stack)")
                failures += 1
    for folder in FOLDERS:
        for path in sorted((ROOT / folder).rglob("*")):
            if path.suffix not in {".cpp", ".h", ".hpp", ".cc"}:
                continue
            for line in problems(path):
                print(f"{path.relative_to(ROOT)}:{line}: co_await inside a condition; "
                      "bind the awaited value to a local first (g++ 12 miscompiles this)")
                failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
