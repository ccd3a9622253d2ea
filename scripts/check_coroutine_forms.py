#!/usr/bin/env python3
"""Refuses the coroutine forms that g++ 12 miscompiles.

g++ 12 destroys twice a class temporary built inside a `co_await` operand (braced arguments,
capturing lambdas, `std::unexpected(Err{...})`, `std::string(...)`, a call whose result is an
argument), and crashes on a `co_await` inside `?:` or inside a loop's condition. The sound form
names a local first and then awaits `f(std::move(local))`.

A helper that returns an awaitable and takes a callable by value (a parameter whose type is one
of its template's type parameters, or a `std::function`; a template-typed request passed by
value is the same case) builds that parameter object in the caller, as a temporary of the whole
co_await expression, even when the callable is named and moved in:
`co_await run_blocking(std::move(job))` is refused. The sound form names the awaitable
first, in its own statement, and awaits the named one:
`auto blocking = run_blocking(std::move(job)); co_await std::move(blocking);`. The helpers are
found from the declarations, as the owning results are.

A by-value parameter of a type that owns something (a string, container, path, smart pointer,
an optional or expected holding one, or one of our classes that owns) is the same caller-side
temporary, whether the argument is a named local, a moved one or a literal converted to it, or
the parameter's default: `co_await read_file(path)` is refused when `read_file` returns an
awaitable and takes its path by value. References, pointers, views (`std::span`,
`std::string_view`), awaitables and trivially destructible types build nothing that frees. The
call reaches the overloads of its name whose parameter count fits the arguments (a call through
a class's name, `Type::f()`, that class's own; a call on an object, any class's); when none
fits, or several do and one builds such a parameter, the check cannot tell and refuses.

A call's result is a class temporary when the function returns by value a type that owns
something (its destructor frees: a standard container, string, smart pointer or function, or
one of our classes holding one, or declaring a destructor). The check reads every declaration
of the code base for this: a call inside an operand (not the awaited call itself) is refused
when every function of that name returns such a type. Awaitables are left out: one passed in is
moved from, and a moved-from awaitable owns nothing.

Usage: check_coroutine_forms.py [--root DIR] [PATH ...]
With no PATH, every C++ source under the project's code folders is read. Each finding is printed
as "FILE:LINE: message"; the exit status is 1 when anything was found, 0 otherwise. The
declarations are always read from the whole code base under DIR (and from the given PATHs).
"""

import argparse
import os
import re
import sys

CODE_FOLDERS = ("src", "common", "utils", "platform", "kestrine", "installer", "plugins", "tests", "bench")
SOURCE_SUFFIXES = (".cpp", ".cc", ".cxx", ".h", ".hpp", ".hh", ".ipp", ".inc", ".tpp")
SKIPPED_FOLDERS = {"node_modules", "corpus", ".git"}

ADVICE = "name a local first, then co_await f(std::move(local))"
CALLABLE_FINDING = "takes a callable (or another object of a template type) by value"
# A by-value parameter of a type that owns something (its destructor frees).
OWNING_FINDING = "takes by value an object that owns something, of type"
# What the caller builds as a parameter object lives to the end of the whole co_await expression.
PARAMETER_FINDING = "built as a temporary of the co_await operand"
CALLABLE_ADVICE = "name the awaitable first, in its own statement, then co_await std::move(awaitable)"
# By-value parameter types that are callables whatever the template's parameters are.
CALLABLE_STANDARD_TYPES = {"std::function", "std::move_only_function", "std::copyable_function"}
# What in a template head is a non-type parameter's type, not a type parameter's constraint.
NON_TYPE_PARAMETER_TYPES = {"int", "bool", "char", "unsigned", "signed", "long", "short", "auto", "size_t",
                            "std::size_t", "std::uint64_t", "std::uint32_t", "std::int64_t", "std::int32_t"}


def advice_for(message):
    return CALLABLE_ADVICE if PARAMETER_FINDING in message else ADVICE

