#!/usr/bin/env python3
"""Refuses the coroutine forms that g++ 12 miscompiles.

g++ 12 destroys twice a class temporary built inside a `co_await` operand (braced arguments,
capturing lambdas, `std::unexpected(Err{...})`, `std::string(...)`, a call whose result is an
argument), and crashes on a `co_await` inside `?:` or inside a loop's condition. The sound form
names a local first and then awaits `f(std::move(local))`.

Usage: check_coroutine_forms.py [--root DIR] [PATH ...]
With no PATH, every C++ source under the project's code folders is read. Each finding is printed
as "FILE:LINE: message"; the exit status is 1 when anything was found, 0 otherwise.
"""

import argparse
import os
import re
import sys

CODE_FOLDERS = ("src", "common", "utils", "platform", "kestrine", "installer", "plugins", "tests", "bench")
SOURCE_SUFFIXES = (".cpp", ".cc", ".cxx", ".h", ".hpp", ".hh", ".ipp", ".inc", ".tpp")
SKIPPED_FOLDERS = {"node_modules", "corpus", ".git"}

ADVICE = "name a local first, then co_await f(std::move(local))"

# Standard calls that build an owning object (a class temporary with a destructor).
OWNING_STANDARD_CALLS = {
    "std::string", "std::wstring", "std::to_string", "std::unexpected", "std::make_unexpected",
    "std::vector", "std::optional", "std::make_optional", "std::function", "std::pair", "std::make_pair",
    "std::tuple", "std::make_tuple", "std::map", "std::set", "std::unordered_map", "std::unordered_set",
    "std::shared_ptr", "std::unique_ptr", "std::make_shared", "std::make_unique", "std::filesystem::path",
    "std::expected", "std::variant", "std::any", "std::deque", "std::list", "std::exception_ptr",
    "std::make_exception_ptr",
}

PUNCTUATORS = ("->*", "<<=", ">>=", "...", "::", "->", "&&", "||", "<=", ">=", "==", "!=", "++", "--",
               "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "<<", ">>", ".*")
OPENERS = {"(": ")", "[": "]", "{": "}"}
CLOSERS = {")", "]", "}"}


class Token:
    __slots__ = ("kind", "text", "line")

    def __init__(self, kind, text, line):
        self.kind = kind
        self.text = text
        self.line = line

    def __repr__(self):
        return f"Token({self.kind!r}, {self.text!r}, {self.line})"


RAW_STRING = re.compile(r'(?:u8|u|U|L)?R"([^ ()\\\t\n]{0,16})\(')
STRING_PREFIX = re.compile(r'(?:u8|u|U|L)?"')
CHAR_PREFIX = re.compile(r"(?:u8|u|U|L)?'")
IDENTIFIER = re.compile(r"[A-Za-z_]\w*")
NUMBER = re.compile(r"\.?\d(?:[\w.]|'(?=\w)|[eEpP][+-])*")


def tokenize(text):
    """Splits C++ source into tokens; comments, preprocessor lines and literal contents are dropped."""
    tokens = []
    i = 0
    line = 1
    n = len(text)
    at_line_start = True
    while i < n:
        c = text[i]
        if c == "\n":
            line += 1
            i += 1
            at_line_start = True
            continue
        if c in " \t\r\f\v":
            i += 1
            continue
        if c == "\\" and i + 1 < n and text[i + 1] == "\n":
            line += 1
            i += 2
            continue
        if at_line_start and c == "#":
            # A preprocessor line, with its continuations.
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    line += 1
                    i += 1
                elif text.startswith("/*", i):
                    end = text.find("*/", i + 2)
                    end = n if end < 0 else end + 2
                    line += text.count("\n", i, end)
                    i = end
                    continue
                i += 1
            continue
        at_line_start = False
        if text.startswith("//", i):
            end = text.find("\n", i)
            i = n if end < 0 else end
            continue
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            line += text.count("\n", i, end)
            i = end
            continue
        raw = RAW_STRING.match(text, i)
        if raw:
            closing = ")" + raw.group(1) + '"'
            end = text.find(closing, raw.end())
            end = n if end < 0 else end + len(closing)
            tokens.append(Token("string", '""', line))
            line += text.count("\n", i, end)
            i = end
            continue
        quoted = STRING_PREFIX.match(text, i) or CHAR_PREFIX.match(text, i)
        if quoted:
            quote = text[quoted.end() - 1]
            j = quoted.end()
            while j < n and text[j] != quote and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            tokens.append(Token("string" if quote == '"' else "char", quote * 2, line))
            i = min(j + 1, n)
            continue
        number = NUMBER.match(text, i)
        if number and (c.isdigit() or (c == "." and i + 1 < n and text[i + 1].isdigit())):
            tokens.append(Token("number", number.group(0), line))
            i = number.end()
            continue
        word = IDENTIFIER.match(text, i)
        if word:
            tokens.append(Token("identifier", word.group(0), line))
            i = word.end()
            continue
        for punctuator in PUNCTUATORS:
            if text.startswith(punctuator, i):
                tokens.append(Token("punct", punctuator, line))
                i += len(punctuator)
                break
        else:
            tokens.append(Token("punct", c, line))
            i += 1
    return tokens


def match_brackets(tokens):
    """Maps each opening bracket's index to its closer's index and back (unbalanced ones map to None)."""
    partner = {}
    stack = []
    for index, token in enumerate(tokens):
        if token.kind != "punct":
            continue
        if token.text in OPENERS:
            stack.append(index)
        elif token.text in CLOSERS:
            # Pop to the matching opener; a stray closer is left unmatched.
            while stack and OPENERS[tokens[stack[-1]].text] != token.text:
                partner[stack.pop()] = None
            if stack:
                opener = stack.pop()
                partner[opener] = index
                partner[index] = opener
    for opener in stack:
        partner[opener] = None
    return partner


def is_text(tokens, index, *texts):
    return 0 <= index < len(tokens) and tokens[index].text in texts


def match_angle(tokens, index):
    """Returns the index of the `>` closing the template argument list opened at INDEX, or None."""
    depth = 0
    i = index
    while i < len(tokens):
        text = tokens[i].text
        if text == "<":
            depth += 1
        elif text == ">":
            depth -= 1
            if depth == 0:
                return i
        elif text == ">>":
            depth -= 2
            if depth <= 0:
                return i
        elif text in (";", "{", "}", "&&", "||") or text in CLOSERS:
            return None
        elif text in OPENERS:
            # Template arguments may hold calls or brackets; skip them whole.
            depth_before = depth
            j = i + 1
            level = 1
            while j < len(tokens) and level:
                if tokens[j].text in OPENERS:
                    level += 1
                elif tokens[j].text in CLOSERS:
                    level -= 1
                j += 1
            i = j
            depth = depth_before
            continue
        i += 1
    return None


LAMBDA_LEADERS = {"(", ",", "=", "{", "return", "co_await", "co_return", "co_yield", "?", ":", "&&", "||",
                  "!", "[", ";", "}", "+", "-", "*", "/", "<<", ">>", "|", "&"}


def is_lambda_introducer(tokens, index):
    if tokens[index].text != "[" or is_text(tokens, index + 1, "["):
        return False
    if index == 0:
        return True
    before = tokens[index - 1]
    if before.kind in ("identifier", "number", "string", "char") and before.text not in (
            "return", "co_await", "co_return", "co_yield"):
        return False
    if before.text in (")", "]", ">"):
        return False
    return True


def lambda_extent(tokens, partner, index):
    """For a lambda introduced at INDEX: (captures non-empty, index of body '{', index of body '}')."""
    close = partner.get(index)
    if close is None:
        return None
    captures = close > index + 1
    i = close + 1
    while i < len(tokens):
        text = tokens[i].text
        if text == "{":
            return captures, i, partner.get(i)
        if text in ("(", "["):
            end = partner.get(i)
            if end is None:
                return None
            i = end + 1
            continue
        if text == "<":
            end = match_angle(tokens, i)
            if end is None:
                return None
            i = end + 1
            continue
        if text in (";", ")", "]", "}", ","):
            return None
        i += 1
    return None


def operand_end(tokens, partner, start):
    """Index one past the postfix expression that `co_await` at START-1 applies to."""
    i = start
    n = len(tokens)
    # Prefix operators of the operand.
    while i < n and tokens[i].text in ("*", "&", "!", "~", "-", "+", "::"):
        i += 1
    expecting_primary = True
    while i < n:
        token = tokens[i]
        text = token.text
        if expecting_primary:
            if token.kind == "identifier":
                if text == "co_await":
                    # A nested await: its operand is ours too.
                    i = operand_end(tokens, partner, i + 1)
                    expecting_primary = False
                    continue
                i += 1
                expecting_primary = False
                continue
            if text == "(":
                end = partner.get(i)
                if end is None:
                    return n
                i = end + 1
                expecting_primary = False
                continue
            if text == "[" and is_lambda_introducer(tokens, i):
                extent = lambda_extent(tokens, partner, i)
                if extent is None or extent[2] is None:
                    return n
                i = extent[2] + 1
                expecting_primary = False
                continue
            if token.kind in ("number", "string", "char"):
                i += 1
                expecting_primary = False
                continue
            return i
        if text in ("::", ".", "->"):
            i += 1
            if is_text(tokens, i, "template"):
                i += 1
            if is_text(tokens, i, "~"):
                i += 1
            expecting_primary = True
            continue
        if text in ("(", "[", "{"):
            end = partner.get(i)
            if end is None:
                return n
            i = end + 1
            continue
        if text == "<" and tokens[i - 1].kind == "identifier":
            end = match_angle(tokens, i)
            if end is not None and is_text(tokens, end + 1, "(", "{", "::"):
                i = end + 1
                continue
            return i
        if text in ("++", "--"):
            i += 1
            continue
        return i
    return i


def qualified_name_before(tokens, index):
    """The qualified name (e.g. `std::string`) whose last identifier ends right before INDEX,
    skipping a template argument list; returns (name, index of its first token)."""
    i = index - 1
    if i >= 0 and tokens[i].text in (">", ">>"):
        depth = 0
        while i >= 0:
            text = tokens[i].text
            if text == ">":
                depth += 1
            elif text == ">>":
                depth += 2
            elif text == "<":
                depth -= 1
                if depth == 0:
                    break
            elif text in (";", "{", "}"):
                return None, index
            i -= 1
        i -= 1
    if i < 0 or tokens[i].kind != "identifier":
        return None, index
    parts = [tokens[i].text]
    first = i
    while first - 2 >= 0 and tokens[first - 1].text == "::" and tokens[first - 2].kind == "identifier":
        parts.insert(0, tokens[first - 2].text)
        first -= 2
    return "::".join(parts), first


def is_member_call(tokens, first):
    return first > 0 and tokens[first - 1].text in (".", "->")


def temporaries_in_arguments(tokens, partner, start, end):
    """Finds what builds a class temporary inside the operand [START, END).

    The operand's own outermost call builds the awaitable, which is sound; a braced list, a
    capturing lambda or a class built by name (`Type(...)`, `std::string(...)`) anywhere in it
    is not."""
    findings = []
    i = start
    while i < end:
        token = tokens[i]
        text = token.text
        if text == "[" and is_lambda_introducer(tokens, i) and i > start:
            extent = lambda_extent(tokens, partner, i)
            if extent is not None and extent[2] is not None:
                captures, _, body_end = extent
                if captures:
                    findings.append((token.line, "capturing lambda built inside a co_await operand"))
                # The body is a function of its own; its awaits are checked where they stand.
                i = body_end + 1
                continue
        if text == "{":
            findings.append((token.line, "braced temporary built inside a co_await operand"))
            close = partner.get(i)
            i = end if close is None else close + 1
            continue
        if text == "(":
            name, first = qualified_name_before(tokens, i)
            close = partner.get(i)
            outermost = close is not None and close + 1 >= end
            if name is not None and not outermost and builds_class_by_name(tokens, name, first):
                findings.append((token.line, f"class temporary `{name}(...)` built inside a co_await operand"))
        i += 1
    return findings


def builds_class_by_name(tokens, name, first):
    """Whether `NAME(...)` names a class type (our types are CamelCase) or a standard owning type."""
    if is_member_call(tokens, first):
        return False
    parts = name.split("::")
    last = parts[-1]
    if name.startswith("std::"):
        return name in OWNING_STANDARD_CALLS
    if last.isupper() or (last.startswith("k") and last[1:2].isupper()):
        return False  # a macro or a constant
    return last[:1].isupper()


def ternary_findings(tokens, partner, index):
    """A `?` or ternary `:` around the co_await at INDEX, at its own bracket level or an enclosing one."""
    level = 0
    lowest = 0
    i = index - 1
    while i >= 0:
        text = tokens[i].text
        if text in CLOSERS:
            level += 1
        elif text in OPENERS:
            if text == "{" and level == lowest:
                break
            level -= 1
            lowest = min(lowest, level)
        elif level == lowest:
            if text in (";", "}"):
                break
            if text == "?":
                return True
        i -= 1
    level = 0
    lowest = 0
    i = index + 1
    while i < len(tokens):
        text = tokens[i].text
        if text in OPENERS:
            if text == "{" and level == lowest:
                break
            level += 1
        elif text in CLOSERS:
            if text == "}" and level == lowest:
                break
            level -= 1
            lowest = min(lowest, level)
        elif level == lowest:
            if text == ";":
                break
            if text == "?":
                return True
        i += 1
    return False


def loop_condition_spans(tokens, partner):
    """(first, last) token index spans of every `while (...)` and `for (...)` head."""
    spans = []
    for index, token in enumerate(tokens):
        if token.kind == "identifier" and token.text in ("while", "for") and is_text(tokens, index + 1, "("):
            close = partner.get(index + 1)
            if close is not None:
                spans.append((index + 1, close, token.text))
    return spans


def check_source(text):
    """Returns [(line, message)] for every miscompiled form in TEXT."""
    tokens = tokenize(text)
    partner = match_brackets(tokens)
    loops = loop_condition_spans(tokens, partner)
    findings = []
    for index, token in enumerate(tokens):
        if token.kind != "identifier" or token.text != "co_await":
            continue
        end = operand_end(tokens, partner, index + 1)
        site = []
        for first, last, keyword in loops:
            if first < index < last:
                # Inside a lambda body within the head, the await belongs to that lambda.
                where = "condition" if keyword == "while" else "head"
                site.append((token.line, f"co_await inside a `{keyword}` loop's {where}"))
                break
        if ternary_findings(tokens, partner, index):
            site.append((token.line, "co_await inside a conditional expression `?:`"))
        site.extend(temporaries_in_arguments(tokens, partner, index + 1, end))
        findings.extend(site)
    unique = []
    seen = set()
    for finding in findings:
        if finding not in seen:
            seen.add(finding)
            unique.append(finding)
    return unique


def source_files(root, paths):
    if paths:
        for path in paths:
            if os.path.isdir(path):
                yield from walk(path)
            else:
                yield path
        return
    for folder in CODE_FOLDERS:
        base = os.path.join(root, folder)
        if os.path.isdir(base):
            yield from walk(base)


def walk(base):
    for directory, folders, files in os.walk(base):
        folders[:] = sorted(f for f in folders if f not in SKIPPED_FOLDERS and not f.startswith("."))
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.join(directory, name)


def main(argv):
    parser = argparse.ArgumentParser(description="Refuses the coroutine forms that g++ 12 miscompiles.")
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser.add_argument("paths", nargs="*")
    arguments = parser.parse_args(argv)
    count = 0
    for path in source_files(arguments.root, arguments.paths):
        try:
            with open(path, encoding="utf-8", errors="replace") as source:
                text = source.read()
        except OSError as error:
            print(f"{path}: cannot be read: {error.strerror}", file=sys.stderr)
            return 2
        if "co_await" not in text:
            continue
        shown = os.path.relpath(path, arguments.root) if not arguments.paths else path
        for line, message in check_source(text):
            print(f"{shown}:{line}: {message}; {ADVICE}")
            count += 1
    if count:
        print(f"{count} coroutine form(s) that g++ 12 miscompiles", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