# Standard calls that build an owning object (a class temporary with a destructor).
OWNING_STANDARD_CALLS = {
    "std::string", "std::wstring", "std::to_string", "std::unexpected", "std::make_unexpected",
    "std::vector", "std::optional", "std::make_optional", "std::function", "std::pair", "std::make_pair",
    "std::tuple", "std::make_tuple", "std::map", "std::set", "std::unordered_map", "std::unordered_set",
    "std::shared_ptr", "std::unique_ptr", "std::make_shared", "std::make_unique", "std::filesystem::path",
    "std::expected", "std::variant", "std::any", "std::deque", "std::list", "std::exception_ptr",
    "std::make_exception_ptr",
}

# Standard types whose values own something (their destructor frees); qualified as written,
# with the usual namespace aliases of filesystem.
OWNING_STANDARD_TYPES = {
    "std::string", "std::wstring", "std::u8string", "std::vector", "std::deque", "std::list", "std::map",
    "std::multimap", "std::set", "std::multiset", "std::unordered_map", "std::unordered_set", "std::function",
    "std::move_only_function", "std::shared_ptr", "std::unique_ptr", "std::weak_ptr", "std::any",
    "std::exception_ptr", "std::filesystem::path", "fs::path", "stdfs::path", "std::promise", "std::future",
    "std::shared_future", "std::ostringstream", "std::stringstream",
}
# Standard types that view what another object owns: a parameter of one owns nothing.
VIEW_STANDARD_TYPES = {"std::span", "std::string_view", "std::wstring_view", "std::u8string_view",
                       "std::basic_string_view", "std::reference_wrapper", "std::nullopt_t", "std::nullptr_t"}
# Asio calls whose result holds operations (and the coroutine frames they will run): a group of
# them, or a coroutine launched as a deferred operation.
OWNING_LIBRARY_CALLS = {"make_parallel_group", "co_spawn"}
# Declarators that are never a function's return type.
NOT_A_TYPE = {"return", "co_return", "co_await", "co_yield", "throw", "new", "delete", "else", "do", "case",
              "goto", "sizeof", "alignof", "typeid", "decltype", "noexcept", "static_assert", "using",
              "operator", "and", "or", "not", "if", "while", "for", "switch", "catch", "requires"}
# Tokens that end a declaration's return type on its left.
TYPE_BOUNDARIES = {";", "{", "}", ")", "]", ":", "=", "(", ",", "?", "return", "template", "public", "private",
                   "protected"}
# What may follow the parameter list of a declaration.
AFTER_DECLARATOR = {";", "{", "const", "noexcept", "override", "final", "->", "=", "&", "&&", "try", "requires",
                    "volatile"}

PUNCTUATORS = ("->*", "<<=", ">>=", "...", "::", "->", "&&", "||", "<=", ">=", "==", "!=", "++", "--",
               "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "<<", ">>", ".*")
OPENERS = {"(": ")", "[": "]", "{": "}"}
CLOSERS = {")", "]", "}"}


class Token:
    __slots__ = ("kind", "text", "line", "start", "end")

    def __init__(self, kind, text, line, start=0, end=0):
        self.kind = kind
        self.text = text
        self.line = line
        self.start = start  # where the token stands in the source (characters)
        self.end = end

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
            tokens.append(Token("string", '""', line, i, end))
            line += text.count("\n", i, end)
            i = end
            continue
        quoted = STRING_PREFIX.match(text, i) or CHAR_PREFIX.match(text, i)
        if quoted:
            quote = text[quoted.end() - 1]
            j = quoted.end()
            while j < n and text[j] != quote and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            tokens.append(Token("string" if quote == '"' else "char", quote * 2, line, i, min(j + 1, n)))
            i = min(j + 1, n)
            continue
        number = NUMBER.match(text, i)
        if number and (c.isdigit() or (c == "." and i + 1 < n and text[i + 1].isdigit())):
            tokens.append(Token("number", number.group(0), line, i, number.end()))
            i = number.end()
            continue
        word = IDENTIFIER.match(text, i)
        if word:
            tokens.append(Token("identifier", word.group(0), line, i, word.end()))
            i = word.end()
            continue
        for punctuator in PUNCTUATORS:
            if text.startswith(punctuator, i):
                tokens.append(Token("punct", punctuator, line, i, i + len(punctuator)))
                i += len(punctuator)
                break
        else:
            tokens.append(Token("punct", c, line, i, i + 1))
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


def temporaries_in_arguments(tokens, partner, start, end, declarations):
    """Finds what builds a class temporary inside the operand [START, END).

    The operand's own outermost call builds the awaitable, which is sound; a braced list, a
    capturing lambda, a class built by name (`Type(...)`, `std::string(...)`) or a call that
    returns an owning class by value anywhere in it is not."""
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
            if name is not None and close is not None and not name.startswith("std::"):
                # The awaited call itself too: its parameter objects live to the end of the await.
                kind = call_kind(tokens, name, first)
                parts = name.split("::")
                built = declarations.parameter_temporary(
                    parts[-1], kind, len(split_at_commas(tokens, i + 1, close)),
                    parts[-2] if kind == "member" and len(parts) > 1 else None)
                if built:
                    findings.append((token.line, f"`{name}(...)` {built}, {PARAMETER_FINDING}"))
            if name is not None and not outermost:
                if name.split("::")[-1] in OWNING_LIBRARY_CALLS and not is_member_call(tokens, first):
                    findings.append((token.line, f"operations built by `{name}(...)` inside a co_await operand"))
                elif builds_class_by_name(tokens, name, first):
                    findings.append((token.line, f"class temporary `{name}(...)` built inside a co_await operand"))
                elif not name.startswith("std::") and declarations.returns_owning(
                        name.split("::")[-1], call_kind(tokens, name, first)):
                    findings.append((token.line,
                                     f"class temporary returned by `{name}(...)` inside a co_await operand"))
        i += 1
    return findings


def call_kind(tokens, name, first):
    """Which functions a call may reach: a member's (`x.f()`, `Type::f()`), a free one's
    (`ns::f()`) or either (`f()`, which may be a member called on this)."""
    if is_member_call(tokens, first):
        return "member"
    parts = name.split("::")
    if len(parts) > 1:
        return "member" if parts[-2][:1].isupper() else "free"
    return "either"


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


def qualified_names(tokens, start, end):
    """Every qualified name (`a::b::C`) among TOKENS[START:END], as text."""
    names = []
    i = start
    while i < end:
        if tokens[i].kind != "identifier":
            i += 1
            continue
        parts = [tokens[i].text]
        j = i + 1
        while j + 1 < end and tokens[j].text == "::" and tokens[j + 1].kind == "identifier":
            parts.append(tokens[j + 1].text)
            j += 2
        names.append("::".join(parts))
        i = j
    return names


def split_at_commas(tokens, start, end):
    """The [first, last) spans of TOKENS[START:END] between commas at its own level (brackets and
    template argument lists taken whole)."""
    spans = []
    level = 0
    angle = 0
    first = start
    for i in range(start, end):
        text = tokens[i].text
        if text in OPENERS:
            level += 1
        elif text in CLOSERS:
            level -= 1
        elif level == 0 and text == "<" and i > start and tokens[i - 1].kind == "identifier":
            angle += 1
        elif level == 0 and angle and text in (">", ">>"):
            angle = max(0, angle - (2 if text == ">>" else 1))
        elif level == 0 and angle == 0 and text == ",":
            spans.append((first, i))
            first = i + 1
    if first < end:
        spans.append((first, end))
    return spans


def template_type_parameters(tokens, start, end):
    """The names of the type parameters in the template head TOKENS[START:END] (`typename F`,
    `class Fn`, `std::invocable F`)."""
    names = set()
    for first, last in split_at_commas(tokens, start, end):
        part = [t for t in tokens[first:last]]
        for k, token in enumerate(part):
            if token.text == "=":
                part = part[:k]
                break
        if len(part) < 2 or part[-1].kind != "identifier":
            continue
        constraint = "".join(t.text for t in part[:-1]).replace("...", "")
        if constraint in NON_TYPE_PARAMETER_TYPES or any(t.text in ("*", "&", "(") for t in part):
            continue
        names.add(part[-1].text)
    return names


def parameter_list(tokens, start, end, type_parameters):
    """Reads the parameter list TOKENS[START:END]: (the fewest arguments a call passes, the most
    or None when variadic, [(parameter, kind, type tokens)] for each by-value parameter), where
    kind is "callable" for one of TYPE_PARAMETERS, an abbreviated template's `auto` or a
    standard function wrapper, and "value" for any other type (judged later, once every class is
    known). A parameter taken by reference or pointer is left out: the caller builds no object."""
    spans = split_at_commas(tokens, start, end)
    if not spans or (len(spans) == 1 and [t.text for t in tokens[spans[0][0]:spans[0][1]]] == ["void"]):
        return 0, 0, []
    fewest = 0
    most = len(spans)
    by_value = []
    for position, (first, last) in enumerate(spans):
        part = []
        defaulted = False
        i = first
        while i < last:
            token = tokens[i]
            if token.text == "[" and is_text(tokens, i + 1, "["):
                # An attribute (`[[maybe_unused]]`) is no part of the type.
                while i + 1 < last and not (tokens[i].text == "]" and tokens[i + 1].text == "]"):
                    i += 1
                i += 2
                continue
            if token.text == "=" and parenthesis_depth(part) == 0:
                defaulted = True
                break
            if token.text not in ("const", "volatile"):
                part.append(token)
            i += 1
        if any(t.text == "..." for t in part):
            most = None  # a pack or C's variadic arguments: any number, none too
            if len(part) == 1:
                continue
        elif not defaulted:
            fewest += 1
        if not part or top_level_indirection(part):
            continue
        type_tokens = part
        if len(part) > 1 and part[-1].kind == "identifier" and part[-2].text != "::":
            type_tokens = part[:-1]  # the parameter's name
        if type_tokens[-1].text == "...":
            type_tokens = type_tokens[:-1]
        if not type_tokens:
            continue
        names = qualified_names(type_tokens, 0, len(type_tokens))
        alone = type_tokens[0].text if len(type_tokens) == 1 else None
        if alone in type_parameters or alone == "auto" or (
                names and names[0].removeprefix("::") in CALLABLE_STANDARD_TYPES):
            by_value.append((position, "callable", type_tokens))
        else:
            by_value.append((position, "value", type_tokens))
    return fewest, most, by_value


def parenthesis_depth(part):
    depth = 0
    for token in part:
        text = token.text
        if text in OPENERS:
            depth += 1
        elif text in CLOSERS:
            depth -= 1
    return depth


def top_level_indirection(part):
    """Whether the parameter PART is a reference or a pointer (a `&`, `&&` or `*` outside its
    template arguments), or a function pointer or reference (brackets at its own level)."""
    angle = 0
    for index, token in enumerate(part):
        text = token.text
        if text == "<" and index > 0 and part[index - 1].kind == "identifier":
            angle += 1
        elif text == ">" and angle:
            angle -= 1
        elif text == ">>" and angle:
            angle = max(0, angle - 2)
        elif angle == 0 and text in ("&", "&&", "*", "("):
            return True
        elif text == "(":
            # Brackets in template arguments (`std::function<void(int&)>`): skipped whole.
            continue
    return False


def type_text(type_tokens):
    """A parameter's type as written, for a message."""
    text = ""
    for token in type_tokens:
        if text and token.kind == "identifier" and (text[-1].isalnum() or text[-1] in "_>"):
            text += " "
        text += token.text + (" " if token.text == "," else "")
    return text


class Declarations:
    """What the code base declares: the classes that own something and each function name's
    return kinds ("owning", "plain" or "unknown")."""

    def __init__(self):
        self.type_mentions = {}  # class or alias name -> the names its members, bases or target mention
        self.type_destructor = set()  # classes that declare a destructor
        self.aliases = set()  # names given by `using Name = ...`
        self.function_returns = {}  # (name, member or not) -> {kind}
        self.function_types = []  # (name, member or not, the tokens of its return type)
        # (name, member or not, the tokens of its return type, its parameters (see parameter_list),
        # its class's name for a member)
        self.function_parameters = []
        self._takers = None
        self._owning = None

    def add_source(self, text):
        tokens = tokenize(text)
        partner = match_brackets(tokens)
        self._add_types(tokens, partner)
        self._add_functions(tokens, partner)
        self._owning = None
        self._takers = None

    def _add_types(self, tokens, partner):
        for index, token in enumerate(tokens):
            if token.text == "using" and index + 3 < len(tokens) and tokens[index + 1].kind == "identifier" \
                    and tokens[index + 2].text == "=":
                end = index + 3
                while end < len(tokens) and tokens[end].text != ";":
                    end += 1
                self.type_mentions.setdefault(tokens[index + 1].text, []).extend(
                    qualified_names(tokens, index + 3, end))
                self.aliases.add(tokens[index + 1].text)
                continue
            if token.text not in ("struct", "class") or is_text(tokens, index - 1, "enum"):
                continue
            if index + 1 >= len(tokens) or tokens[index + 1].kind != "identifier":
                continue
            name = tokens[index + 1].text
            i = index + 2
            while i < len(tokens) and tokens[i].text not in ("{", ";", "(", ")", "="):
                i += 1
            if i >= len(tokens) or tokens[i].text != "{" or partner.get(i) is None:
                continue
            mentions = self.type_mentions.setdefault(name, [])
            mentions.extend(qualified_names(tokens, index + 2, i))  # the bases
            self._add_members(tokens, partner, name, i + 1, partner[i], mentions)

    def _add_members(self, tokens, partner, name, start, end, mentions):
        """The data members' types of the class body [START, END): statements at the body's own
        level that are not functions, nested types, aliases or static members."""
        statement = []
        i = start
        while i < end:
            text = tokens[i].text
            if text == "~" and is_text(tokens, i + 1, name):
                self.type_destructor.add(name)
            if text in ("{", "(", "["):
                close = partner.get(i)
                if close is None:
                    return
                if text == "(":
                    statement.append(tokens[i])  # marks a function
                elif text == "{" and statement and statement[-1].text not in ("=",) and not (
                        statement and statement[-1].kind == "identifier" and len(statement) >= 2):
                    # A function body or a nested type's body ends the statement.
                    statement = []
                i = close + 1
                continue
            if text in (";", "}") or (text == ":" and statement and statement[-1].text in (
                    "public", "private", "protected")):
                self._add_member_statement(statement, mentions)
                statement = []
                i += 1
                continue
            statement.append(tokens[i])
            i += 1
        self._add_member_statement(statement, mentions)

    @staticmethod
    def _add_member_statement(statement, mentions):
        if not statement:
            return
        first = statement[0].text
        if first in ("using", "typedef", "friend", "static", "template", "enum", "struct", "class", "union",
                     "public", "private", "protected", "static_assert") or first == "~":
            return
        if any(token.text == "(" for token in statement):
            return  # a member function
        mentions.extend(qualified_names(statement, 0, len(statement)))

    def _add_functions(self, tokens, partner):
        class_bodies = {}  # the index of a class body's `{` -> the class's name
        for index, token in enumerate(tokens):
            if token.text in ("struct", "class") and not is_text(tokens, index - 1, "enum"):
                i = index + 1
                while i < len(tokens) and tokens[i].text not in ("{", ";", "(", ")", "="):
                    i += 1
                if i < len(tokens) and tokens[i].text == "{":
                    class_bodies[i] = tokens[index + 1].text if tokens[index + 1].kind == "identifier" else ""
        braces = []
        for index, token in enumerate(tokens):
            if token.text == "{":
                braces.append(index)
            elif token.text == "}" and braces:
                braces.pop()
            if token.text != "(" or index == 0 or tokens[index - 1].kind != "identifier":
                continue
            name = tokens[index - 1].text
            if name in NOT_A_TYPE or name[:1] == "~":
                continue
            first = index - 1
            while first - 2 >= 0 and tokens[first - 1].text == "::" and tokens[first - 2].kind == "identifier":
                first -= 2
            if first > 0 and tokens[first - 1].text in ("~", ".", "->"):
                continue
            qualifier = tokens[index - 3].text if index - 1 > first else ""
            member = bool(braces and braces[-1] in class_bodies) or qualifier[:1].isupper()
            owner = class_bodies[braces[-1]] if braces and braces[-1] in class_bodies else qualifier
            close = partner.get(index)
            if close is None or close + 1 >= len(tokens) or tokens[close + 1].text not in AFTER_DECLARATOR:
                continue
            type_tokens = []
            template_head = None
            i = first - 1
            while i >= 0 and tokens[i].text not in TYPE_BOUNDARIES:
                if tokens[i].text == ">" or tokens[i].text == ">>":
                    # A template argument list: taken whole.
                    depth = 0
                    j = i
                    while j >= 0:
                        if tokens[j].text == ">":
                            depth += 1
                        elif tokens[j].text == ">>":
                            depth += 2
                        elif tokens[j].text == "<":
                            depth -= 1
                            if depth <= 0:
                                break
                        elif tokens[j].text in (";", "{", "}"):
                            break
                        j -= 1
                    if is_text(tokens, j - 1, "template"):
                        template_head = (j + 1, i)
                        break  # the template's parameters, not the return type
                    type_tokens[:0] = tokens[max(j, 0):i + 1]
                    i = j - 1
                    continue
                type_tokens.insert(0, tokens[i])
                i -= 1
            if not type_tokens or type_tokens[-1].text in NOT_A_TYPE:
                continue
            if tokens[close + 1].text == "->":
                # A trailing return type: up to the body or the end of the declaration.
                j = close + 2
                trailing = []
                while j < len(tokens) and tokens[j].text not in ("{", ";", "="):
                    trailing.append(tokens[j])
                    j += 1
                type_tokens = trailing
            self.function_types.append((name, member, type_tokens))
            type_parameters = template_type_parameters(tokens, *template_head) if template_head else set()
            self.function_parameters.append(
                (name, member, type_tokens, parameter_list(tokens, index + 1, close, type_parameters), owner))

    def owning_types(self):
        """The class and alias names that own something (to a fixed point)."""
        if self._owning is not None:
            return self._owning
        owning = set(self.type_destructor)
        changed = True
        while changed:
            changed = False
            for name, mentions in self.type_mentions.items():
                if name not in owning and any(self._mention_owns(m, owning) for m in mentions):
                    owning.add(name)
                    changed = True
        # Aliases of an awaitable (`IoTask<T>`) are awaitables too.
        self._awaitables = {"awaitable"}
        changed = True
        while changed:
            changed = False
            for name in self.aliases:
                mentions = self.type_mentions.get(name, [])
                if name not in self._awaitables and any(m.split("::")[-1] in self._awaitables for m in mentions):
                    self._awaitables.add(name)
                    changed = True
        owning -= self._awaitables
        self._owning = owning
        self.function_returns = {}
        for name, member, type_tokens in self.function_types:
            self.function_returns.setdefault((name, member), set()).add(self._return_kind(type_tokens, owning))
        return owning

    @staticmethod
    def _mention_owns(mention, owning):
        if mention in OWNING_STANDARD_TYPES or mention.removeprefix("::") in OWNING_STANDARD_TYPES:
            return True
        last = mention.split("::")[-1]
        return not mention.startswith("std::") and last in owning

    def _return_kind(self, type_tokens, owning):
        texts = [t.text for t in type_tokens]
        if texts[-1] in ("&", "&&", "*"):
            return "plain"
        names = qualified_names(type_tokens, 0, len(type_tokens))
        if any(n.split("::")[-1] in self._awaitables for n in names):
            return "plain"
        if "auto" in texts or "decltype" in texts:
            return "unknown"
        return "owning" if any(self._mention_owns(n, owning) for n in names) else "plain"

    def parameter_temporary(self, name, call, arguments, owner=None):
        """What a call of NAME (CALL: "member", "free" or "either") with ARGUMENTS arguments builds
        in the caller as a by-value parameter of a function returning an awaitable: a callable
        (or another object of a template type), or an object of a type that owns something; None
        when nothing. The overloads the call reaches are those whose parameter count fits; when
        none fits (the count is unsure), every overload of the name is taken, and one that builds
        such a parameter refuses the call. A call through a class's name (OWNER, `Type::f()`)
        reaches that class's members when the code base declares any."""
        for overload in self.reached_overloads(name, call, arguments, owner):
            if overload[2]:
                return overload[2]
        return None

    def reached_overloads(self, name, call, arguments, owner=None):
        """The overloads a call reaches, as parameter_temporary decides them: [(the fewest
        arguments, the most, what the call builds or None, the class, the by-value positions,
        whether it returns an awaitable)]."""
        if self._takers is None:
            owning = self.owning_types()
            self._takers = {}
            for function, member, type_tokens, (fewest, most, by_value), declared_in in self.function_parameters:
                names = qualified_names(type_tokens, 0, len(type_tokens))
                awaitable = any(n.split("::")[-1] in self._awaitables for n in names)
                built = None
                for _, kind, parameter in by_value if awaitable else ():
                    if kind == "callable":
                        built = CALLABLE_FINDING  # named before any other parameter
                        break
                    if built is None and self._parameter_owns(parameter, owning):
                        built = f"{OWNING_FINDING} `{type_text(parameter)}`"
                self._takers.setdefault((function, member), []).append(
                    (fewest, most, built, declared_in, {position for position, _, _ in by_value}, awaitable))
        if name in NOT_A_TYPE:
            return []
        keys = [(name, True), (name, False)] if call == "either" else [(name, call == "member")]
        overloads = [overload for key in keys for overload in self._takers.get(key, [])]
        if owner and any(overload[3] == owner for overload in overloads):
            overloads = [overload for overload in overloads if overload[3] == owner]
        reached = [overload for overload in overloads
                   if overload[0] <= arguments and (overload[1] is None or arguments <= overload[1])]
        return reached or overloads

    def _parameter_owns(self, type_tokens, owning):
        """Whether a by-value parameter of TYPE_TOKENS owns something: a view (`std::span`,
        `std::string_view`) or an awaitable (moved from into the frame) owns nothing."""
        names = [n.removeprefix("::") for n in qualified_names(type_tokens, 0, len(type_tokens))
                 if n not in ("typename", "struct", "class", "enum", "unsigned", "signed")]
        if not names or names[0] in VIEW_STANDARD_TYPES or names[0].split("::")[-1] in self._awaitables:
            return False
        return any(self._mention_owns(n, owning) for n in names)

    def returns_owning(self, name, call):
        """Whether every function NAME that CALL ("member", "free" or "either") may reach returns
        an owning class by value."""
        self.owning_types()
        kinds = set()
        if call in ("member", "either"):
            kinds |= self.function_returns.get((name, True), set())
        if call in ("free", "either"):
            kinds |= self.function_returns.get((name, False), set())
        return kinds == {"owning"}


def check_source(text, declarations=None):
    """Returns [(line, message)] for every miscompiled form in TEXT. Call results are judged by
    DECLARATIONS (by default, what TEXT itself declares)."""
    if declarations is None:
        declarations = Declarations()
        declarations.add_source(text)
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
        site.extend(temporaries_in_arguments(tokens, partner, index + 1, end, declarations))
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


def source_order(arguments, path):
    return os.path.relpath(path, arguments.root) if not arguments.paths else path


def main(argv):
    parser = argparse.ArgumentParser(description="Refuses the coroutine forms that g++ 12 miscompiles.")
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser.add_argument("paths", nargs="*")
    arguments = parser.parse_args(argv)
    count = 0
    declarations = Declarations()
    sources = []
    checked = set(source_files(arguments.root, arguments.paths))
    for path in sorted(checked | set(source_files(arguments.root, []))):
        try:
            with open(path, encoding="utf-8", errors="replace") as source:
                text = source.read()
        except OSError as error:
            print(f"{path}: cannot be read: {error.strerror}", file=sys.stderr)
            return 2
        declarations.add_source(text)
        if path in checked and "co_await" in text:
            sources.append((path, text))
    for path, text in sorted(sources, key=lambda item: source_order(arguments, item[0])):
        shown = os.path.relpath(path, arguments.root) if not arguments.paths else path
        for line, message in check_source(text, declarations):
            print(f"{shown}:{line}: {message}; {advice_for(message)}")
            count += 1
    if count:
        print(f"{count} coroutine form(s) that g++ 12 miscompiles", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
