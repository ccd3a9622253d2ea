#!/usr/bin/env python3
"""Refuses the coroutine forms that g++ 12 miscompiles.

g++ 12 destroys twice a class temporary built inside a `co_await` operand (braced arguments,
capturing lambdas, `std::unexpected(Err{...})`, `std::string(...)`, a call whose result is an
argument, a string converted from a literal inside one branch of a `?:`, as in
`co_await send(named ? name : "none")`), and crashes on a `co_await` inside `?:` or inside a
loop's condition. The sound form names a local first and then awaits `f(std::move(local))`.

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

A coroutine keeps its reference parameters as references in its frame. A temporary bound to
one (`look(finish, path_from_str(p))`, a literal converted to `const std::string&`, a braced
object, a lambda for `const F&`) dies at the end of the call's statement: when the awaitable
outlives that statement (named and awaited later, stored in a member or a container, handed to
`co_spawn`, a task set's or a runtime's `spawn` or a parallel group, returned, kept by a
constructor's member initialiser `a_(look(...))` or a default member initialiser; named as
`auto f = ...`, `auto f{...}` or `auto f(...)`; held by an object a braced initialiser of several
elements builds, `Pair p{look(...), n};`, `Pair p = {...};`, `return {...};`, `Pair{...}` handed
on), the coroutine reads a freed object. Such a call is refused at the argument;
awaited in its own statement, it is sound. An argument whose value the check cannot judge (a
call declared nowhere, a deduced result) is let through. The temporary may also be:
- the default argument of a reference parameter the call leaves out (`const Opts& o = {}`),
  refused at the call; a default naming an object (`= kDefaults`) is held when that object is
  of the parameter's type, and converted into a temporary at each call when the code base
  declares it (outside any function, one type for the name) of another (`= kName` for a
  `const std::string&`, `kName` a `const char*` or a view);
- a conversion of a named object to a reference parameter of another type (a `std::string` given
  to a `const fs::path&`, an `int` to a `const std::uint64_t&`, a pointer to a class), where the
  object's type is written in this file or its header and both types are standard ones or the
  code base's (a class given to one of its bases binds as it is). A member of another object,
  a library's class hierarchy, template arguments and a parameter of a deduced type are not
  judged.
A function that is no coroutine and returns such an awaitable (`return look(p);`, or a named one
returned) frees its own by-value parameters and locals as it returns: one bound to the
awaitable's reference parameter, or, owning what is viewed, to its view, is refused. So is one
bound to an awaitable the function hands on past its return: spawned onto an executor (not onto
an io_context of its own, which runs or drops it before the function returns), stored in a
member or in a container (or a task set) that is not its own local, kept by a constructor's member
initialiser.
Such a function that hands a reference parameter of its own, whole (`p`, `std::move(p)`) and in
no other use, to a returned call taking it by value keeps no reference: the callee's frame has
its copy, and the function's callers may bind a temporary to that parameter. A named lambda
that is no coroutine (its result written or deduced) is read the same way.

A function or lambda with a deduced result (`auto f(...) { return look(p); }`, a lambda without
a trailing return type) returns an awaitable when each of its returns returns a call of a
function that does (or a local named from one); its parameters are then judged as an
awaitable's. A deduced result returned any other way (a conditional, a value) is not judged.

A call through an object of a function wrapper type whose signature is written
(`std::function<Task<int>(const std::string&)> look_`: a class's member, reached as a member
function of its name, or a variable or parameter, reached in its scope) is judged by that
signature: whatever target it holds (a coroutine lambda taking references) is given what the
call passes. A lambda named in the same file before the call is taken as the target. A wrapper
held by reference (`const std::function<...>& look`) is the same, and so is one named through an
alias (`using Hook = std::function<...>;`, a CamelCase name) that the code base declares with one
signature throughout.

An alias of such an alias (`using Hook = Base;`, each of one target) has its signature. A
function wrapper whose signature takes a parameter by value forwards its own parameter object to
what it holds, freed as its call returns: a coroutine lambda put into it (`Hook h = [...]`,
`h{[...]}`, `hooks.look = [...]`, a member initialiser) that takes that parameter by reference,
or views what it owns, is refused at the lambda's parameter. So is one that sets such a member
of an aggregate by its initialiser, designated (`Hooks h{.look = [...]}`) or by position
(`Hooks h{1, [...]}`, `Hooks h = {...}`, `Hooks{...}`, `return {...};` where the result is
written `Hooks`): the element sets the data member at its position, when the code base declares
the class once, with no base, no constructor and members the check reads one by one (one per
declarator of `int a, b;`, a bit-field's and an array's too).

A coroutine lambda called where it is built (`[&]() -> awaitable<void> {...}()`) is a closure
temporary: inside a co_await operand a capturing one is refused as any capturing lambda is; kept
past its statement (named, spawned, returned), its captures are freed with the statement, as is
a temporary bound to its reference parameters. Name the lambda first. A lambda that is no
coroutine, called where it is built and returning a call's awaitable (`[x] { return look(x); }()`),
holds its copies (`[x]`, `[=]`, `[y = x]`) in that closure: one bound to the call's reference
parameter, or viewed, is refused when the awaitable outlives the statement; an object it captures
by reference is the enclosing function's, refused as that function's own object when the
awaitable outlives the function.

A coroutine keeps its parameters and locals only until it finishes: an awaitable that refers
to one of them by reference or view is refused when the coroutine hands it on past its end, as a
function that is no coroutine does past its return: handed to `co_spawn` (directly or named
first) with a completion token that runs it on its own (`detached`, a handler, `use_future`),
or with `deferred` and the operation stored or run later (`std::move(op)(handler)`, a parallel
group's `async_wait(wait_for_all(), token)` with such a token); stored in a member, a container
or a task set that the coroutine does not await later in its block (`co_await std::move(op_)`,
`co_await tasks.join()`). A future that the statements after the spawn wait for (`done.get()`),
with nothing between that may leave the block (a return, an `ASSERT_...`, a `break` that is not
an inner braced loop's or switch's own, nor the future replaced, moved or handed to a helper,
whose wait the check cannot see), is waited for. The
wait (or the later await) counts only where the block reaches it whenever it goes on: in its
own statements or a plain block among them, not under an `if`, a loop, a `case`, a `try`, a
`&&` or a lambda's body, and not through another object of the holder's name that an inner
block declares. A lambda spawned detached that captures one by reference (`[&]`,
`[&name]`) is refused, from a coroutine or any function, unless spawned onto an io_context the
function owns and runs; for `[&]`, a name the lambda declares itself (a parameter, a local of
the same name) is the lambda's own, not the function's.

A call on an object reaches the class of the object where a declaration in the same file (in
scope at the call) or in the header beside it names its type; a library's class (`std::`,
`boost::`, `asio::`) reaches none of ours; any other call on an object reaches every class's
function of the name, and a finding says so. A free function's call reaches the namespace
written before it, or, unqualified, the coroutine lambda of that name or the innermost enclosing
namespace declaring it (all of them under a using-directive).

Usage: check_coroutine_forms.py [--root DIR] [PATH ...]
With no PATH, every C++ source under the project's code folders is read. Each finding is printed
as "FILE:LINE: message"; the exit status is 1 when anything was found, 0 otherwise. The
declarations are always read from the whole code base under DIR (and from the given PATHs).
"""

import argparse
import collections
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
    if WRAPPED_REFERENCE_FINDING in message or WRAPPED_VIEW_FINDING in message:
        return WRAPPED_ADVICE
    if DETACHED_CAPTURE_FINDING in message:
        return DETACHED_CAPTURE_ADVICE
    if INVOKED_LAMBDA_FINDING in message or INVOKED_CAPTURE_FINDING in message:
        return INVOKED_LAMBDA_ADVICE
    if LOCAL_FINDING in message:
        return LOCAL_ADVICE
    if KEPT_LOCAL_FINDING in message or DETACHED_LOCAL_FINDING in message or STORED_LOCAL_FINDING in message:
        return KEPT_LOCAL_ADVICE
    if REFERENCE_FINDING in message or VIEW_FINDING in message:
        return REFERENCE_ADVICE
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
# Library types whose values own something, matched on the end of the name as written
# (`nlohmann::json`, `boost::json::value`, `asio::ip::tcp::socket`, `tcp::socket`).
OWNING_LIBRARY_TYPES = ("nlohmann::json", "nlohmann::ordered_json", "json::value", "json::object", "json::array",
                        "json::string", "tcp::socket", "tcp::acceptor", "tcp::resolver", "stream_protocol::socket",
                        "stream_protocol::acceptor", "posix::stream_descriptor", "asio::steady_timer",
                        "asio::system_timer", "asio::basic_waitable_timer", "asio::ssl::stream",
                        "asio::experimental::channel", "asio::experimental::concurrent_channel", "beast::tcp_stream",
                        "http::request", "http::response", "beast::flat_buffer")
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
PUNCTUATORS_BY_FIRST = {}
for _punctuator in PUNCTUATORS:
    PUNCTUATORS_BY_FIRST.setdefault(_punctuator[0], []).append(_punctuator)
# Characters that begin only a punctuator (not a comment, string, number or continuation).
SIMPLE_PUNCTUATION = set("(){}[];,:<>=+-*&|!~^%?")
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
        if c in SIMPLE_PUNCTUATION:
            # Most tokens: a punctuator that no string, comment or number begins with.
            for punctuator in PUNCTUATORS_BY_FIRST.get(c, ()):
                if text.startswith(punctuator, i):
                    break
            else:
                punctuator = c
            tokens.append(Token("punct", punctuator, line, i, i + len(punctuator)))
            i += len(punctuator)
            continue
        if (c.isalpha() or c == "_") and c not in "uULR":
            word = IDENTIFIER.match(text, i)
            tokens.append(Token("identifier", word.group(0), line, i, word.end()))
            i = word.end()
            continue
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


def template_opener_before(tokens, index):
    """The index of the `<` that opens the template argument list whose `>` (or `>>`) stands right
    before INDEX; None where a `;` or a brace comes first or nothing opens it."""
    depth = 0
    i = index - 1
    while i >= 0:
        text = tokens[i].text
        if text == ">":
            depth += 1
        elif text == ">>":
            depth += 2
        elif text == "<":
            depth -= 1
            if depth == 0:
                return i
        elif text in (";", "{", "}"):
            return None
        i -= 1
    return None


def qualified_name_before(tokens, index):
    """The qualified name (e.g. `std::string`) whose last identifier ends right before INDEX,
    skipping a template argument list; returns (name, index of its first token)."""
    i = index - 1
    if i >= 0 and tokens[i].text in (">", ">>"):
        opener = template_opener_before(tokens, index)
        if opener is None:
            return None, index
        i = opener - 1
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


def temporaries_in_arguments(tokens, partner, start, end, declarations, context=None):
    """Finds what builds a class temporary inside the operand [START, END).

    The operand's own outermost call builds the awaitable, which is sound; a braced list, a
    capturing lambda, a class built by name (`Type(...)`, `std::string(...)`) or a call that
    returns an owning class by value anywhere in it is not."""
    findings = []
    i = start
    while i < end:
        token = tokens[i]
        text = token.text
        if text == "[" and is_lambda_introducer(tokens, i):
            extent = lambda_extent(tokens, partner, i)
            if extent is not None and extent[2] is not None:
                captures, _, body_end = extent
                if captures:
                    findings.append((token.line, "capturing lambda built inside a co_await operand"))
                if is_text(tokens, body_end + 1, "(") and partner.get(body_end + 1) is not None:
                    # Called where it is built (`co_await [&]() -> awaitable<void> {...}()`): its
                    # by-value parameters are objects of the operand too.
                    called = coroutine_lambda_parameters(tokens, partner, declarations, i)
                    if called is not None:
                        fewest, most, by_value, references = called
                        built = declarations._add_taker("", False, [Token("identifier", "auto", 0)], fewest, most,
                                                        by_value, references, "", "", declarations.owning_types(),
                                                        into={}, deduced=True)[2]
                        if built:
                            findings.append((token.line, f"the lambda called where it is built {built}, "
                                                         f"{PARAMETER_FINDING}"))
                # The body is a function of its own; its awaits are checked where they stand.
                i = body_end + 1
                continue
        if text == "?" and literal_in_branch(tokens, i, end):
            findings.append((token.line, BRANCH_FINDING))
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
                if context is not None:
                    site, owner = call_site(context, tokens, name, first)
                else:
                    site, owner = None, parts[-2] if kind == "member" and len(parts) > 1 else None
                built = declarations.parameter_temporary(
                    parts[-1], kind, len(split_at_commas(tokens, i + 1, close)), owner, site)
                if built:
                    unsure = UNKNOWN_CLASS_NOTE if kind == "member" and is_member_call(tokens, first) \
                        and owner is None else ""
                    findings.append((token.line, f"`{name}(...)` {built}, {PARAMETER_FINDING}{unsure}"))
            if name is not None and not outermost:
                if name.split("::")[-1] in OWNING_LIBRARY_CALLS and not is_member_call(tokens, first):
                    findings.append((token.line, f"operations built by `{name}(...)` inside a co_await operand"))
                elif builds_class_by_name(tokens, name, first):
                    findings.append((token.line, f"class temporary `{name}(...)` built inside a co_await operand"))
                elif not name.startswith("std::") and declarations.returns_owning(
                        name.split("::")[-1], call_kind(tokens, name, first)) and not (
                        context is not None and is_member_call(tokens, first)
                        and object_class(context, tokens, first)[1]):
                    findings.append((token.line,
                                     f"class temporary returned by `{name}(...)` inside a co_await operand"))
        i += 1
    return findings


def lambda_parts(tokens, partner, index):
    """For a lambda introduced at INDEX: (its captures' `]`, its parameter list's `(` or None,
    the tokens of its trailing return type or None, its body's `{`, its body's `}`), or None."""
    extent = lambda_extent(tokens, partner, index)
    if extent is None or extent[2] is None:
        return None
    _, body, body_end = extent
    close = partner[index]
    parameters = close + 1 if is_text(tokens, close + 1, "(") and partner.get(close + 1) is not None else None
    result = None
    k = partner[parameters] + 1 if parameters is not None else close + 1
    while k < body and tokens[k].text != "->":
        k += 1
    if k < body:
        result = tokens[k + 1:body]
    return close, parameters, result, body, body_end


def coroutine_lambda_parameters(tokens, partner, declarations, index):
    """The parameters (as parameter_list reads them) of the lambda introduced at INDEX when it
    is a coroutine (its body awaits, yields or co_returns) or its written result is an
    awaitable; else None."""
    parts = lambda_parts(tokens, partner, index)
    if parts is None:
        return None
    _, parameters, result, body, body_end = parts
    if not is_coroutine_body(tokens, partner, body + 1, body_end) and not (
            result and declarations.owning_types() is not None
            and declarations.returns_awaitable(outermost_name(result), "")):
        return None
    if parameters is None:
        return 0, 0, [], []
    return parameter_list(tokens, parameters + 1, partner[parameters], set())


def level_zero_stop(tokens, start, end, stops_at):
    """The index of the first token of TOKENS[START:END] outside brackets for whose text STOPS_AT
    is true, else of the closer that leaves the bracket START stands in, else END."""
    level = 0
    i = start
    while i < end:
        text = tokens[i].text
        if text in OPENERS:
            level += 1
        elif text in CLOSERS:
            level -= 1
            if level < 0:
                break
        elif level == 0 and stops_at(text):
            break
        i += 1
    return i


def conditional_branches(tokens, question, end):
    """The [first, last) spans of the two branches of the `?` at QUESTION, within [.., END)."""
    nested = 0

    def own_colon(text):
        nonlocal nested
        if text == "?":
            nested += 1
        elif text == ":":
            if nested == 0:
                return True
            nested -= 1
        return False

    colon = level_zero_stop(tokens, question + 1, end, own_colon)
    if colon >= end or tokens[colon].text != ":":
        return None
    last = level_zero_stop(tokens, colon + 1, end, lambda text: text in (",", ";"))
    return (question + 1, colon), (colon + 1, last)


def literal_in_branch(tokens, question, end):
    """Whether a branch of the conditional at QUESTION converts a string literal (alone, in an
    operator expression or as a call's argument) where the other branch is not a lone literal:
    the string built from it inside the branch is destroyed twice."""
    branches = conditional_branches(tokens, question, end)
    if branches is None:
        return False
    lone = [last - first == 1 and tokens[first].kind == "string" for first, last in branches]
    if all(lone):
        return False  # both a `const char*`: nothing is built until the conditional's result is
    return any(tokens[k].kind == "string" for first, last in branches for k in range(first, last))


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
        return 0, 0, [], []
    fewest = 0
    most = len(spans)
    by_value = []
    references = []
    for position, (first, last) in enumerate(spans):
        part = []
        defaulted = None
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
                defaulted = tokens[i + 1:last]  # the default argument, as written
                break
            if token.text not in ("const", "volatile"):
                part.append(token)
            i += 1
        if any(t.text == "..." for t in part):
            most = None  # a pack or C's variadic arguments: any number, none too
            if len(part) == 1:
                continue
        elif defaulted is None:
            fewest += 1
        if not part:
            continue
        if top_level_indirection(part):
            referred = top_level_reference(part)
            if referred:
                bare = [t.text for t in referred if t.text not in ("&", "&&", "...")]
                deduced = len(bare) == 1 and (bare[0] in type_parameters or bare[0] == "auto")
                # What a temporary may bind to: a `const T&` (its `const` was left out of PART) or a `T&&`.
                binds = referred[-1].text == "&&" or any(
                    text == "const" for _, text in outside_template_arguments(tokens[first:last]))
                references.append(ReferenceParameter(position, referred, any(t.text == "..." for t in part), False,
                                                     deduced, defaulted or None, binds))
            continue
        type_tokens = part
        if len(part) > 1 and part[-1].kind == "identifier" and part[-2].text != "::":
            type_tokens = part[:-1]  # the parameter's name
        if type_tokens[-1].text == "...":
            type_tokens = type_tokens[:-1]
        if not type_tokens:
            continue
        names = qualified_names(type_tokens, 0, len(type_tokens))
        if names and names[0].removeprefix("::") in VIEWING_TYPES:
            # A view keeps what it views no longer than a reference would.
            references.append(ReferenceParameter(position, type_tokens, any(t.text == "..." for t in part), True,
                                                 False, defaulted or None, True))
        alone = type_tokens[0].text if len(type_tokens) == 1 else None
        if alone in type_parameters or alone == "auto" or (
                names and names[0].removeprefix("::") in CALLABLE_STANDARD_TYPES):
            by_value.append((position, "callable", type_tokens))
        else:
            by_value.append((position, "value", type_tokens))
    return fewest, most, by_value, references


def parameter_names(tokens, start, end):
    """{position: name} of the parameters of the list TOKENS[START:END] taken by reference that
    are named (`const RepoPath& p`)."""
    names = {}
    for position, (first, last) in enumerate(split_at_commas(tokens, start, end)):
        stop = level_zero_stop(tokens, first, last, lambda text: text == "=")
        if stop - first >= 2 and tokens[stop - 1].kind == "identifier" and tokens[stop - 2].text in ("&", "&&") \
                and tokens[stop - 1].text not in NOT_A_TYPE:
            names[position] = tokens[stop - 1].text
    return names


# A parameter a coroutine keeps a reference to: its position, its type's tokens (up to its last
# `&`), whether it is a pack, whether it is a view taken by value (`std::string_view`), whether
# its type is deduced (a template's `const T&`, `auto&&`: it binds any argument as it is), the
# tokens of its default argument (None when it has none) and whether a temporary may bind to it
# (a `const T&` or a `T&&`, not a `T&`; a view always).
ReferenceParameter = collections.namedtuple("ReferenceParameter", "position type_tokens pack view deduced default binds")


def parenthesis_depth(part):
    depth = 0
    for token in part:
        text = token.text
        if text in OPENERS:
            depth += 1
        elif text in CLOSERS:
            depth -= 1
    return depth


def outside_template_arguments(part):
    """(index, text) of each token of the parameter PART that stands outside its template argument
    lists (from a `<` after a name to its `>`), those brackets left out."""
    angle = 0
    for index, token in enumerate(part):
        text = token.text
        if text == "<" and index > 0 and part[index - 1].kind == "identifier":
            angle += 1
        elif text == ">" and angle:
            angle -= 1
        elif text == ">>" and angle:
            angle = max(0, angle - 2)
        elif angle == 0:
            yield index, text


def top_level_indirection(part):
    """Whether the parameter PART is a reference or a pointer (a `&`, `&&` or `*` outside its
    template arguments), or a function pointer or reference (brackets at its own level)."""
    # Brackets in template arguments (`std::function<void(int&)>`) are skipped whole.
    return any(text in ("&", "&&", "*", "(") for _, text in outside_template_arguments(part))


def top_level_reference(part):
    """For a parameter PART taken by reference (`const T&`, `T&&`, `const auto&`), the tokens of
    its type up to the last `&` or `&&` outside template arguments; None for a pointer, a
    function pointer or reference, or a parameter taken otherwise."""
    last = None
    for index, text in outside_template_arguments(part):
        if text == "(":
            return None
        if text in ("&", "&&", "*"):
            last = index
    if last is None or part[last].text == "*":
        return None
    return part[:last + 1]


def type_text(type_tokens):
    """A parameter's type as written, for a message."""
    text = ""
    for token in type_tokens:
        if text and token.kind == "identifier" and (text[-1].isalnum() or text[-1] in "_>"):
            text += " "
        text += token.text + (" " if token.text == "," else "")
    return text


# Words of a declaration's return type that are no part of the type's name.
SPECIFIERS = {"static", "inline", "virtual", "constexpr", "consteval", "explicit", "friend", "typename", "const",
              "volatile", "extern", "nodiscard", "maybe_unused", "struct", "class"}


def outermost_name(type_tokens):
    """The name of the type TYPE_TOKENS spells as a whole (`asio::awaitable` of
    `[[nodiscard]] static asio::awaitable<std::vector<int>>`); "" when none."""
    for name in qualified_names(type_tokens, 0, len(type_tokens)):
        if name not in SPECIFIERS:
            return name.removeprefix("::")
    return ""


def result_category(type_tokens):
    """A return type's result: "held" for a reference or pointer, "unknown" for a deduced type,
    "temporary" for any other value."""
    texts = [t.text for t in type_tokens]
    if not texts:
        return "unknown"  # no result written before the name (a declaration cut short)
    if texts[-1] in ("&", "&&", "*"):
        return "held"
    if "auto" in texts or "decltype" in texts:
        return "unknown"
    return "temporary"


def is_template_parameter(tokens, index):
    """Whether the `class` or `struct` at INDEX brings in a template's type parameter
    (`template <class T, class... Ts>`), not a class of its own."""
    if is_text(tokens, index - 1, "<", ","):
        return True
    return is_text(tokens, index + 1, "...") or is_text(tokens, index + 2, ",", ">", ">>", "=", "...")


def template_head_before(tokens, index):
    """The [first, last) span of the parameters of `template <...>` ending right before INDEX, or None."""
    if not is_text(tokens, index - 1, ">", ">>"):
        return None
    i = template_opener_before(tokens, index)
    if i is None or i < 1 or not is_text(tokens, i - 1, "template"):
        return None
    return i + 1, index - 1


def last_tokens_memo(function):
    """FUNCTION of a file's tokens alone, kept for the last tokens it was given: each file's
    are read by several steps in a row."""
    last = [None, None]

    def memo(tokens):
        if last[0] is not tokens:
            last[1] = function(tokens)
            last[0] = tokens
        return last[1]

    memo.__doc__ = function.__doc__
    return memo


@last_tokens_memo
def namespace_openers(tokens):
    """The index of each named namespace's `{` -> its name as written (`a::b`)."""
    bodies = {}
    for index, token in enumerate(tokens):
        if token.text != "namespace" or token.kind != "identifier":
            continue
        parts = []
        i = index + 1
        while i < len(tokens) and (tokens[i].kind == "identifier" or tokens[i].text == "::") and len(parts) < 16:
            if tokens[i].kind == "identifier" and tokens[i].text != "inline":
                parts.append(tokens[i].text)
            i += 1
        if is_text(tokens, i, "{"):
            bodies[i] = "::".join(parts)
    return bodies


def enclosing_namespace(spans, index):
    """The namespace (`a::b`) the token at INDEX stands in, from SPANS [(open, close, name)]."""
    return "::".join(name for open_, close, name in spans if name and open_ < index and (close is None or index < close))


class Declarations:
    """What the code base declares: the classes that own something and each function name's
    return kinds ("owning", "plain" or "unknown")."""

    def __init__(self):
        self.type_mentions = {}  # class or alias name -> the names its members, bases or target mention
        self.type_destructor = set()  # classes that declare a destructor
        self.aliases = set()  # names given by `using Name = ...`
        self.type_bases = {}  # class name -> the last names of its bases
        self.alias_heads = {}  # alias name -> the outermost type of each of its targets
        self.alias_places = {}  # alias name -> [(the namespace declaring it, its target's outermost type)]
        self.function_returns = {}  # (name, member or not) -> {kind}
        self.function_types = []  # (name, member or not, the tokens of its return type)
        # (name, member or not, the tokens of its return type, its parameters (see parameter_list),
        # its class's name for a member)
        self.function_parameters = []
        # For each of function_parameters, a deduced result's returned calls (see returned_calls), else None.
        self.function_deduced = []
        # For each of function_parameters, the body of a function that is no coroutine (tokens,
        # brackets, its `{`, its `}`, {position: name} of its reference parameters), else None:
        # what it does with a reference parameter tells whether its awaitable keeps one.
        self.function_bodies = []
        # The name of each object declared at a namespace's or a class's level (a constant a
        # default argument may name) -> {(its type's name as written, "value", "reference" or
        # "pointer" (an array too))}.
        self.object_types = {}
        # The signatures of the aliases of a function wrapper type (`using Hook =
        # std::function<R(Args)>;`): alias name -> [(the result's tokens, its parameters)].
        self.function_aliases = {}
        # The members declared of a type that may be such an alias, judged once every alias is
        # read: [(the type's name, the member's name, the class, the namespace)].
        self.alias_members = []
        # The parameters (see parameter_list) of each class member of a standard function wrapper
        # type with a written signature, by the member's name.
        self.wrapper_members = {}
        # The same by (the class's name, the member's name), for an aggregate's initialiser.
        self.class_wrapper_members = {}
        # class name -> {the names of its data members in order, or None when it is no
        # aggregate (a base, a constructor)}: one entry per class of the name declared.
        self.aggregate_members = {}
        self._deduced_awaitables = None
        self._takers = None
        self._owning = None
        self._awaitable_takers = None
        self._function_alias_names = None
        self._functions_by_name = None

    def add_source(self, text, tokens=None, partner=None):
        if tokens is None:
            tokens = tokenize(text)
            partner = match_brackets(tokens)
        self._add_types(tokens, partner)
        self._add_functions(tokens, partner)
        self._add_objects(tokens, partner)
        self._add_function_objects(tokens, partner)
        self._owning = None
        self._takers = None
        self._awaitable_takers = None
        self._deduced_awaitables = None
        self._function_alias_names = None
        self._functions_by_name = None

    def _add_types(self, tokens, partner):
        namespaces = None
        for index, token in enumerate(tokens):
            if token.text == "using" and index + 3 < len(tokens) and tokens[index + 1].kind == "identifier" \
                    and tokens[index + 2].text == "=":
                end = index + 3
                while end < len(tokens) and tokens[end].text != ";":
                    end += 1
                self.type_mentions.setdefault(tokens[index + 1].text, []).extend(
                    qualified_names(tokens, index + 3, end))
                self.aliases.add(tokens[index + 1].text)
                head = outermost_name(tokens[index + 3:end])
                self.alias_heads.setdefault(tokens[index + 1].text, set()).add(head)
                if namespaces is None:
                    namespaces = [(open_, partner.get(open_), name) for open_, name in namespace_openers(tokens).items()]
                self.alias_places.setdefault(tokens[index + 1].text, []).append(
                    (enclosing_namespace(namespaces, index), head))
                continue
            if token.text not in ("struct", "class") or is_text(tokens, index - 1, "enum"):
                continue
            if index + 1 >= len(tokens) or tokens[index + 1].kind != "identifier" or is_template_parameter(tokens, index):
                continue
            name = tokens[index + 1].text
            i = index + 2
            while i < len(tokens) and tokens[i].text not in ("{", ";", "(", ")", "="):
                i += 1
            if i >= len(tokens) or tokens[i].text != "{" or partner.get(i) is None:
                continue
            mentions = self.type_mentions.setdefault(name, [])
            bases = qualified_names(tokens, index + 2, i)
            mentions.extend(bases)  # the bases
            self.type_bases.setdefault(name, set()).update(
                base.split("::")[-1] for base in bases if base not in ("public", "protected", "private", "virtual",
                                                                        "final"))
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
        class_templates = {}  # the index of a class template's body `{` -> its type parameters
        namespace_bodies = namespace_openers(tokens)
        for index, token in enumerate(tokens):
            if token.text in ("struct", "class") and not is_text(tokens, index - 1, "enum") \
                    and not is_template_parameter(tokens, index):
                i = index + 1
                while i < len(tokens) and tokens[i].text not in ("{", ";", "(", ")", "="):
                    i += 1
                if i < len(tokens) and tokens[i].text == "{":
                    class_bodies[i] = tokens[index + 1].text if tokens[index + 1].kind == "identifier" else ""
                    head = template_head_before(tokens, index)
                    if head:
                        class_templates[i] = template_type_parameters(tokens, *head)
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
            deduced = None
            if tokens[close + 1].text == "->":
                # A trailing return type: up to the body or the end of the declaration.
                j = close + 2
                trailing = []
                while j < len(tokens) and tokens[j].text not in ("{", ";", "="):
                    trailing.append(tokens[j])
                    j += 1
                type_tokens = trailing
            elif result_category(type_tokens) == "unknown":
                # A deduced result (`auto f(...) { return look(p); }`): what its returns call.
                body = close + 1
                while body < len(tokens) and tokens[body].text in BEFORE_BODY:
                    body += 1
                if is_text(tokens, body, "{") and partner.get(body) is not None:
                    deduced = returned_calls(tokens, partner, body, partner[body])
            self.function_types.append((name, member, type_tokens))
            type_parameters = template_type_parameters(tokens, *template_head) if template_head else set()
            for brace in braces:
                # A member of a class template: the class's parameters are template types too.
                type_parameters |= class_templates.get(brace, set())
            namespace = "::".join([namespace_bodies[b] for b in braces if namespace_bodies.get(b)] + [
                tokens[k].text for k in range(first, index - 1, 2) if not member])
            self.function_parameters.append(
                (name, member, type_tokens, parameter_list(tokens, index + 1, close, type_parameters), owner,
                 namespace))
            self.function_deduced.append(deduced)
            self.function_bodies.append(self._plain_body(tokens, partner, index, close))

    def _add_objects(self, tokens, partner):
        """The objects declared outside any function: at the file's level, in a namespace or as a
        class's member (a static one, a constant)."""
        outer = set(namespace_openers(tokens))
        for index, token in enumerate(tokens):
            if token.text in ("struct", "class") and not is_text(tokens, index - 1, "enum"):
                i = index + 1
                while i < len(tokens) and tokens[i].text not in ("{", ";", "(", ")", "=") and i - index < 64:
                    i += 1
                if is_text(tokens, i, "{"):
                    outer.add(i)
        for name, declarations in declared_variables(tokens, partner).items():
            for declaration in declarations:
                if declaration.end is not None and partner.get(declaration.end) not in outer:
                    continue
                if is_text(tokens, declaration.index + 1, "(", ")", ","):
                    continue  # a function, or one's parameter
                kind = "pointer" if is_text(tokens, declaration.index + 1, "[") else declaration.indirection
                self.object_types.setdefault(name, set()).add((declaration.written, kind))

    def _add_function_objects(self, tokens, partner):
        """Each member of a standard function wrapper type (`std::function<R(Args)> name_;`) as a
        member function of its name: a call through it passes its arguments on to whatever it
        holds, a coroutine lambda taking them by reference as likely as any other target, so it
        is judged by the wrapper's signature. A variable or parameter of such a type is its own
        file's (see FileContext)."""
        for name, _, member, owner, namespace, result, parameters in function_objects(tokens, partner):
            if member:
                self.wrapper_members.setdefault(name, []).append(parameters)
                self.class_wrapper_members.setdefault((owner, name), []).append(parameters)
                self.function_parameters.append((name, True, result, parameters, owner, namespace))
                self.function_deduced.append(None)
                self.function_bodies.append(None)
        for alias, signature in function_aliases(tokens, partner):
            self.function_aliases.setdefault(alias, []).append(signature)
        for name, members in aggregate_classes(tokens, partner):
            self.aggregate_members.setdefault(name, set()).add(members)
        for name, _, member, owner, namespace, alias in alias_typed_objects(tokens, partner):
            if member:
                self.alias_members.append((alias, name, owner, namespace))

    def function_alias(self, name):
        """(the result's tokens, its parameters) of the function wrapper alias NAME when the code
        base declares it with one signature throughout, itself or through aliases of one target
        each (`using Hook = Base;`, `Base` such an alias); else None."""
        for _ in range(8):
            signatures = self.function_aliases.get(name)
            if signatures:
                if any(written != signatures[0][0] for written, _ in signatures):
                    return None
                return signatures[0][1]
            heads = self.alias_heads.get(name)
            if not heads or len(heads) != 1 or not next(iter(heads)):
                return None
            target = next(iter(heads)).split("::")[-1]
            if target == name:
                return None
            name = target
        return None

    def aggregate_member_signatures(self, class_name, position, count):
        """The parameters of each signature of the function wrapper member (written or through
        an alias) that the element at POSITION of COUNT sets in an initialiser without
        designators of the aggregate CLASS_NAME (`Hooks h{1, [...]}`); empty when the class is
        declared more than once alike, is no aggregate, has fewer members or that member is of
        another type."""
        shapes = self.aggregate_members.get(class_name, set())
        if len(shapes) != 1:
            return []
        members = next(iter(shapes))
        if members is None or count > len(members):
            return []
        member = members[position]
        signatures = list(self.class_wrapper_members.get((class_name, member), ()))
        for alias, member_name, owner, _ in self.alias_members:
            if member_name == member and owner == class_name:
                signature = self.function_alias(alias)
                if signature is None:
                    return []
                signatures.append(signature[1])
        return signatures

    def member_wrapper_signatures(self, name):
        """The parameters of every signature of a function wrapper member NAME of any class (one
        of a wrapper alias too); empty when some member of that name is of another type."""
        signatures = list(self.wrapper_members.get(name, ()))
        for alias, member_name, _, _ in self.alias_members:
            if member_name == name:
                signature = self.function_alias(alias)
                if signature is None:
                    return []
                signatures.append(signature[1])
        return signatures

    def parameter_wrapper_signatures(self, name, position, arguments):
        """The parameters of the function wrapper signature that each function NAME taking
        ARGUMENTS arguments has at POSITION (`void set(Hook h)`, `void set(const
        std::function<R(Args)>& h)`); empty when some such function has another type there or
        none is declared."""
        if self._functions_by_name is None:
            self._functions_by_name = {}
            for entry in self.function_parameters:
                self._functions_by_name.setdefault(entry[0], []).append(entry)
        signatures = []
        for _, _, _, (fewest, most, by_value, references), _, _ in self._functions_by_name.get(name, ()):
            if not (fewest <= arguments and (most is None or arguments <= most)):
                continue
            written = [type_tokens for at, _, type_tokens in by_value if at == position] + [
                parameter.type_tokens[:-1] for parameter in references
                if parameter.position == position and not parameter.view and parameter.type_tokens[-1].text in (
                    "&", "&&")]
            signature = wrapper_type_signature(written[0], self) if written else None
            if signature is None:
                return []
            signatures.append(signature)
        return signatures

    def function_alias_names(self):
        """The names of every function wrapper alias function_alias reads a signature of."""
        if self._function_alias_names is None:
            self._function_alias_names = {name for name in set(self.function_aliases) | self.aliases
                                          if self.function_alias(name) is not None}
        return self._function_alias_names

    @staticmethod
    def _plain_body(tokens, partner, opener, close):
        """(tokens, brackets, the body's `{`, its `}`, {position: name}) of the function whose
        parameter list spans [OPENER, CLOSE] when it has a body that neither awaits, yields nor
        co_returns and it names a reference parameter; else None."""
        body = close + 1
        steps = 0
        while body < len(tokens) and tokens[body].text not in ("{", ";", "=") and steps < 64:
            steps += 1
            if tokens[body].text in ("(", "[") and partner.get(body) is not None:
                body = partner[body]  # `noexcept(...)`, an attribute
            body += 1
        if not is_text(tokens, body, "{") or partner.get(body) is None:
            return None
        end = partner[body]
        if is_coroutine_body(tokens, partner, body + 1, end):
            return None
        names = parameter_names(tokens, opener + 1, close)
        return (tokens, partner, body, end, names) if names else None

    def _copied_positions(self, at):
        """The positions of the reference parameters of the function at AT (in
        function_parameters), no coroutine, that its awaitable keeps no reference to: every use
        of the parameter's name in its body is a whole argument of the call it returns (`return
        look(p);`, or a local named from it and returned), where every function of that name
        takes the argument by value (copied into the callee's frame as the call is made)."""
        return self.copied_in(self.function_bodies[at])

    def copied_in(self, plain):
        """_copied_positions of a body as _plain_body reads it (None: none)."""
        if plain is None:
            return set()
        tokens, partner, body, end, names = plain
        copied = set()
        for position, name in names.items():
            uses = [i for i in range(body + 1, end) if tokens[i].text == name and tokens[i].kind == "identifier"
                    and not is_text(tokens, i - 1, ".", "->", "::")]
            if uses and len(uses) <= 16 and all(self._copied_at(tokens, partner, body, end, use) for use in uses):
                copied.add(position)
        return copied

    def _copied_at(self, tokens, partner, body, end, use):
        """Whether the name at USE is a whole argument of a returned call that takes it by value."""
        at = use
        for _ in range(4):
            opener = at - 1
            level = 0
            while opener > body:
                text = tokens[opener].text
                if text in CLOSERS:
                    level += 1
                elif text in OPENERS:
                    if level == 0:
                        break
                    level -= 1
                elif level == 0 and text in (";", "{", "}"):
                    return False
                opener -= 1
            if opener <= body or tokens[opener].text != "(" or partner.get(opener) is None:
                return False
            name, first = qualified_name_before(tokens, opener)
            if name not in PASSING_STANDARD_CALLS or named_argument(tokens, partner, first, partner[opener] + 1) != use:
                break
            at = first  # `std::move(p)`: the argument is the whole of it
        close = partner[opener]
        spans = split_at_commas(tokens, opener + 1, close)
        position = next((k for k, (a, b) in enumerate(spans) if a <= use < b), None)
        if position is None or named_argument(tokens, partner, *spans[position]) != use:
            return False
        name, first = qualified_name_before(tokens, opener)
        if name is None or name.startswith("std::") or name in NOT_A_TYPE:
            return False
        start = expression_start(tokens, first)
        if start is None or not is_text(tokens, close + 1, ";"):
            return False
        if not is_text(tokens, start - 1, "return"):
            if not (is_text(tokens, start - 1, "=") and start >= 3 and is_text(tokens, start - 3, "auto")
                    and returned_later(tokens, tokens[start - 2].text, close + 1)):
                return False
        last = name.split("::")[-1]
        reached = [overload for overload in self.reached_overloads(last, call_kind(tokens, name, first), len(spans))
                   if overload[0] <= len(spans) and (overload[1] is None or len(spans) <= overload[1])]
        return bool(reached) and all(
            overload[5] and position in overload[4]
            and all(parameter.position != position and not parameter.pack for parameter in overload[6])
            for overload in reached)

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
        # Aliases of an awaitable (`IoTask<T>`) are awaitables too: those whose every target is
        # one as a whole (not a function or result holding one). An alias name given to other
        # types elsewhere in the code base is no awaitable here; a function's result of that name
        # is judged by its namespace (returns_awaitable).
        self._awaitables = {"awaitable"}
        changed = True
        while changed:
            changed = False
            for name in self.aliases:
                heads = self.alias_heads.get(name, set())
                if name not in self._awaitables and heads and all(
                        head.split("::")[-1] in self._awaitables for head in heads):
                    self._awaitables.add(name)
                    changed = True
        # An alias name given to an awaitable in one namespace and to another type in another
        # (`transport::TransportResult` against `storage::TransportResult`) is told apart by the
        # namespace of the function returning it (see returns_awaitable).
        self._maybe_awaitables = set(self._awaitables)
        changed = True
        while changed:
            changed = False
            for name in self.aliases:
                if name not in self._maybe_awaitables and any(
                        head.split("::")[-1] in self._maybe_awaitables for head in self.alias_heads.get(name, ())):
                    self._maybe_awaitables.add(name)
                    changed = True
        owning -= self._awaitables
        self._owning = owning
        self.function_returns = {}
        self.function_results = {}
        for name, member, type_tokens in self.function_types:
            self.function_returns.setdefault((name, member), set()).add(self._return_kind(type_tokens, owning))
            self.function_results.setdefault((name, member), set()).add(result_category(type_tokens))
        return owning

    @staticmethod
    def _mention_owns(mention, owning):
        if mention in OWNING_STANDARD_TYPES or mention.removeprefix("::") in OWNING_STANDARD_TYPES:
            return True
        if any(mention == t or mention.endswith("::" + t) for t in OWNING_LIBRARY_TYPES):
            return True
        last = mention.split("::")[-1]
        if len(last) == 1:
            return False  # one capital letter: a template's parameter (a local alias `T` elsewhere is not it)
        return not mention.startswith("std::") and last in owning

    def _return_kind(self, type_tokens, owning):
        texts = [t.text for t in type_tokens]
        if not texts:
            return "unknown"  # no result written before the name (a declaration cut short)
        if texts[-1] in ("&", "&&", "*"):
            return "plain"
        names = qualified_names(type_tokens, 0, len(type_tokens))
        if any(n.split("::")[-1] in self._awaitables for n in names):
            return "plain"
        if "auto" in texts or "decltype" in texts:
            return "unknown"
        return "owning" if any(self._mention_owns(n, owning) for n in names) else "plain"

    def parameter_temporary(self, name, call, arguments, owner=None, site=None):
        """What a call of NAME (CALL: "member", "free" or "either") with ARGUMENTS arguments builds
        in the caller as a by-value parameter of a function returning an awaitable: a callable
        (or another object of a template type), or an object of a type that owns something; None
        when nothing. The overloads the call reaches are those whose parameter count fits; when
        none fits (the count is unsure), every overload of the name is taken, and one that builds
        such a parameter refuses the call. A call through a class's name (OWNER, `Type::f()`) or
        on an object whose class is known reaches that class's members when the code base
        declares any; SITE tells the namespaces apart (see reached_overloads)."""
        for overload in self.reached_overloads(name, call, arguments, owner, site):
            if overload[2]:
                return overload[2]
        return None

    def reference_parameters(self, name, call, arguments, owner=None, site=None):
        """{position: ReferenceParameter} of the parameters taken by reference or as a view
        (`std::string_view`, `std::span`, `std::initializer_list`) by the overloads of a call (as
        parameter_temporary reaches them, of the count called), when every one of them returns
        an awaitable; a position the call leaves out is there when an overload's parameter there
        has a default argument. Where overloads differ, a deduced type (which binds the argument
        as it is) and a default argument are kept."""
        return self.reference_parameters_agreed(name, call, arguments, owner, site)[0]

    def reference_parameters_agreed(self, name, call, arguments, owner=None, site=None):
        """reference_parameters, and {position: [the parameter of each overload reached]} for
        the positions at which every overload reached takes a reference or, for a view, a view:
        there what the argument names may be judged against the parameters'."""
        references = {}
        reached = [overload for overload in self.reached_overloads(name, call, arguments, owner, site)
                   if overload[0] <= arguments and (overload[1] is None or arguments <= overload[1])]
        if not reached or not all(overload[5] for overload in reached):
            return {}, {}  # the call may reach a function returning something else
        agreed = None
        for overload in reached:
            here = {parameter.position: parameter for parameter in overload[6]
                    if parameter.position < arguments and not parameter.pack}
            if agreed is None:
                agreed = {position: [parameter] for position, parameter in here.items()}
            else:
                agreed = {position: known + [here[position]] for position, known in agreed.items()
                          if position in here and here[position].view == known[0].view}
        for overload in reached:
            for parameter in overload[6]:
                position = parameter.position
                if position >= arguments:
                    if parameter.default is not None and not parameter.pack:
                        known = references.get(position)
                        if known is None or known.default is None:
                            references[position] = parameter
                    continue
                for at in range(position, max(arguments, position + 1) if parameter.pack else position + 1):
                    known = references.get(at)
                    if known is None or (parameter.deduced and not known.deduced):
                        references[at] = parameter
        return references, agreed

    def reached_overloads(self, name, call, arguments, owner=None, site=None):
        """The overloads a call reaches, as parameter_temporary decides them: [(the fewest
        arguments, the most, what the call builds or None, the class, the by-value positions,
        whether it returns an awaitable, the by-reference parameters, the namespace)]. SITE is a
        CallSite: the qualifier written (`paths::` of `paths::f()`) and the namespace the call
        stands in choose among free functions of the name in different namespaces."""
        if self._takers is None:
            owning = self.owning_types()
            self._takers = {}
            plain = []
            deduced = self.deduced_awaitables()
            for at, (function, member, type_tokens, (fewest, most, by_value, references), declared_in, namespace) \
                    in enumerate(self.function_parameters):
                added = self._add_taker(function, member, type_tokens, fewest, most, by_value, references,
                                        declared_in, namespace, owning, deduced=at in deduced)
                if references and self.function_bodies[at] is not None:
                    plain.append(((function, member), added, at))
            # A reference parameter that a function, no coroutine, only copies into its callee's
            # frame is not kept by the awaitable it returns.
            narrowed = []
            for key, overload, at in plain:
                copied = self._copied_positions(at)
                if copied:
                    narrowed.append((key, overload, tuple(overload[:6]) + (
                        [parameter for parameter in overload[6] if parameter.position not in copied],)
                        + tuple(overload[7:])))
            for key, old, new in narrowed:
                self._takers[key] = [new if overload is old else overload for overload in self._takers[key]]
            # A member of a function wrapper alias, judged by the alias's signature.
            for alias, member_name, holder, declared_namespace in self.alias_members:
                signature = self.function_alias(alias)
                if signature is not None:
                    result, (fewest, most, by_value, references) = signature
                    self._add_taker(member_name, True, result, fewest, most, by_value, references, holder,
                                    declared_namespace, owning)
        if name in NOT_A_TYPE:
            return []
        keys = [(name, True), (name, False)] if call == "either" else [(name, call == "member")]
        overloads = [overload for key in keys for overload in self._takers.get(key, [])]
        if site is not None:
            overloads = site.local_overloads(name) + overloads
            if site.library_object:
                return []  # a call on an object of a library's type reaches none of ours
        if owner and any(overload[3] == owner for overload in overloads):
            overloads = [overload for overload in overloads if overload[3] == owner]
        if site is not None and call != "member":
            overloads = site.narrow_namespaces(name, overloads)
        reached = [overload for overload in overloads
                   if overload[0] <= arguments and (overload[1] is None or arguments <= overload[1])]
        return reached or overloads

    def _add_taker(self, function, member, type_tokens, fewest, most, by_value, references, declared_in, namespace,
                   owning, into=None, deduced=False):
        awaitable = deduced or self.returns_awaitable(outermost_name(type_tokens), namespace)
        built = None
        for _, kind, parameter in by_value if awaitable else ():
            if kind == "callable":
                built = CALLABLE_FINDING  # named before any other parameter
                break
            if built is None and self._parameter_owns(parameter, owning):
                built = f"{OWNING_FINDING} `{type_text(parameter)}`"
        takes_awaitable = any(outermost_name(parameter).split("::")[-1] in self._awaitables
                              for _, _, parameter in by_value)
        overload = (fewest, most, built, declared_in, {position for position, _, _ in by_value}, awaitable,
                    references, namespace, member, takes_awaitable)
        (self._takers if into is None else into).setdefault((function, member), []).append(overload)
        return overload

    def returns_awaitable(self, written, namespace):
        """Whether the type WRITTEN (as a function declared in NAMESPACE spells its result) is an
        awaitable: an alias whose every target is one; for an alias that some namespaces give an
        awaitable and others another type, the one the written qualifier or the innermost
        enclosing namespace declares; when none of them is seen from there, it counts as an
        awaitable (its parameters are then judged as an awaitable's)."""
        parts = written.split("::")
        if parts[-1] in self._awaitables:
            return True
        if parts[-1] not in self._maybe_awaitables:
            return False
        places = self.alias_places.get(parts[-1], [])
        qualifier = "::".join(parts[:-1])
        if qualifier:
            fitting = [p for p in places if p[0] == qualifier or p[0].endswith("::" + qualifier)]
        else:
            enclosing = [p for p in places if p[0] == "" or namespace == p[0] or namespace.startswith(p[0] + "::")]
            innermost = max((len(p[0]) for p in enclosing), default=0)
            fitting = [p for p in enclosing if len(p[0]) == innermost]
        return any(head.split("::")[-1] in self._maybe_awaitables for _, head in fitting or places)

    def _parameter_owns(self, type_tokens, owning):
        """Whether a by-value parameter of TYPE_TOKENS owns something: a view (`std::span`,
        `std::string_view`) or an awaitable (moved from into the frame) owns nothing."""
        names = [n.removeprefix("::") for n in qualified_names(type_tokens, 0, len(type_tokens))
                 if n not in ("typename", "struct", "class", "enum", "unsigned", "signed")]
        if not names or names[0] in VIEW_STANDARD_TYPES or names[0].split("::")[-1] in self._awaitables:
            return False
        return any(self._mention_owns(n, owning) for n in names)

    def call_result(self, name, call):
        """What a call of NAME yields, by every declaration it may reach: "temporary" (a value),
        "held" (a reference or pointer to an object that lives on), "unknown" (both, or a
        deduced type) or None (declared nowhere)."""
        self.owning_types()
        kinds = set()
        if call in ("member", "either"):
            kinds |= self.function_results.get((name, True), set())
        if call in ("free", "either"):
            kinds |= self.function_results.get((name, False), set())
        if not kinds:
            return None
        return next(iter(kinds)) if len(kinds) == 1 else "unknown"

    def hands_on(self, name, call, arguments, owner=None, site=None):
        """Whether every overload a call reaches takes an awaitable by value and returns one (a
        race, a scope's `run`): what it is given is awaited later, with what it returns."""
        reached = [overload for overload in self.reached_overloads(name, call, arguments, owner, site)
                   if overload[0] <= arguments and (overload[1] is None or arguments <= overload[1])]
        return bool(reached) and all(overload[5] and overload[9] for overload in reached)

    def deduced_awaitables(self):
        """The indexes (in function_parameters) of the functions with a deduced result that
        return an awaitable: every return of theirs returns a call whose every function of the
        name returns one (declared, or deduced so in turn). A deduced result whose returns are
        not all calls (`return cond ? a() : b();`, a value) is not judged: none of its calls'
        reference parameters are then checked."""
        if self._deduced_awaitables is not None:
            return self._deduced_awaitables
        self.owning_types()
        declared = {}  # (name, member) -> [whether each declaration returns an awaitable, or its index when deduced]
        for at, (function, member, type_tokens, _, _, namespace) in enumerate(self.function_parameters):
            if self.function_deduced[at] is not None:
                declared.setdefault((function, member), []).append(at)
            elif result_category(type_tokens) != "unknown":
                declared.setdefault((function, member), []).append(
                    self.returns_awaitable(outermost_name(type_tokens), namespace))
        found = set()
        changed = True
        while changed:
            changed = False
            for at, calls in enumerate(self.function_deduced):
                if calls and at not in found and all(
                        self._reaches_awaitables(name, kind, declared, found) for name, kind in calls):
                    found.add(at)
                    changed = True
        self._declared_results = declared
        self._deduced_awaitables = found
        return found

    @staticmethod
    def _reaches_awaitables(name, kind, declared, found, local=()):
        if name in local:
            return True
        keys = [(name, True), (name, False)] if kind == "either" else [(name, kind == "member")]
        results = [result for key in keys for result in declared.get(key, ())]
        return bool(results) and all(result in found if type(result) is int else result for result in results)

    def deduced_awaitable(self, calls, local=()):
        """Whether a deduced result whose returns call CALLS [(name, call kind)] is an awaitable;
        LOCAL names coroutine lambdas seen before it."""
        if not calls:
            return False
        found = self.deduced_awaitables()
        return all(self._reaches_awaitables(name, kind, self._declared_results, found, local) for name, kind in calls)

    def takes_awaitable(self, name):
        """Whether some function NAME of the code base takes an awaitable by value and returns
        one (a race, a scope's `run`): it hands what it is given on, to be awaited later."""
        if self._awaitable_takers is None:
            self.owning_types()
            self._awaitable_takers = set()
            for function, _, type_tokens, (_, _, by_value, _), _, _ in self.function_parameters:
                if outermost_name(type_tokens).split("::")[-1] not in self._awaitables:
                    continue
                for _, _, parameter in by_value:
                    if any(n.split("::")[-1] in self._awaitables
                           for n in qualified_names(parameter, 0, len(parameter))):
                        self._awaitable_takers.add(function)
        return name in self._awaitable_takers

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


# Pointers that own or hold their pointee: `x->f()` on one of them reaches the pointee's class.
POINTER_TEMPLATES = {"std::shared_ptr", "std::unique_ptr", "std::weak_ptr", "std::optional", "shared_ptr",
                     "unique_ptr", "optional"}
# Namespaces whose classes declare none of our coroutines.
LIBRARY_NAMESPACES = {"std", "boost", "asio", "nlohmann"}
# Words that begin a parameter's declaration rather than an argument.
DECLARATION_WORDS = {"const", "volatile", "auto", "unsigned", "signed", "struct", "class", "typename", "enum",
                     "int", "bool", "char", "long", "short", "double", "float", "void"}
# Standard calls that pass their argument's object through.
PASSING_STANDARD_CALLS = {"std::move", "std::forward", "std::as_const", "move", "forward"}
REFERENCE_STANDARD_CALLS = {"std::ref", "std::cref", "std::addressof"}
# Words that are literals: a reference bound to one binds a temporary.
LITERAL_WORDS = {"true", "false", "nullptr"}
CASTS = {"static_cast", "const_cast", "reinterpret_cast", "dynamic_cast"}
# Binary operators whose result is a new value (comparisons by `<` and `>` are not told from
# template brackets and are left out).
VALUE_OPERATORS = {"+", "-", "*", "/", "%", "<<", ">>", "|", "^", "&", "&&", "||", "==", "!=", "<=", ">="}
# How many spans one argument's judgement walks at most (a ternary's branches, a moved object).
ARGUMENT_SPANS = 64
# Said of a call on an object whose class the check cannot see: every class's function of the
# name is taken.
UNKNOWN_CLASS_NOTE = " (the object's class is not declared where the check can see it: every class's function of that name counts)"
# Calls that keep an awaitable given to them past the statement, or run it after it.
STORING_CALLS = {"push_back", "emplace_back", "emplace", "push", "insert", "emplace_front", "push_front"}
# Calls that run the awaitable they are given later, beside the caller (a task set's or a
# runtime's `spawn`): kept as a container keeps it, its holder's own when the holder is a local.
SPAWNING_CALLS = {"spawn"}
# Calls that take an awaitable (or an operation holding one) and hand it on.
AWAITABLE_TAKERS = {"co_spawn", "make_parallel_group", "deferred"}
REFERENCE_FINDING = "by reference, bound to a temporary that is freed at the end of its statement"
# What a view parameter given an owning temporary keeps.
VIEW_FINDING = "as a view of a temporary that is freed at the end of its statement"
# By-value parameter types that view what another object holds (an initializer list, its array).
VIEWING_TYPES = {"std::string_view", "std::wstring_view", "std::u8string_view", "std::span", "std::initializer_list"}
# A string built from a literal in one branch of a conditional: g++ 12 destroys it twice.
BRANCH_FINDING = "string literal converted inside a branch of `?:` within a co_await operand"
REFERENCE_ADVICE = "hold the argument in a named local that outlives the await"
# A coroutine lambda called where it is built, its awaitable kept past the statement.
INVOKED_LAMBDA_FINDING = ("coroutine lambda called where it is built: its captures live in the closure, "
                          "a temporary freed at the end of its statement")
INVOKED_LAMBDA_ADVICE = "name the lambda first, in a local that outlives the awaitable, then call it"
# A lambda that is no coroutine, called where it is built, returning an awaitable over its own
# copy of a captured object.
INVOKED_CAPTURE_FINDING = ("a copy the closure of the lambda called where it is built holds, freed with the closure at "
                           "the end of its statement")
# A reference parameter left to its default: the default is built in the call's statement.
DEFAULT_NOTE = " (the default argument of a parameter the call leaves out)"
# An awaitable returned by a function that is no coroutine, referring to that function's own object.
LOCAL_FINDING = "an object of the function returning the awaitable, freed when that function returns"
LOCAL_ADVICE = "make the function a coroutine that awaits the call (co_return co_await), or pass an object of the caller's"
# An awaitable spawned or stored past the return of a function that is no coroutine, referring
# to that function's own object.
KEPT_LOCAL_FINDING = "an object of the function that hands the awaitable on past its return, freed when it returns"
# A coroutine spawned detached by another, referring to an object of the spawning coroutine.
DETACHED_LOCAL_FINDING = ("an object of the coroutine that spawns the awaitable detached, freed when that "
                          "coroutine finishes")
# An awaitable a coroutine stores past its end (a member, a container, a task set) or spawns to run
# on its own (a handler, `use_future`, a deferred operation run later), referring to its object.
STORED_LOCAL_FINDING = ("an object of the coroutine that hands the awaitable on past its end (stored, or spawned to "
                        "run on its own), freed when that coroutine finishes")
# A coroutine lambda held by a function wrapper that takes by value what the lambda refers to.
WRAPPED_REFERENCE_FINDING = ("by reference, bound to the by-value parameter of the function wrapper holding it, "
                             "freed when the wrapper's call returns")
WRAPPED_VIEW_FINDING = ("as a view of the by-value parameter of the function wrapper holding it, freed when the "
                        "wrapper's call returns")
WRAPPED_ADVICE = "take the parameter by value, as the wrapper's signature does"
DETACHED_CAPTURE_FINDING = ("an object of the function that spawns it, freed when that function returns "
                            "(a coroutine, when it finishes)")
DETACHED_CAPTURE_ADVICE = "capture it by value, or move it into the lambda (`[name = std::move(name)]`)"
KEPT_LOCAL_ADVICE = "pass the callee an object that outlives the awaitable (one it takes by value, or one the caller keeps)"


class FileContext:
    """What one source file tells about its calls: the namespaces it opens, the variables it
    declares (with their type, to know which class `x.f()` calls), the coroutine lambdas it
    names, and its header's members."""

    def __init__(self, tokens, partner, declarations, companion=None):
        self.tokens = tokens
        self.partner = partner
        self.declarations = declarations
        self.namespaces = [(open_, partner.get(open_), name) for open_, name in namespace_openers(tokens).items()]
        self.opens_namespaces = any(t.text == "using" and is_text(tokens, i + 1, "namespace")
                                    for i, t in enumerate(tokens))
        self.using_names = {tokens[i - 1].text for i, t in enumerate(tokens)
                            if t.text == ";" and i >= 3 and tokens[i - 2].text == "::" and any(
                                tokens[k].text == "using" for k in range(max(0, i - 16), i - 1))}
        self.variables = declared_variables(tokens, partner)
        self.companion = companion or {}
        self.lambdas = {}
        owning = declarations.owning_types()
        for name, index, fewest, most, by_value, references, type_tokens, calls in coroutine_lambdas(tokens, partner):
            if type_tokens is None:
                seen = {known for known, overloads in self.lambdas.items()
                        if any(at < index and overload[5] for at, overload in overloads)}
                if not declarations.deduced_awaitable(calls, seen):
                    continue
            if references:
                # A lambda, no coroutine, that only copies a reference parameter into its callee's
                # frame keeps no reference to it, as a function does (see _copied_positions).
                copied = declarations.copied_in(Declarations._plain_body(tokens, partner, partner[index] + 1,
                                                                         partner[partner[index] + 1]))
                references = [parameter for parameter in references if parameter.position not in copied]
            overload = declarations._add_taker(name, False, type_tokens or [Token("identifier", "auto", 0)], fewest,
                                               most, by_value, references, "", "", owning, into={},
                                               deduced=type_tokens is None)
            self.lambdas.setdefault(name, []).append((index, overload))
        # A variable or parameter of a function wrapper type: what a call through it reaches
        # while it is in scope.
        self.function_objects = {}
        # name -> [(index of its name, end of its scope or None, its parameters)] of each variable
        # or parameter of a function wrapper type declared here.
        self.wrapper_signatures = {}
        for name, index, member, _, namespace, result, parameters in function_objects(tokens, partner):
            if member:
                continue
            scope = next((d.end for d in self.variables.get(name, ()) if d.index == index), None)
            fewest, most, by_value, references = parameters
            overload = declarations._add_taker(name, False, result, fewest, most, by_value, references, "", namespace,
                                               owning, into={})
            self.function_objects.setdefault(name, []).append((index, scope, overload))
            self.wrapper_signatures.setdefault(name, []).append((index, scope, parameters))
        for name, index, member, _, namespace, alias in alias_typed_objects(tokens, partner,
                                                                            declarations.function_alias_names()):
            signature = None if member else declarations.function_alias(alias)
            if signature is None:
                continue
            result, (fewest, most, by_value, references) = signature
            scope = next((d.end for d in self.variables.get(name, ()) if d.index == index), None)
            overload = declarations._add_taker(name, False, result, fewest, most, by_value, references, "", namespace,
                                               owning, into={})
            self.function_objects.setdefault(name, []).append((index, scope, overload))
            self.wrapper_signatures.setdefault(name, []).append((index, scope, signature[1]))

    def variable_type(self, name, index):
        """(qualified type name, whether it is held through a pointer) of the variable NAME seen
        from the token at INDEX: its nearest declaration in scope here, else its only type in
        the header; None when not known."""
        declaration = self.variable_declaration(name, index, here_only=True)
        if declaration is not None:
            return declaration.type_name, declaration.pointer
        types = {(d.type_name, d.pointer) for d in self.companion.get(name, ())}
        return next(iter(types)) if len(types) == 1 else None

    def variable_declaration(self, name, index, here_only=False):
        """The VariableDeclaration of NAME seen from the token at INDEX: its nearest declaration
        in scope in this file, else (unless HERE_ONLY) the header's when its every declaration
        there is alike."""
        best = None
        for declaration in self.variables.get(name, ()):
            if declaration.index < index and (declaration.end is None or index < declaration.end):
                best = declaration
        if best is not None or here_only:
            return best
        declarations = self.companion.get(name, ())
        if len({(d.type_name, d.pointer, d.written, d.indirection) for d in declarations}) == 1:
            return declarations[0]
        return None


class CallSite:
    """A call's place: the qualifier written before its name and the namespace it stands in."""

    def __init__(self, context, index, qualifier, library_object=False):
        self.context = context
        self.index = index
        self.qualifier = qualifier
        self.library_object = library_object

    def local_overloads(self, name):
        if self.qualifier:
            return []
        return [overload for at, overload in self.context.lambdas.get(name, ()) if at < self.index] + [
            overload for at, scope, overload in self.context.function_objects.get(name, ())
            if at < self.index and (scope is None or self.index < scope)]

    def narrow_namespaces(self, name, overloads):
        """The free overloads of NAME this call can reach: those of the namespace written
        (`paths::f()` reaches `a::paths::f`), or for an unqualified call, a coroutine lambda of
        that name here, else those of the innermost enclosing namespace declaring the name.
        When no declaration fits (an alias of a namespace, a using-directive), all of them."""
        local = self.local_overloads(name)
        if local:
            return local
        members = [o for o in overloads if o[8]]
        free = [o for o in overloads if not o[8]]
        if not free:
            return overloads
        if self.qualifier:
            fitting = [o for o in free if o[7] == self.qualifier or o[7].endswith("::" + self.qualifier)]
            return members + fitting if fitting else overloads
        if self.context.opens_namespaces or name in self.context.using_names:
            return overloads
        here = enclosing_namespace(self.context.namespaces, self.index)
        enclosing = [o for o in free if o[7] == "" or here == o[7] or here.startswith(o[7] + "::")]
        if not enclosing:
            return overloads
        innermost = max(len(o[7]) for o in enclosing)
        return members + [o for o in enclosing if len(o[7]) == innermost]


# One declaration of a variable: where it stands, the end of its scope (None for a global), the
# class a call on it reaches (a smart pointer's pointee), whether it is held through a pointer,
# its type's outermost name as written (`std::shared_ptr`), how it is declared ("value",
# "reference" or "pointer") and whether it outlives its block (static, extern).
VariableDeclaration = collections.namedtuple(
    "VariableDeclaration", "index end type_name pointer written indirection lasting")


def declared_variables(tokens, partner):
    """name -> [VariableDeclaration] for each declaration `Type name`, `const Type& name`,
    `std::shared_ptr<Type> name` in TOKENS."""
    # The innermost bracket holding each token: a parameter's scope is its function's body.
    holder = [None] * len(tokens)
    stack = []
    for index, token in enumerate(tokens):
        holder[index] = stack[-1] if stack else None
        if token.text in OPENERS and partner.get(index) is not None:
            stack.append(index)
        elif token.text in CLOSERS and stack and partner.get(index) == stack[-1]:
            stack.pop()
    variables = {}
    for i, token in enumerate(tokens):
        if token.kind != "identifier" or not is_text(tokens, i + 1, ";", "=", "{", "(", ",", ")", ":", "["):
            continue
        if i == 0 or tokens[i - 1].text in (".", "->", "::") or token.text in NOT_A_TYPE:
            continue
        j = i - 1
        pointer = False
        indirection = "value"
        while j >= 0 and tokens[j].text in ("&", "&&", "*", "const"):
            pointer = pointer or tokens[j].text == "*"
            if tokens[j].text != "const" and indirection == "value":
                indirection = "pointer" if tokens[j].text == "*" else "reference"
            j -= 1
        if j < 0:
            continue
        arguments = None
        if tokens[j].text in (">", ">>"):
            opener = j
            depth = 0
            while opener >= 0 and j - opener < 64:
                text = tokens[opener].text
                depth += 1 if text == ">" else 2 if text == ">>" else -1 if text == "<" else 0
                if text == "<" and depth <= 0:
                    break
                if text in (";", "{", "}"):
                    opener = -1
                    break
                opener -= 1
            if opener <= 0 or tokens[opener].text != "<":
                continue
            arguments = (opener + 1, j)
            j = opener - 1
        if tokens[j].kind != "identifier" or tokens[j].text in NOT_A_TYPE or tokens[j].text in (
                "const", "auto", "struct", "class", "typename", "enum", "namespace", "template"):
            continue
        type_name, type_first = qualified_name_before(tokens, j + 1)
        if type_name is None:
            continue
        written = type_name
        k = type_first - 1
        if type_name in BUILTIN_WORDS:
            # A type of several words (`unsigned int`, `long long`): named as a whole.
            words = [type_name]
            while k >= 0 and (tokens[k].text in BUILTIN_WORDS or tokens[k].text in ("const", "volatile")) \
                    and len(words) < 8:
                words.append(tokens[k].text)
                k -= 1
            written = builtin_type(words) or type_name
        while k >= 0 and tokens[k].text in ("const", "volatile", "inline", "constexpr"):
            k -= 1
        lasting = k >= 0 and tokens[k].text in ("static", "thread_local", "extern")
        if arguments and type_name in POINTER_TEMPLATES:
            inner = qualified_names(tokens, *arguments)
            inner = [n for n in inner if n not in ("const", "volatile")]
            if not inner:
                continue
            type_name, pointer = inner[0], True
        scope = holder[i]
        end = None
        if scope is not None:
            if tokens[scope].text == "(":
                # A parameter: seen in the function's body that follows its list.
                close = partner.get(scope)
                k = close + 1 if close is not None else len(tokens)
                while k < len(tokens) and k - (close or 0) < 48 and tokens[k].text not in ("{", ";"):
                    k += 1
                end = partner.get(k) if is_text(tokens, k, "{") else close
            else:
                end = partner.get(scope)
        variables.setdefault(token.text, []).append(
            VariableDeclaration(i, end, type_name, pointer, written, indirection, lasting))
    return variables


def wrapper_signature(tokens, partner, index):
    """For the `<` at INDEX after a standard function wrapper's name: (the index of its `>`, the
    result's tokens, its parameters as parameter_list reads them) when the signature is written
    (`std::function<R(Args)>`); else None."""
    if index < 1 or tokens[index - 1].text not in ("function", "move_only_function", "copyable_function"):
        return None
    name, first = qualified_name_before(tokens, index)
    if name is None or name.removeprefix("::") not in CALLABLE_STANDARD_TYPES:
        return None
    close = match_angle(tokens, index)
    if close is None or tokens[close].text != ">" or not is_text(tokens, close - 1, ")") \
            or partner.get(close - 1) is None:
        return None
    opener = partner[close - 1]
    result = tokens[index + 1:opener]
    if not result:
        return None
    return close, result, parameter_list(tokens, opener + 1, close - 1, set())


def declared_name_after(tokens, at):
    """The index of the name declared after a type ending before AT (past a `&` or `&&`, the
    wrapper held by reference): a name followed by what ends a declarator; else None."""
    if is_text(tokens, at, "&", "&&"):
        at += 1
    if at + 1 >= len(tokens) or tokens[at].kind != "identifier" or tokens[at].text in NOT_A_TYPE \
            or not is_text(tokens, at + 1, ";", "=", "{", ",", ")"):
        return None
    return at


def function_aliases(tokens, partner):
    """(alias name, (its signature as written, (the result's tokens, its parameters))) of each
    alias of a standard function wrapper type with a written signature (`using Hook =
    std::function<R(Args)>;`)."""
    found = []
    for index, token in enumerate(tokens):
        if token.text != "using" or not is_text(tokens, index + 2, "=") or index + 4 >= len(tokens) \
                or tokens[index + 1].kind != "identifier":
            continue
        at = index + 3
        if tokens[at].text == "::":
            at += 1
        while at + 2 < len(tokens) and tokens[at].kind == "identifier" and tokens[at + 1].text == "::":
            at += 2
        if not is_text(tokens, at + 1, "<"):
            continue
        signature = wrapper_signature(tokens, partner, at + 1)
        if signature is not None and is_text(tokens, signature[0] + 1, ";"):
            written = " ".join(t.text for t in tokens[at + 2:signature[0]])
            found.append((tokens[index + 1].text, (written, signature[1:])))
    return found


@last_tokens_memo
def class_and_namespace_bodies(tokens):
    """({the `{` of each class body: the class's name}, {the `{` of each namespace: its name})."""
    class_bodies = {}
    namespace_bodies = namespace_openers(tokens)
    for index, token in enumerate(tokens):
        if token.text in ("struct", "class") and not is_text(tokens, index - 1, "enum") \
                and not is_template_parameter(tokens, index):
            i = index + 1
            while i < len(tokens) and tokens[i].text not in ("{", ";", "(", ")", "=") and i - index < 64:
                i += 1
            if is_text(tokens, i, "{"):
                class_bodies[i] = tokens[index + 1].text if tokens[index + 1].kind == "identifier" else ""
    return class_bodies, namespace_openers(tokens)


# What opens a class's member declaration that sets no data member of an aggregate.
NO_DATA_MEMBER = {"static", "using", "typedef", "friend", "template", "enum", "struct", "class", "union",
                  "static_assert", "constexpr", "public", "private", "protected", "~", "operator", "virtual"}


def outside_angles(part):
    """The indexes of the tokens of PART outside its template argument lists (`<...>`)."""
    depth = 0
    for j, token in enumerate(part):
        if token.text == "<":
            depth += 1
        elif token.text in (">", ">>") and depth:
            depth = max(0, depth - len(token.text))
        elif depth == 0:
            yield j


def data_member_names(statement):
    """The names the data member declaration STATEMENT (its tokens, without the `;`) declares,
    in order: one per declarator (`int a, b = 1;`), a bit-field's (`int n : 3`) and an
    array's (`int ns[2]`) too; None when a declarator is not a plain name."""
    pieces = []
    piece = []
    level = 0
    outside = set(outside_angles(statement))
    for j, token in enumerate(statement):
        if token.text in OPENERS:
            level += 1
        elif token.text in CLOSERS:
            level = max(0, level - 1)
        if token.text == "," and level == 0 and j in outside:
            pieces.append(piece)
            piece = []
        else:
            piece.append((j, token))
    pieces.append(piece)
    names = []
    for count, piece in enumerate(pieces):
        declarator = []
        for j, token in piece:
            if j in outside and token.text in ("=", ":"):
                break  # its initialiser, or a bit-field's width
            declarator.append(token)
        while declarator and declarator[-1].text == "]":
            opener = max(k for k, token in enumerate(declarator) if token.text == "[")
            declarator = declarator[:opener]
        if not declarator or declarator[-1].kind != "identifier" or (count == 0 and len(declarator) < 2):
            return None
        names.append(declarator[-1].text)
    return names


def aggregate_classes(tokens, partner):
    """(class name, its data members' names in order, or None when it is no aggregate: it has
    a base or a constructor) for each class body in TOKENS (a template's too)."""
    class_bodies, _ = class_and_namespace_bodies(tokens)
    found = []
    for opener, name in class_bodies.items():
        close = partner.get(opener)
        if not name or close is None:
            continue
        k = opener - 1
        while k > 0 and tokens[k].text not in ("struct", "class") and opener - k < 64:
            k -= 1
        if any(tokens[j].text == ":" for j in range(k + 1, opener)):
            found.append((name, None))  # a base: its members come first
            continue
        members = []
        start = opener + 1
        i = start
        aggregate = True
        while i < close and aggregate:
            text = tokens[i].text
            if text in OPENERS and partner.get(i) is not None and text != "{":
                i = partner[i] + 1
                continue
            if text == "<":
                end = match_angle(tokens, i)
                if end is not None:
                    i = end + 1
                    continue
            if text == ":" and is_text(tokens, i - 1, "public", "private", "protected"):
                start = i + 1
            elif text == "{" or text == ";":
                statement = [tokens[j] for j in range(start, i)]
                words = {token.text for token in statement}
                if text == "{" and partner.get(i) is not None and statement and not (words & NO_DATA_MEMBER):
                    # A function's body, or a member's braced default `int n{1};`.
                    heads = [start + j for j in outside_angles(statement) if statement[j].text == "("]
                    if heads and heads[0] >= 1 and tokens[heads[0] - 1].text == name:
                        aggregate = False  # a constructor
                        break
                    if not heads and tokens[i - 1].kind == "identifier":
                        members.append(tokens[i - 1].text)
                        i = partner[i] + 1
                        while i < close and tokens[i].text != ";":
                            i += 1
                        start = i + 1
                        i += 1
                        continue
                    i = partner[i] + 1
                    start = i
                    continue
                if text == "{" and partner.get(i) is not None:
                    i = partner[i] + 1  # a nested type's body: its `;` ends its declaration
                    continue
                if statement and not (words & NO_DATA_MEMBER):
                    heads = [j for j in outside_angles(statement) if statement[j].text == "("]
                    equals = next((j for j, token in enumerate(statement) if token.text == "="), len(statement))
                    if heads and heads[0] < equals:
                        if heads[0] >= 1 and statement[heads[0] - 1].text == name:
                            aggregate = False
                            break
                    else:
                        # `int a, b = 1, c[2];`, `unsigned n : 3;`: one member per declarator.
                        named = data_member_names(statement)
                        if named is None:
                            aggregate = False  # a declarator not told here
                            break
                        members.extend(named)
                start = i + 1
            i += 1
        found.append((name, tuple(members) if aggregate else None))
    return found


def function_objects(tokens, partner):
    """(name, index of the name, whether a class's member, the class, the namespace, the result's
    tokens, its parameters as parameter_list reads them) of each object declared of a standard
    function wrapper type whose signature is written (`std::function<R(Args)> name`, or held by
    reference: `const std::function<R(Args)>& name`)."""
    class_bodies, namespace_bodies = class_and_namespace_bodies(tokens)
    found = []
    braces = []
    for index, token in enumerate(tokens):
        if token.text == "{":
            braces.append(index)
        elif token.text == "}" and braces:
            braces.pop()
        if token.text != "<":
            continue
        signature = wrapper_signature(tokens, partner, index)
        if signature is None:
            continue
        close, result, parameters = signature
        at = declared_name_after(tokens, close + 1)
        if at is None:
            continue
        member = bool(braces and braces[-1] in class_bodies)
        namespace = "::".join(namespace_bodies[b] for b in braces if namespace_bodies.get(b))
        found.append((tokens[at].text, at, member, class_bodies[braces[-1]] if member else "", namespace, result,
                      parameters))
    return found


def alias_typed_objects(tokens, partner, wanted=None):
    """(name, index of the name, whether a class's member, the class, the namespace, the type's
    name) of each object declared of a type named by one identifier, maybe qualified, maybe held
    by reference (`Hook name_;`, `const ns::Hook& hook`): what may be a function wrapper alias,
    told once every alias is read. Types are named in CamelCase here; WANTED, when given, holds
    the only type names looked for."""
    class_bodies, namespace_bodies = class_and_namespace_bodies(tokens)
    found = []
    braces = []
    for index, token in enumerate(tokens):
        if token.text == "{":
            braces.append(index)
        elif token.text == "}" and braces:
            braces.pop()
        if token.kind != "identifier" or not token.text[:1].isupper() \
                or (wanted is not None and token.text not in wanted) or token.text in NOT_A_TYPE \
                or is_text(tokens, index - 1, ".", "->", "using", "struct", "class", "enum", "<"):
            continue
        at = declared_name_after(tokens, index + 1)
        if at is None or (at == index + 1 and is_text(tokens, at + 1, "=") and is_text(tokens, index - 1, "using")):
            continue
        member = bool(braces and braces[-1] in class_bodies)
        namespace = "::".join(namespace_bodies[b] for b in braces if namespace_bodies.get(b))
        found.append((tokens[at].text, at, member, class_bodies[braces[-1]] if member else "", namespace,
                      token.text))
    return found


def coroutine_lambdas(tokens, partner):
    """(name, index, fewest, most, by-value parameters, reference parameters, return type, the
    calls its returns return) of each lambda named by `auto name = [...](...) -> awaitable<...>
    {...}` (its return type written, the calls None) or `auto name = [...](...) { return f(...); }`
    (its return type None: deduced, an awaitable when the calls return one; see returned_calls)."""
    found = []
    for index, token in enumerate(tokens):
        if token.text != "[" or not is_text(tokens, index - 1, "=") or index < 2 or tokens[index - 2].kind != "identifier":
            continue
        close = partner.get(index)
        if close is None or not is_text(tokens, close + 1, "("):
            continue
        parameters_end = partner.get(close + 1)
        if parameters_end is None:
            continue
        k = parameters_end + 1
        while k < len(tokens) and tokens[k].text in ("mutable", "constexpr", "noexcept", "static"):
            k += 1
        if is_text(tokens, k, "{") and partner.get(k) is not None:
            # No trailing return type: deduced from what its returns call.
            calls = returned_calls(tokens, partner, k, partner[k])
            if calls:
                fewest, most, by_value, references = parameter_list(tokens, close + 2, parameters_end, set())
                found.append((tokens[index - 2].text, index, fewest, most, by_value, references, None, calls))
            continue
        if not is_text(tokens, k, "->"):
            continue
        type_tokens = []
        k += 1
        while k < len(tokens) and tokens[k].text not in ("{", ";") and len(type_tokens) < 64:
            type_tokens.append(tokens[k])
            k += 1
        if not type_tokens:
            continue
        fewest, most, by_value, references = parameter_list(tokens, close + 2, parameters_end, set())
        found.append((tokens[index - 2].text, index, fewest, most, by_value, references, type_tokens, None))
    return found


def object_class(context, tokens, first):
    """For a call on an object (`x.f()`, `x->f()`, `this->x_.f()`) whose name begins at FIRST:
    (the class it reaches or None, whether that class is a library's)."""
    access = tokens[first - 1].text
    at = first - 2
    if at < 0 or tokens[at].kind != "identifier":
        return None, False
    if at >= 1 and tokens[at - 1].text in (".", "->", "::") and not (
            tokens[at - 1].text == "->" and is_text(tokens, at - 2, "this")):
        return None, False
    known = context.variable_type(tokens[at].text, at)
    if known is None:
        return None, False
    type_name, pointer = known
    for _ in range(4):
        # An alias of one type throughout the code base (`using Line = std::vector<Entry>`): that type.
        heads = context.declarations.alias_heads.get(type_name.split("::")[-1])
        if not heads or len(heads) != 1 or not next(iter(heads)) or next(iter(heads)) == type_name:
            break
        type_name = next(iter(heads))
        if type_name in POINTER_TEMPLATES:
            return None, False  # the pointee is not followed through an alias
    if access == "." and pointer:
        return None, True  # the smart pointer's own member
    if access == "->" and not pointer:
        return None, False
    library = type_name.removeprefix("::").split("::")[0] in LIBRARY_NAMESPACES
    return (None if library else type_name.split("::")[-1]), library


def call_site(context, tokens, name, first):
    """The CallSite and owner class of a call `NAME(...)` whose name begins at FIRST."""
    parts = name.split("::")
    owner = None
    library = False
    if is_member_call(tokens, first):
        owner, library = object_class(context, tokens, first)
        qualifier = ""
    else:
        qualifier = "::".join(parts[:-1]).removeprefix("::")
        if len(parts) > 1 and parts[-2][:1].isupper():
            owner = parts[-2]
    return CallSite(context, first, qualifier, library), owner


def argument_category(tokens, partner, first, last, declarations, context=None):
    """Whether the argument TOKENS[FIRST:LAST] is "temporary" (a value the statement builds), "held"
    (an object that lives on: a variable, a reference into one) or "unknown"."""
    work = [(first, last)]
    unknown = False
    walked = 0
    while work:
        walked += 1
        if walked > ARGUMENT_SPANS:
            return "unknown"
        a, b = work.pop()
        kind, more = _span_category(tokens, partner, a, b, declarations, context)
        if kind == "temporary":
            return "temporary"
        unknown = unknown or kind == "unknown"
        work.extend(more)
    return "unknown" if unknown else "held"


def _span_category(tokens, partner, a, b, declarations, context):
    """One span's category, or the spans it passes through: ("temporary" | "held" | "unknown" |
    None, [spans])."""
    if a >= b:
        return "unknown", []
    if tokens[a].text == "(" and partner.get(a) == b - 1:
        return None, [(a + 1, b - 1)]
    if tokens[a].text in DECLARATION_WORDS:
        return "unknown", []
    # Operators at the span's own level.
    i = a
    question = None
    previous = None
    while i < b:
        token = tokens[i]
        text = token.text
        if text in OPENERS:
            if text == "[" and is_lambda_introducer(tokens, i) and (previous is None or previous.text in VALUE_OPERATORS):
                extent = lambda_extent(tokens, partner, i)
                if extent is not None and extent[2] is not None:
                    previous = tokens[extent[2]]
                    i = extent[2] + 1
                    continue
            close = partner.get(i)
            if close is None or close >= b:
                return "unknown", []
            previous = tokens[close]
            i = close + 1
            continue
        if text == "<" and previous is not None and previous.kind == "identifier":
            end = match_angle(tokens, i)
            if end is not None and end < b:
                previous = tokens[end]
                i = end + 1
                continue
        if text == "?" and question is None:
            question = i
        elif text == ":" and question is not None:
            return None, [(question + 1, i), (i + 1, b)]
        elif text == "=" and question is None:
            return "held", []
        elif text in VALUE_OPERATORS and previous is not None and (
                previous.kind in ("identifier", "number", "string", "char") or previous.text in CLOSERS):
            if previous.kind == "identifier" and i + 2 == b and tokens[a].kind == "identifier" and i - a == 1 \
                    and tokens[a].text[:1].isupper():
                return "unknown", []  # `Type& name`: a declaration
            return "temporary", []
        elif token.kind == "identifier" and previous is not None and previous.kind == "identifier":
            return "unknown", []  # `Type name`: a declaration
        previous = token
        i += 1
    # A prefix operator.
    text = tokens[a].text
    if text == "*":
        return None, [(a + 1, b)]
    if text == "&":
        return "held", []
    if text in ("!", "~", "-", "+", "++", "--"):
        return "temporary", []
    if text == "::":
        a += 1
    token = tokens[a]
    if token.kind in ("number", "string", "char") or token.text == "{" or token.text in LITERAL_WORDS:
        return "temporary", []
    if token.text == "[":
        return "temporary", []  # a closure object
    if token.kind != "identifier":
        return "unknown", []
    # A primary expression, then its postfix chain.
    i = a
    parts = [token.text]
    while i + 2 < b and tokens[i + 1].text == "::" and tokens[i + 2].kind == "identifier":
        parts.append(tokens[i + 2].text)
        i += 2
    name = "::".join(parts)
    i += 1
    template_arguments = None
    if i < b and tokens[i].text == "<":
        end = match_angle(tokens, i)
        if end is not None and end + 1 < b and tokens[end + 1].text in ("(", "{"):
            template_arguments = (i + 1, end)
            i = end + 1
    if i < b and tokens[i].text == "{":
        category = "temporary"
        i = partner.get(i, b - 1) + 1
    elif i < b and tokens[i].text == "(":
        close = partner.get(i)
        if close is None or close >= b:
            return "unknown", []
        if name in PASSING_STANDARD_CALLS and close + 1 == b:
            return None, [(i + 1, close)]
        if name in CASTS and template_arguments:
            if tokens[template_arguments[1] - 1].text in ("&", "&&") and close + 1 == b:
                return None, [(i + 1, close)]
            category = "temporary"
        elif name in PASSING_STANDARD_CALLS or name in REFERENCE_STANDARD_CALLS:
            category = "held"
        elif name.startswith("std::"):
            category = "temporary" if builds_class_by_name(tokens, name, a) or name in OWNING_STANDARD_CALLS \
                else "unknown"
        else:
            kind = "free" if len(parts) > 1 and not parts[-2][:1].isupper() else "member" if len(parts) > 1 \
                else "either"
            category = declarations.call_result(parts[-1], kind)
            if category is None:
                category = "temporary" if builds_class_by_name(tokens, name, a) else "unknown"
        i = close + 1
    else:
        category = "held"  # a variable, a constant, `this`
    while i < b:
        text = tokens[i].text
        if text in (".", "->") and i + 1 < b and tokens[i + 1].kind == "identifier":
            if text == "->":
                category = "held"  # the pointee lives on
            member = tokens[i + 1].text
            i += 2
            if i < b and tokens[i].text == "(":
                close = partner.get(i)
                if close is None or close >= b:
                    return "unknown", []
                result = declarations.call_result(member, "member")
                if context is not None and object_class(context, tokens, i - 1)[1]:
                    result = None  # a library's class: none of ours
                if result == "temporary":
                    category = "temporary"
                elif result != "held" and category == "held":
                    category = "unknown"
                i = close + 1
            continue
        if text == "[":
            close = partner.get(i)
            if close is None or close >= b:
                return "unknown", []
            i = close + 1
            continue
        if text in ("++", "--"):
            return "temporary", []
        return "unknown", []
    return category, []


def expression_start(tokens, first):
    """The first token of the postfix chain whose last name begins at FIRST (`a.b->f` -> `a`)."""
    start = first
    steps = 0
    while start >= 2 and tokens[start - 1].text in (".", "->") and steps < 32:
        steps += 1
        before = start - 2
        if tokens[before].text in (")", "]"):
            return None  # a call's or subscript's result: not followed here
        if tokens[before].kind != "identifier":
            return None
        start = before
        while start >= 2 and tokens[start - 1].text == "::" and tokens[start - 2].kind == "identifier":
            start -= 2
    return start


def enclosing_call(tokens, partner, start, end):
    """For an expression TOKENS[START:END] that is a whole argument of a call: (the call's name,
    the index of its `(`, the index of its name's first token); else None."""
    if not (is_text(tokens, start - 1, "(", ",") and is_text(tokens, end, ")", ",")):
        return None
    level = 0
    i = start - 1
    while i >= 0 and start - i < 4096:
        text = tokens[i].text
        if text in CLOSERS:
            level += 1
        elif text in OPENERS:
            if level == 0:
                if text != "(":
                    return None
                name, first = qualified_name_before(tokens, i)
                return (name, i, first) if name else None
            level -= 1
        elif level == 0 and text in (";", "{", "}"):
            return None
        i -= 1
    return None


def kept_result(tokens, partner, declarations, context, start, end):
    """How the value of the call TOKENS[START:END] outlives its statement, through helpers that
    take an awaitable (`co_spawn`, a parallel group, a container's `push_back`): ("variable",
    name, index of the statement's end, index of the name) for `x = call;`, `auto x{call};` or `auto x(call);`,
    ("returned", None, None) for a return, ("stored", None, None) for a member, ("stored", None,
    the `(` of `co_spawn`) for a spawned operation, ("stored", the container's name or None, the
    statement's end) for a container,
    ("stored", "", the `(` of the constructor's parameters) for a constructor's member
    initialiser, or None when the statement drops it."""
    for _ in range(8):
        if is_text(tokens, start - 1, "=") and is_text(tokens, end, ";") and start >= 2:
            target = tokens[start - 2]
            if target.kind == "identifier" and not is_text(tokens, start - 3, ".", "->"):
                return "variable", target.text, end, start - 2
            return "stored", None, None
        if is_text(tokens, start - 1, "{") and is_text(tokens, end, "}") and is_text(tokens, end + 1, ";") \
                and start >= 2 and tokens[start - 2].kind == "identifier":
            return "variable", tokens[start - 2].text, end + 1, start - 2
        if is_text(tokens, start - 1, "(") and is_text(tokens, end, ")") and is_text(tokens, end + 1, ";") \
                and start >= 3 and tokens[start - 2].kind == "identifier" and declares_before(tokens, start - 2):
            return "variable", tokens[start - 2].text, end + 1, start - 2  # `auto x(call);`: a declaration
        if is_text(tokens, start - 1, "return") and is_text(tokens, end, ";"):
            return "returned", None, None
        element = braced_element_holder(tokens, partner, start, end)
        if element is not None:
            if element[0] != "built":
                return element
            start, end = element[1], element[2]  # `Pair{call, n}`: the object holds it, followed on
            continue
        if is_text(tokens, start - 1, "(", "{") and partner.get(start - 1) == end:
            constructor = member_initializer(tokens, partner, start - 1)
            if constructor is not None:
                return "stored", "", constructor  # `a_(call)` in a constructor: the member outlives it
        outer = enclosing_call(tokens, partner, start, end)
        if outer is None:
            return None
        name, opener, first = outer
        last = name.split("::")[-1]
        if last in STORING_CALLS or last in SPAWNING_CALLS:
            holder = first - 2 if is_member_call(tokens, first) and expression_start(tokens, first) == first - 2 \
                else None
            statement = level_zero_stop(tokens, partner.get(opener, opener) + 1, len(tokens), lambda text: text == ";")
            return "stored", tokens[holder].text if holder is not None else None, statement
        close = partner.get(opener)
        if close is None:
            return None
        if last not in AWAITABLE_TAKERS:
            site, owner = call_site(context, tokens, name, first)
            if not declarations.hands_on(last, call_kind(tokens, name, first),
                                         len(split_at_commas(tokens, opener + 1, close)), owner, site):
                return None
        start = expression_start(tokens, first)
        if start is None:
            return None
        end = close + 1
        if last == "make_parallel_group" and is_text(tokens, end, ".") and is_text(tokens, end + 1, "async_wait") \
                and is_text(tokens, end + 2, "(") and partner.get(end + 2) is not None:
            # `make_parallel_group(...).async_wait(wait_for_all(), token)`: the group's operations
            # start now and run on their own unless the token hands back an operation to await.
            waiter = end + 2
            if completion_token(tokens, partner, waiter, 2) == "running" and not is_text(tokens, start - 1, "return"):
                return "stored", None, waiter
            end = partner[waiter] + 1
            continue
        token = spawn_token(tokens, partner, opener) if last == "co_spawn" else None
        if token == "running" and not is_text(tokens, start - 1, "return"):
            return "stored", None, opener  # spawned: it runs after the statement, whatever keeps its future
        if token is None and last == "co_spawn" and is_text(tokens, end, ";") \
                and not is_text(tokens, start - 1, "=", "return"):
            return "stored", None, opener
    return None


def enclosing_opener(tokens, partner, start, reach=None):
    """The index of the nearest bracket left open before TOKENS[START] within its statement,
    stepping over bracket pairs closed before it; None when a `;` or `}` ends the statement
    first, or when it lies more than REACH tokens back (or 256 steps)."""
    opener = start - 1
    for _ in range(256):
        if opener < 0:
            return None
        text = tokens[opener].text
        if text in CLOSERS and partner.get(opener) is not None:
            opener = partner[opener] - 1
            continue
        if text in OPENERS:
            return opener
        if text in (";", "}") or (reach is not None and opener < start - reach):
            return None
        opener -= 1
    return None


def braced_element_holder(tokens, partner, start, end):
    """For the element TOKENS[START:END] of a braced initialiser of several elements (`Pair w{call,
    n};`, `Pair w = {call, n};`, `return {call, n};`, `Pair{call, n}`): ("variable", the
    object's name, the statement's end, the name's index) for an object it declares, ("returned",
    None, None) for a return, ("built", the type's first token, one past the braces) for an
    object built in an expression; None when the element stands elsewhere."""
    if not is_text(tokens, start - 1, "{", ",") or not is_text(tokens, end, "}", ","):
        return None
    opener = enclosing_opener(tokens, partner, start)
    if opener is None:
        return None
    close = partner.get(opener)
    if tokens[opener].text != "{" or close is None or (opener == start - 1 and close == end):
        return None  # not braces, or one element alone (`auto x{call}`, read as its name)
    before = opener - 1
    if before < 1:
        return None
    if is_text(tokens, close + 1, ";"):
        if tokens[before].text == "return":
            return "returned", None, None
        at = before - 1 if tokens[before].text == "=" else before
        if tokens[at].kind == "identifier" and declares_before(tokens, at) and tokens[at].text not in NOT_A_TYPE:
            return "variable", tokens[at].text, close + 1, at
    name, first = qualified_name_before(tokens, opener)
    if name is not None and name not in NOT_A_TYPE and tokens[opener - 1].kind == "identifier" \
            and not declares_before(tokens, first):
        return "built", first, close + 1
    return None


# What stands before a call inside an expression, never before a constructor's name.
EXPRESSION_BEFORE_CALL = {"?", "(", "[", ",", "=", "return", "co_return", "co_await", "co_yield", "throw", "&&", "||",
                          "!", "+", "-", "*", "/", "%", "<<", ">>", "==", "!="}


def member_initializer(tokens, partner, opener):
    """For the `(` or `{` at OPENER: the index of the `(` of the constructor's parameter list
    when it opens an item of that constructor's member initialiser list (`: a_(x), b_{y} {`),
    else None."""
    close = partner.get(opener)
    if close is None or not is_text(tokens, close + 1, ",", "{"):
        return None
    at = opener
    for _ in range(64):
        name, first = qualified_name_before(tokens, at)
        if name is None or first < 2:
            return None
        before = tokens[first - 1].text
        if before == ":":
            k = first - 2
            while k >= 0 and tokens[k].text in ("noexcept", "override", "final"):
                k -= 1
            if not is_text(tokens, k, ")") or partner.get(k) is None:
                return None
            parameters = partner[k]
            owner, start = qualified_name_before(tokens, parameters)
            if owner is None or owner in NOT_A_TYPE or owner in BLOCK_WORDS:
                return None
            if start > 0 and tokens[start - 1].text in EXPRESSION_BEFORE_CALL:
                return None  # `c ? g(a) : n(...)`: a call inside an expression, no constructor
            return parameters
        if before != "," or not is_text(tokens, first - 2, ")", "}") or partner.get(first - 2) is None:
            return None
        at = partner[first - 2]
        if tokens[at].text not in ("(", "{"):
            return None
    return None


def returned_calls(tokens, partner, body, body_end):
    """For a function's body TOKENS[BODY:BODY_END] (its braces): [(name, call kind)] of the call
    each of its return statements returns (`return look(p);`, `return x.look(p);`, or a local
    named from one, `auto f = look(p); return f;`), its lambdas' bodies left out; None when a
    return returns anything else, or when there is no return."""
    calls = []
    resume = body + 1
    for i in own_tokens(tokens, partner, body + 1, body_end):
        text = tokens[i].text
        if i < resume or text not in ("return", "co_await", "co_return", "co_yield"):
            continue
        if text != "return":
            return None  # a coroutine: its result is written out, never deduced
        resume = level_zero_stop(tokens, i + 1, body_end, lambda text: text == ";")
        call = returned_call(tokens, partner, i + 1, resume, body, i)
        if call is None or len(calls) >= 64:
            return None
        calls.append(call)
    return calls or None


def own_tokens(tokens, partner, start, end):
    """The indexes of TOKENS[START:END] outside the bodies of the lambdas among them."""
    i = start
    while i < end:
        if tokens[i].text == "[" and is_lambda_introducer(tokens, i):
            extent = lambda_extent(tokens, partner, i)
            if extent is not None and extent[2] is not None:
                i = extent[2] + 1
                continue
        yield i
        i += 1


def returned_call(tokens, partner, a, b, body, before):
    """(name, call kind) of the call the expression TOKENS[A:B] is, or of the call that
    initialised the local it names (declared in TOKENS[BODY:BEFORE] by `auto x = call;`,
    `auto x{call};` or `auto x(call);`); None for anything else."""
    for _ in range(2):
        while a < b and tokens[a].text == "(" and partner.get(a) == b - 1:
            a, b = a + 1, b - 1
        named = named_argument(tokens, partner, a, b)
        if named is not None:
            target = tokens[named].text
            for k in range(before - 1, body, -1):
                if tokens[k].text == target and is_text(tokens, k - 1, "auto") and is_text(tokens, k + 1, "=", "{", "("):
                    if tokens[k + 1].text == "=":
                        a, b = k + 2, level_zero_stop(tokens, k + 2, before, lambda text: text == ";")
                    else:
                        closer = partner.get(k + 1)
                        if closer is None:
                            return None
                        a, b = k + 2, closer
                    break
            else:
                return None
            continue
        if a >= b or tokens[b - 1].text != ")" or partner.get(b - 1) is None:
            return None
        opener = partner[b - 1]
        name, first = qualified_name_before(tokens, opener)
        if name is None or name.startswith("std::") or expression_start(tokens, first) != a:
            return None
        return name.split("::")[-1], call_kind(tokens, name, first)
    return None


def declares_before(tokens, index):
    """Whether the name at INDEX is declared by the tokens before it (`auto x`, `const Task x`,
    `asio::awaitable<int> x`, `auto& x`), rather than called (`run(...)`, `x.f(...)`)."""
    before = index - 1
    while before >= 0 and tokens[before].text in ("&", "&&", "*"):
        before -= 1
    if before < 0:
        return False
    token = tokens[before]
    if token.text in (">", ">>"):
        return True
    return token.kind == "identifier" and token.text not in NOT_A_TYPE and not is_text(
        tokens, before - 1, ".", "->")


def rest_of_block(tokens, after):
    """The indexes of the tokens after AFTER to the end of the block it stands in, at any depth
    within it (its brackets left out)."""
    end = level_zero_stop(tokens, after + 1, len(tokens), lambda text: False)
    return (i for i in range(after + 1, end) if tokens[i].text not in OPENERS and tokens[i].text not in CLOSERS)


def returned_later(tokens, name, after):
    """Whether the variable NAME, declared by the statement ending at AFTER, is returned later in
    its block (`return x;`, `return std::move(x);`)."""
    for i in rest_of_block(tokens, after):
        if tokens[i].text != "return":
            continue
        k = i + 1
        if is_text(tokens, k, "std") and is_text(tokens, k + 1, "::"):
            k += 2
        if is_text(tokens, k, "move") and is_text(tokens, k + 1, "(") and is_text(tokens, k + 2, name) \
                and is_text(tokens, k + 3, ")") and is_text(tokens, k + 4, ";"):
            return True
        if is_text(tokens, i + 1, name) and is_text(tokens, i + 2, ";"):
            return True
    return False


# What may stand between a function's parameter list and its body.
BEFORE_BODY = {"const", "volatile", "noexcept", "override", "final", "mutable", "&", "&&", "constexpr",
               "consteval", "static"}
# Words whose parenthesised head opens a block that is no function's body.
BLOCK_WORDS = {"if", "while", "for", "switch", "catch", "constexpr", "requires", "sizeof", "decltype", "noexcept",
               "alignof", "return", "co_return", "co_await", "co_yield", "throw"}


def function_of_body(tokens, partner, brace):
    """For the `{` at BRACE: the index of its function's or lambda's parameter list `(` when it
    opens a function's body (`f(...) const {`, `[&](...) mutable -> T {`), else None."""
    k = brace - 1
    steps = 0
    while k >= 0 and steps < 64:
        steps += 1
        text = tokens[k].text
        if text == ")":
            opener = partner.get(k)
            if opener is None:
                return None
            if is_text(tokens, opener - 1, "noexcept"):
                k = opener - 2  # `noexcept(...)`
                continue
            before = tokens[opener - 1] if opener > 0 else None
            if before is None:
                return None
            if before.text in ("]", ">", ">>") or (before.kind == "identifier" and before.text not in BLOCK_WORDS):
                return opener
            return None
        if text in BEFORE_BODY:
            k -= 1
            continue
        if text in ("->",) or tokens[k].kind == "identifier" or text in ("::", "<", ">", ">>", ",", "*"):
            # A trailing return type: back to its `->`.
            j = k
            while j >= 0 and brace - j < 64 and tokens[j].text not in ("->", ";", "{", "}", "(", ")"):
                j -= 1
            if j < 0 or tokens[j].text != "->":
                return None
            k = j - 1
            continue
        return None
    return None


def enclosing_function(tokens, partner, index):
    """(the `(` of its parameter list, its body's `{`, its body's `}`) of the innermost function
    or lambda whose body holds the token at INDEX, or None."""
    i = index - 1
    while i >= 0:
        text = tokens[i].text
        if text in CLOSERS and partner.get(i) is not None:
            i = partner[i] - 1  # a bracket closed before INDEX holds nothing around it
            continue
        if text == "{" and partner.get(i) is not None:
            opener = function_of_body(tokens, partner, i)
            if opener is not None:
                return opener, i, partner[i]
        i -= 1
    return None


def is_coroutine_body(tokens, partner, start, end):
    """Whether the body TOKENS[START:END] awaits, yields or co_returns (its lambdas' bodies left out)."""
    return any(tokens[i].kind == "identifier" and tokens[i].text in ("co_await", "co_return", "co_yield")
               for i in own_tokens(tokens, partner, start, end))


def named_argument(tokens, partner, a, b):
    """The index of the name that the argument TOKENS[A:B] is, through parentheses and
    `std::move`/`std::forward` (`p`, `(p)`, `std::move(p)`); None for any other argument."""
    for _ in range(8):
        while a < b and tokens[a].text == "(" and partner.get(a) == b - 1:
            a, b = a + 1, b - 1
        if b - a == 1 and tokens[a].kind == "identifier" and tokens[a].text not in NOT_A_TYPE:
            return a
        if a >= b or tokens[b - 1].text != ")" or partner.get(b - 1) is None:
            return None
        opener = partner[b - 1]
        name, first = qualified_name_before(tokens, opener)
        if first != a or name not in PASSING_STANDARD_CALLS:
            return None
        a, b = opener + 1, b - 1
    return None


def awaited_again(tokens, partner, name, after, awaited):
    """Whether the object NAME, which the statement ending at AFTER stores an awaitable in, is
    named later in its block inside a co_await operand (AWAITED, by token) that the block reaches
    whenever it goes on past AFTER (see reached_unconditionally), with nothing before it that may
    leave the block, and no inner block declaring another object of the name around it: the
    coroutine waits for what it holds before it goes on."""
    shadows = []
    for i in rest_of_block(tokens, after):
        if leaves_block(tokens, partner, after, i):
            return False  # the block may be left before any await after this one
        if tokens[i].text != name or tokens[i].kind != "identifier" or \
                is_text(tokens, i - 1, ".", "->", "::") or shadowed(tokens, partner, i, shadows) or not awaited[i]:
            continue
        keyword = i
        while keyword > after + 1 and awaited[keyword - 1]:
            keyword -= 1
        keyword -= 1  # the operand starts after its `co_await`
        if is_text(tokens, keyword, "co_await") and reached_unconditionally(tokens, partner, after, keyword):
            return True
    return False


# What opens a statement that runs its parts only on some condition (or not at all).
CONDITIONAL_WORDS = {"if", "else", "while", "for", "switch", "case", "default", "do", "try", "catch"}
# What runs the operand after it only on some condition.
SHORT_CIRCUITS = {"&&", "||", "?", "and", "or"}


def enclosing_openers(tokens, partner):
    """For each token of TOKENS, the index of the innermost matched bracket holding it (-1 for
    none); kept for the last tokens given."""
    if enclosing_openers.last[0] is not tokens:
        enclosing = [-1] * (len(tokens) + 1)
        stack = []
        for i, token in enumerate(tokens):
            if token.text in CLOSERS and stack and partner.get(i) == stack[-1]:
                stack.pop()
            enclosing[i] = stack[-1] if stack else -1
            if token.text in OPENERS and partner.get(i) is not None:
                stack.append(i)
        enclosing_openers.last = (tokens, enclosing)
    return enclosing_openers.last[1]


enclosing_openers.last = (None, None)


# A loop's or a switch's own `break` and `continue`, which go no further than its body.
LOOP_WORDS = {"for", "while", "switch", "do"}


def leaves_block(tokens, partner, after, index):
    """Whether the token at INDEX, later in the block that the statement ending at AFTER stands
    in, may leave that block: a return, a throw, a `goto`, an assertion that returns when it
    fails (`ASSERT_...`, `FAIL()`), or a `break` or `continue` that is not of a loop or switch
    whose braced body is inside the block."""
    text = tokens[index].text
    if text not in LEAVING_WORDS and not text.startswith("ASSERT_"):
        return False
    if text not in ("break", "continue"):
        return True
    enclosing = enclosing_openers(tokens, partner)
    opener = enclosing[index]
    while opener > after:
        if tokens[opener].text == "{":
            head = opener - 1
            if is_text(tokens, head, ")") and partner.get(head) is not None:
                head = partner[head] - 1
            if is_text(tokens, head, *LOOP_WORDS) and (text == "break" or tokens[head].text != "switch"):
                return False  # the inner loop's (or switch's) own
        opener = enclosing[opener]
    return True


def reached_unconditionally(tokens, partner, after, index):
    """Whether the token at INDEX, later in the block that the statement ending at AFTER stands
    in, is reached whenever that block goes on past AFTER, given that nothing between may leave
    the block (the caller has seen no return, throw, break or `ASSERT_...` there): INDEX stands
    in a statement of that block or of a plain block inside it (`{ ... }` standing alone), as a
    call's argument at most, that no condition guards: no `if`, `else`, loop, `switch` or `try`
    heads it, no `&&`, `||` or `?:` comes before it in its statement, and no lambda's body holds
    it."""
    if index <= after or index >= len(tokens):
        return False
    enclosing = enclosing_openers(tokens, partner)
    block = enclosing[after]
    level = index
    while True:
        opener = enclosing[level]
        # The start of the statement (or of the call's argument) holding LEVEL at its depth.
        first = level
        k = level - 1
        while k > max(opener, after):
            text = tokens[k].text
            if text == ";" or (text == "}" and partner.get(k) is not None):
                break  # the statement before, or a block or body before it
            if text in CLOSERS and partner.get(k) is not None:
                k = partner[k]
            elif text in SHORT_CIRCUITS:
                return False
            first = k
            k -= 1
        if tokens[first].text in CONDITIONAL_WORDS:
            return False
        if opener <= after:
            return opener == block
        text = tokens[opener].text
        if text == "(" and opener >= 1 and tokens[opener - 1].kind == "identifier" and \
                tokens[opener - 1].text not in CONDITIONAL_WORDS | BLOCK_WORDS:
            level = opener  # a call's argument: evaluated with the call
        elif text == "{" and is_text(tokens, opener - 1, ";", "{", "}"):
            level = opener  # a plain block: itself a statement of the block around it
        else:
            return False  # a condition's, a loop's, a lambda's, an initialiser's


def awaited_later(tokens, partner, name, after, awaited):
    """Whether the variable NAME, declared by the statement ending at AFTER, is awaited, moved
    or handed to a helper taking an awaitable later in its block."""
    for i in rest_of_block(tokens, after):
        if tokens[i].text == name and tokens[i].kind == "identifier" and not is_text(tokens, i - 1, ".", "->", "::"):
            if awaited[i]:
                return True
            if is_text(tokens, i - 1, "(") and is_text(tokens, i - 2, "move") and is_text(tokens, i + 1, ")"):
                return True
    return False


def handed_past_end(tokens, partner, context, kept, at, first, awaited):
    """For an awaitable kept as KEPT tells (see kept_result) by the expression at AT (its first
    name at FIRST): (the function past whose end it is handed, whether it is returned, whether
    it is spawned detached, whether it is stored or spawned to run past a coroutine's end), or
    None when the function runs it out (or drops it) before it ends: returned, spawned, stored
    in a member or in a container that is not the function's own (or is returned), handed on
    later, unless awaited or waited for later (AWAITED marks each co_await operand's tokens)."""
    returned = kept[0] == "returned" or (kept[0] == "variable" and returned_later(tokens, kept[1], kept[2]))
    function = None
    if kept[0] == "stored" and kept[1] == "":
        body = constructor_body(tokens, partner, kept[2])
        function = (kept[2], body, partner[body]) if body is not None else None
    elif kept[0] == "stored" and kept[1]:
        function = enclosing_function(tokens, partner, at)
        if function is not None and own_object(context, kept[1], first, function) \
                and not returned_later(tokens, kept[1], kept[2]):
            function = None
    elif kept[0] == "stored" and kept[2] is not None:
        function = enclosing_function(tokens, partner, at)
        if function is not None and spawned_on_own_context(tokens, partner, context, kept[2], function):
            function = None  # run (or dropped) by the function's own io_context before it returns
        elif future_waited(tokens, partner, kept[2]):
            function = None  # the function waits for the spawned operation's end before it goes on
    elif kept[0] == "stored" or returned:
        function = enclosing_function(tokens, partner, at)
    elif kept[0] == "variable":
        function = enclosing_function(tokens, partner, at)
        declaration = context.variable_declaration(kept[1], first, here_only=True)
        local = function is not None and declaration is not None and function[0] < declaration.index \
            and declaration.end is not None and declaration.end <= function[2]
        named_here = declares_before(tokens, kept[3])
        if (local or named_here) and not handed_on_later(tokens, partner, kept[1], kept[2]):
            function = None  # a local awaitable, awaited (or dropped) before the function returns
    if function is None:
        return None
    detached = (kept[0] == "stored" and kept[2] is not None and spawned_detached(tokens, partner, kept[2])) \
        or (kept[0] == "variable" and detached_later(tokens, partner, kept[1], kept[2]))
    # Whatever stores it or spawns it here outlives the function's end: a coroutine's too,
    # unless the coroutine awaits what holds it later (`co_await std::move(op_)`,
    # `co_await tasks.join()`). A `return` in a coroutine's body is a lambda's.
    holder = kept[1] if kept[0] in ("variable", "stored") and kept[1] and kept[2] is not None else None
    waited = holder is not None and awaited_again(tokens, partner, holder, kept[2], awaited)
    return function, returned, detached, not returned and not waited


def reference_findings(tokens, partner, declarations, context, operands):
    """A temporary bound to a reference parameter of a call returning an awaitable, outside any
    co_await operand (OPERANDS, the [start, end) spans), whose awaitable outlives the statement
    (named, stored, spawned): the statement frees the temporary while the awaitable still refers
    to it. The temporary may be written in the call, be the default argument of a parameter the
    call leaves out, or be converted from a named object of another type. A call on an object
    whose class is not known is refused only when the named result is awaited later (the call
    may reach another class's function of the name).

    A function that is no coroutine and returns such an awaitable (`return look(p);`, or a
    named one returned later) refers from it to its own by-value parameters and locals, which
    its return frees."""
    findings = []
    awaited = [False] * (len(tokens) + 1)
    for start, end in operands:
        for k in range(start, min(end, len(tokens))):
            if awaited[k]:
                break  # a nested await's span is inside this one
            awaited[k] = True
    for i, token in enumerate(tokens):
        if token.text != "(" or awaited[i]:
            continue
        if tokens[i - 1].text == "}" and i > 0:
            findings.extend(invoked_lambda_findings(tokens, partner, declarations, context, i, awaited))
            continue
        name, first = qualified_name_before(tokens, i)
        close = partner.get(i)
        if name is None or close is None or name.startswith("std::") or name in NOT_A_TYPE:
            continue
        if first > 0 and (tokens[first - 1].kind == "identifier" and tokens[first - 1].text not in (
                "return", "co_return", "throw", "else", "do") or tokens[first - 1].text in (">", ">>", "~")):
            continue  # a declaration
        parts = name.split("::")
        if parts[-1].isupper() or parts[-1] in CASTS:
            continue
        kind = call_kind(tokens, name, first)
        arguments = split_at_commas(tokens, i + 1, close)
        site, owner = call_site(context, tokens, name, first)
        references, agreed = declarations.reference_parameters_agreed(parts[-1], kind, len(arguments), owner, site)
        if not references:
            continue
        temporaries = []
        named = []  # (parameter, index of the name) for each argument that names an object
        for position, parameter in sorted(references.items()):
            type_tokens = parameter.type_tokens
            if position >= len(arguments):
                if not parameter.view and parameter.binds and default_is_temporary(parameter, declarations):
                    temporaries.append((tokens[first].line, type_tokens, REFERENCE_FINDING + DEFAULT_NOTE))
                else:
                    converted = default_conversion(parameter, declarations)
                    if converted:
                        temporaries.append((tokens[first].line, type_tokens,
                                            REFERENCE_FINDING + DEFAULT_NOTE + converted))
                continue
            a, b = arguments[position]
            at = named_argument(tokens, partner, a, b)
            if at is not None and position in agreed:
                named.append((parameter, at))
            if parameter.view:
                listed = outermost_name(type_tokens) in ("std::initializer_list", "::std::initializer_list")
                if viewed_temporary(tokens, partner, a, b, declarations, context, listed):
                    temporaries.append((tokens[a].line, type_tokens, VIEW_FINDING))
            elif argument_category(tokens, partner, a, b, declarations, context) == "temporary":
                temporaries.append((tokens[a].line, type_tokens, REFERENCE_FINDING))
            elif position in agreed and all(each.binds and not each.deduced for each in agreed[position]):
                converted = converted_from(tokens, partner, a, b, agreed[position], declarations, context)
                if converted:
                    temporaries.append((tokens[a].line, type_tokens, REFERENCE_FINDING + converted))
        if not temporaries and not named:
            continue
        start = expression_start(tokens, first)
        kept = kept_result(tokens, partner, declarations, context, start, close + 1) if start is not None else None
        if kept is None:
            continue
        unsure = is_member_call(tokens, first) and owner is None
        if unsure and not (kept[0] == "variable" and awaited_later(tokens, partner, kept[1], kept[2], awaited)):
            continue
        if named and not unsure:
            handed = handed_past_end(tokens, partner, context, kept, i, first, awaited)
            if handed is not None:
                function, returned, detached, stored = handed
                temporaries.extend(own_objects(tokens, partner, declarations, context, function, named, returned,
                                               detached, stored=stored))
        for line, type_tokens, finding in temporaries:
            shown = type_text(type_tokens[:-1] if type_tokens[-1].text in ("&", "&&") else type_tokens)
            findings.append((line, f"`{name}(...)` takes `{shown}` {finding}"))
    return findings


def lambda_of_body(tokens, partner, brace):
    """The index of the `[` introducing the lambda whose body opens at BRACE, or None."""
    opener = function_of_body(tokens, partner, brace)
    if opener is not None:
        close = opener - 1
    else:
        # No parameter list: `[&] {`, `[&] mutable {`, `[&] -> T {`.
        close = brace - 1
        arrow = close
        while arrow > 0 and brace - arrow < 64 and tokens[arrow].text not in ("->", ";", "{", "}", "(", ")", "]"):
            arrow -= 1
        if is_text(tokens, arrow, "->"):
            close = arrow - 1
        while close > 0 and tokens[close].text in BEFORE_BODY:
            close -= 1
    if not is_text(tokens, close, "]") or partner.get(close) is None:
        return None
    introducer = partner[close]
    if not is_lambda_introducer(tokens, introducer):
        return None
    extent = lambda_extent(tokens, partner, introducer)
    return introducer if extent is not None and extent[1] == brace else None


def invoked_lambda_findings(tokens, partner, declarations, context, opener, awaited):
    """For the `(` at OPENER calling the lambda whose body ends right before it, where the
    lambda is a coroutine (or returns an awaitable) and the awaitable outlives the statement
    (named, stored, spawned, returned): the closure is a temporary of the statement, so the
    captures its frame reads through it are freed, as are temporaries bound to its reference
    parameters."""
    brace = partner.get(opener - 1)
    close = partner.get(opener)
    if brace is None or close is None:
        return []
    introducer = lambda_of_body(tokens, partner, brace)
    if introducer is None:
        return []
    called = coroutine_lambda_parameters(tokens, partner, declarations, introducer)
    if called is None:
        return invoked_plain_lambda_findings(tokens, partner, declarations, context, introducer, brace, opener,
                                             awaited)
    arguments = split_at_commas(tokens, opener + 1, close)
    temporaries = []
    named = []  # (parameter, index of the name) of each argument naming an object
    if partner[introducer] > introducer + 1 and is_coroutine_body(tokens, partner, brace + 1, opener - 1):
        temporaries.append((tokens[introducer].line, INVOKED_LAMBDA_FINDING))
    for parameter in called[3]:
        if parameter.position >= len(arguments) or parameter.pack:
            continue
        a, b = arguments[parameter.position]
        at = named_argument(tokens, partner, a, b)
        if at is not None:
            named.append((parameter, at))
        shown = type_text(parameter.type_tokens[:-1] if parameter.type_tokens[-1].text in ("&", "&&")
                          else parameter.type_tokens)
        if parameter.view:
            listed = outermost_name(parameter.type_tokens) in ("std::initializer_list", "::std::initializer_list")
            if viewed_temporary(tokens, partner, a, b, declarations, context, listed):
                temporaries.append((tokens[a].line, f"the lambda called where it is built takes `{shown}` "
                                                    f"{VIEW_FINDING}"))
        elif parameter.binds and argument_category(tokens, partner, a, b, declarations, context) == "temporary":
            temporaries.append((tokens[a].line, f"the lambda called where it is built takes `{shown}` "
                                                f"{REFERENCE_FINDING}"))
    if not temporaries and not named:
        return []
    kept = kept_result(tokens, partner, declarations, context, introducer, close + 1)
    if kept is None:
        return []
    detached = kept[0] == "stored" and kept[2] is not None and spawned_detached(tokens, partner, kept[2])
    if named and (detached or kept[0] == "returned"):
        # Past the end of the function around it: its own objects are freed first.
        function = enclosing_function(tokens, partner, introducer)
        if function is not None and not (detached and spawned_on_own_context(tokens, partner, context, kept[2],
                                                                               function)):
            for line, type_tokens, finding in own_objects(tokens, partner, declarations, context, function, named,
                                                          kept[0] == "returned", detached):
                shown = type_text(type_tokens[:-1] if type_tokens[-1].text in ("&", "&&") else type_tokens)
                temporaries.append((line, f"the lambda called where it is built takes `{shown}` {finding}"))
    return temporaries


def lambda_captures(tokens, partner, introducer):
    """For the lambda introduced at INTRODUCER: (its default capture, "=", "&" or None; name ->
    "copy" or "reference" for each name it captures explicitly, an init-capture `name = ...`
    being a copy the closure owns; name -> the index of the object an init-capture names, `q`
    in `[p = q]` or `[p = std::move(q)]`)."""
    default = None
    named = {}
    sources = {}
    for a, b in split_at_commas(tokens, introducer + 1, partner[introducer]):
        texts = [t.text for t in tokens[a:b]]
        if texts in (["="], ["&"]):
            default = texts[0]
        elif texts and texts[0] == "&" and len(texts) >= 2 and tokens[a + 1].kind == "identifier":
            named[texts[1]] = "reference"
        elif texts and tokens[a].kind == "identifier" and texts[0] != "this":
            named[texts[0]] = "copy"
            source = named_argument(tokens, partner, a + 2, b) if len(texts) > 2 and texts[1] == "=" else None
            if source is not None:
                sources[texts[0]] = source
    return default, named, sources


def invoked_plain_lambda_findings(tokens, partner, declarations, context, introducer, brace, opener, awaited):
    """For a lambda that is no coroutine (`[x] { return look(x); }()`), called where it is built
    at OPENER, whose returns return a call returning an awaitable: a captured copy (`[x]`, `[=]`,
    `[y = x]`) bound to that call's reference parameter, or (owning what is viewed) to its view,
    is the closure's, a temporary freed at the end of the statement: refused when the awaitable
    outlives it. An object captured by reference is the function's around it, refused as that
    function's own when the awaitable outlives it (spawned, stored)."""
    body_end = partner.get(brace)
    if body_end is None or partner[introducer] == introducer + 1:
        return []  # no captures: the lambda's own parameters are judged as a function's
    default, explicit, sources = lambda_captures(tokens, partner, introducer)
    own = lambda_own_names(tokens, partner, introducer, brace, body_end)
    copies = []  # (parameter, index of the name) bound to a copy the closure holds
    references = []  # (parameter, index of the name) bound to an object captured by reference
    callees = []
    resume = brace + 1
    for i in own_tokens(tokens, partner, brace + 1, body_end):
        if i < resume or tokens[i].text != "return":
            continue
        resume = level_zero_stop(tokens, i + 1, body_end, lambda text: text == ";")
        if not is_text(tokens, resume - 1, ")") or partner.get(resume - 1) is None:
            continue
        call = partner[resume - 1]
        name, first = qualified_name_before(tokens, call)
        if name is None or name.startswith("std::") or name in NOT_A_TYPE or expression_start(tokens, first) != i + 1:
            continue
        kind = call_kind(tokens, name, first)
        arguments = split_at_commas(tokens, call + 1, resume - 1)
        site, owner = call_site(context, tokens, name, first)
        _, agreed = declarations.reference_parameters_agreed(name.split("::")[-1], kind, len(arguments), owner, site)
        for position, parameters in sorted(agreed.items()):
            if not all(each.binds or each.view for each in parameters):
                continue
            at = named_argument(tokens, partner, *arguments[position])
            if at is None or any(k <= at < end for k, end in own.get(tokens[at].text, ())):
                continue  # not a name, or the lambda's own object
            mode = explicit.get(tokens[at].text) or {"=": "copy", "&": "reference"}.get(default)
            if mode is None:
                continue
            parameter = parameters[0]
            if parameter.view:
                source = sources.get(tokens[at].text)
                declaration = context.variable_declaration(tokens[source].text if source is not None
                                                           else tokens[at].text, introducer, here_only=True)
                if mode == "copy" and (declaration is None or declaration.indirection != "value" or
                                       not declarations._mention_owns(declaration.written,
                                                                      declarations.owning_types())):
                    continue  # a copy of a view or a number, or of what is not known to own
            (copies if mode == "copy" else references).append((parameter, at))
            callees.append(name)
    if not copies and not references:
        return []
    kept = kept_result(tokens, partner, declarations, context, introducer, partner[opener] + 1)
    if kept is None:
        return []
    found = []
    for (parameter, at), name in zip(copies, callees):
        shown = type_text(parameter.type_tokens[:-1] if parameter.type_tokens[-1].text in ("&", "&&")
                          else parameter.type_tokens)
        bound = "as a view of" if parameter.view else "by reference, bound to"
        found.append((tokens[at].line, f"`{name}(...)` takes `{shown}` {bound} {INVOKED_CAPTURE_FINDING} "
                                       f"(`{tokens[at].text}`, captured by copy)"))
    # What it captures by reference is the enclosing function's: judged as that function's own
    # objects an awaitable refers to, handed on past its end as a call's would be.
    handed = handed_past_end(tokens, partner, context, kept, introducer, introducer, awaited) if references else None
    if handed is not None:
        function, returned, detached, stored = handed
        for line, type_tokens, finding in own_objects(tokens, partner, declarations, context, function,
                                                      references, returned, detached, stored=stored):
            shown = type_text(type_tokens[:-1] if type_tokens[-1].text in ("&", "&&") else type_tokens)
            found.append((line, f"the lambda called where it is built takes `{shown}` {finding}"))
    return found


def default_conversion(parameter, declarations):
    """For the reference PARAMETER defaulted to a named object (`= kName`, `= limits::kName`)
    that the code base declares outside any function, of one type throughout: a note naming it
    when that type differs from the parameter's, so that each call leaving the parameter out
    converts it into a temporary (a `const char*` or a view for a `const std::string&`); ""
    otherwise. Types the check cannot tell apart are not judged, as for converted_from."""
    texts = [t.text for t in parameter.default or ()]
    if not texts or texts[0] == "::":
        texts = texts[1:]
    if not texts or len(texts) % 2 == 0 or any(text != "::" for text in texts[1::2]) or any(
            not IDENTIFIER.fullmatch(text) or text in NOT_A_TYPE or text in LITERAL_WORDS for text in texts[::2]):
        return ""
    if parameter.deduced or parameter.view or not parameter.binds:
        return ""
    known = declarations.object_types.get(texts[-1], set())
    if len(known) != 1:
        return ""
    written, kind = next(iter(known))
    type_tokens = [t for t in parameter.type_tokens if t.text not in ("&", "&&", "...")]
    wanted = builtin_type([t.text for t in type_tokens]) or outermost_name(type_tokens)
    if not wanted or any(t.text == "*" for t in parameter.type_tokens) or not known_value_type(wanted, declarations):
        return ""
    if kind == "pointer":
        shown = f"{written}*"
    else:
        if written.removeprefix("::") in REFERRING_STANDARD_TYPES or not known_value_type(written, declarations):
            return ""
        if same_type(written, wanted, declarations) or derives_from(written, wanted, declarations):
            return ""
        shown = written
    return f" (converted from `{texts[-1]}`, a `{shown}`)"


def default_is_temporary(parameter, declarations):
    """Whether the default argument of the reference PARAMETER is a temporary of the call's
    statement (`= {}`, `= Options{}`, `= std::string()`, a literal, `std::nullopt` for an
    optional). A named object given as the default (`= kDefaults`) is taken as held: its type is
    not judged (it is declared where the check does not look)."""
    default = list(parameter.default)
    if not default:
        return False
    if [t.text for t in default] in (["std", "::", "nullopt"], ["nullopt"]):
        return outermost_name(parameter.type_tokens).split("::")[-1] != "nullopt_t"
    return argument_category(default, match_brackets(default), 0, len(default), declarations) == "temporary"


# Integer and floating types as the compiler sees them (LP64): two spellings of one type bind
# a reference without a conversion.
ARITHMETIC_TYPES = {
    "bool": "bool", "char": "char", "int": "int", "double": "double", "float": "float",
    "size_t": "unsigned long", "std::size_t": "unsigned long", "uint64_t": "unsigned long",
    "std::uint64_t": "unsigned long", "int64_t": "long", "std::int64_t": "long", "ptrdiff_t": "long",
    "std::ptrdiff_t": "long", "uint32_t": "unsigned", "std::uint32_t": "unsigned", "unsigned": "unsigned",
    "int32_t": "int", "std::int32_t": "int", "uint16_t": "unsigned short", "std::uint16_t": "unsigned short",
    "int16_t": "short", "std::int16_t": "short", "uint8_t": "unsigned char", "std::uint8_t": "unsigned char",
    "int8_t": "signed char", "std::int8_t": "signed char", "char8_t": "char8_t",
}
# The words that spell a built-in arithmetic type, alone or together (`unsigned long long`).
BUILTIN_WORDS = {"unsigned", "signed", "short", "long", "int", "char", "bool", "float", "double"}
# Standard classes that convert to a reference of the object they refer to, not to a new one.
REFERRING_STANDARD_TYPES = {"std::reference_wrapper"}
# Built-in types of several words, as ARITHMETIC_TYPES names them.
ARITHMETIC_TYPES.update({
    "long": "long", "unsigned long": "unsigned long", "long long": "long long",
    "unsigned long long": "unsigned long long", "short": "short", "unsigned short": "unsigned short",
    "signed char": "signed char", "unsigned char": "unsigned char", "long double": "long double"})


def builtin_type(words):
    """The built-in arithmetic type that WORDS spell together, in any order (`unsigned int`,
    `long const long`), as ARITHMETIC_TYPES names it; None when they spell none."""
    words = [word for word in words if word not in ("const", "volatile")]
    if not words or any(word not in BUILTIN_WORDS for word in words):
        return None
    unsigned = "unsigned" in words
    longs = words.count("long")
    for alone in ("bool", "float"):
        if alone in words:
            return alone if len(words) == 1 else None
    if "double" in words:
        return "long double" if longs == 1 else "double" if longs == 0 else None
    if "char" in words:
        return "unsigned char" if unsigned else "signed char" if "signed" in words else "char"
    if "short" in words:
        return "unsigned short" if unsigned else "short"
    if longs:
        return ("unsigned " if unsigned else "") + ("long long" if longs >= 2 else "long")
    return "unsigned" if unsigned else "int"


# Standard class templates and classes whose values a reference parameter may be converted to.
CONVERTED_STANDARD_TYPES = OWNING_STANDARD_TYPES | VIEW_STANDARD_TYPES | {
    "std::optional", "std::expected", "std::variant", "std::pair", "std::tuple", "std::array", "std::chrono::duration",
    "std::chrono::milliseconds", "std::chrono::seconds", "std::chrono::nanoseconds", "std::chrono::microseconds",
    "std::chrono::steady_clock::time_point", "std::chrono::system_clock::time_point"}


def converted_from(tokens, partner, a, b, parameters, declarations, context):
    """For the argument TOKENS[A:B], a named object given to reference PARAMETERS (one for each
    overload the call may reach, none of a deduced type): a note naming it when its declared
    type differs from every parameter's, so that the call converts it into a temporary (a
    `std::string` for a `const fs::path&`, an `int` for a `const std::uint64_t&`, a `const
    char*` for a `const std::string&`); "" otherwise.

    Only what the check can tell apart is judged: a name declared in this file or as a member
    in its header, of a type written out (not `auto`, not a template's parameter), given to a
    parameter whose type is a standard one or one the code base declares; a class converted to
    one of its bases (as the code base declares them) binds as it is. A member of another
    object (`holder.path`), a call's result and a library's class hierarchy are not judged, nor
    template arguments (a `std::shared_ptr<Store>` for a `const std::shared_ptr<const Store>&`)."""
    while a < b and tokens[a].text == "(" and partner.get(a) == b - 1:
        a, b = a + 1, b - 1
    wanted = []
    for parameter in parameters:
        type_tokens = [t for t in parameter.type_tokens if t.text not in ("&", "&&", "...")]
        name = builtin_type([t.text for t in type_tokens]) or outermost_name(type_tokens)
        if not name or any(t.text == "*" for t in parameter.type_tokens) or not known_value_type(name, declarations):
            return ""
        wanted.append(name)
    if [t.text for t in tokens[a:b]] == ["std", "::", "nullopt"]:
        if any(name.split("::")[-1] == "nullopt_t" for name in wanted):
            return ""
        return " (converted from `std::nullopt`)"
    at = named_argument(tokens, partner, a, b)
    if at is None or context is None:
        return ""
    declaration = context.variable_declaration(tokens[at].text, at)
    if declaration is None:
        return ""
    written = declaration.written
    if declaration.indirection == "pointer":
        # A pointer binds a reference of a class or a number only through a conversion (or a
        # `bool`'s), whatever it points to.
        shown = f"{written}*"
    else:
        if written.removeprefix("::") in REFERRING_STANDARD_TYPES:
            return ""  # it converts to a reference of what it refers to: no temporary
        if not known_value_type(written, declarations):
            return ""
        if any(same_type(written, name, declarations) or derives_from(written, name, declarations) for name in wanted):
            return ""
        shown = written
    return f" (converted from `{tokens[at].text}`, a `{shown}`)"


def resolved_type(name, declarations):
    """NAME through the code base's aliases of one target each (`using Path = fs::path`), to its
    canonical spelling: an arithmetic type as the compiler sees it, else the last name."""
    for _ in range(8):
        heads = declarations.alias_heads.get(name.split("::")[-1])
        if not heads or len(heads) != 1 or not next(iter(heads)) or next(iter(heads)) == name:
            break
        name = next(iter(heads))
    name = name.removeprefix("::")
    return ARITHMETIC_TYPES.get(name, name.split("::")[-1])


def same_type(first, second, declarations):
    return resolved_type(first, declarations) == resolved_type(second, declarations)


def derives_from(derived, base, declarations):
    """Whether the class DERIVED has BASE among its bases, as the code base declares them."""
    wanted = resolved_type(base, declarations)
    seen = set()
    work = [resolved_type(derived, declarations)]
    while work and len(seen) < 256:
        name = work.pop()
        if name in seen:
            continue
        seen.add(name)
        for parent in declarations.type_bases.get(name, ()):
            if resolved_type(parent, declarations) == wanted:
                return True
            work.append(parent)
    return False


def known_value_type(name, declarations):
    """Whether the type NAME is one whose conversions the check can tell: an arithmetic or a
    standard value type, or a class the code base declares (through its aliases)."""
    for _ in range(8):
        plain = name.removeprefix("::")
        if plain in ARITHMETIC_TYPES or plain in CONVERTED_STANDARD_TYPES:
            return True
        last = plain.split("::")[-1]
        if last in declarations.type_mentions and last not in declarations.aliases:
            return len(last) > 1  # one capital letter: a template's parameter
        heads = declarations.alias_heads.get(last)
        if not heads or len(heads) != 1 or not next(iter(heads)):
            return False
        name = next(iter(heads))
    return False


def own_object(context, name, index, function):
    """Whether NAME, seen from INDEX, is a by-value parameter or local of FUNCTION (the `(` of
    its parameters, its body's braces), freed as it returns."""
    parameters, body, body_end = function
    declaration = context.variable_declaration(name, index, here_only=True)
    return declaration is not None and declaration.indirection == "value" and not declaration.lasting and \
        parameters < declaration.index < index and declaration.end is not None and declaration.end <= body_end


def constructor_body(tokens, partner, parameters):
    """The index of the body's `{` of the constructor whose parameter list opens at PARAMETERS,
    past its member initialiser list; None when it has none."""
    close = partner.get(parameters)
    if close is None:
        return None
    k = close + 1
    while k < len(tokens) and tokens[k].text != ":" and k - close < 8:
        k += 1
    k += 1
    for _ in range(256):
        while k < len(tokens) and (tokens[k].kind == "identifier" or tokens[k].text == "::"):
            k += 1
        if k < len(tokens) and tokens[k].text == "<":
            end = match_angle(tokens, k)
            if end is None:
                return None
            k = end + 1
        if not is_text(tokens, k, "(", "{") or partner.get(k) is None:
            return None
        k = partner[k] + 1
        if is_text(tokens, k, "..."):
            k += 1
        if is_text(tokens, k, "{"):
            return k if partner.get(k) is not None else None
        if not is_text(tokens, k, ","):
            return None
        k += 1
    return None


# Execution contexts that run what is spawned onto them (an executor only refers to one).
OWN_CONTEXT_TYPES = {"io_context", "thread_pool"}


def spawned_on_own_context(tokens, partner, context, opener, function):
    """Whether the `co_spawn` whose `(` is at OPENER spawns onto an execution context that is a
    by-value local of FUNCTION (`io`, `io.get_executor()`): the operation is run, or destroyed
    unrun, by that context before the function returns."""
    spans = split_at_commas(tokens, opener + 1, partner.get(opener, opener))
    if not spans:
        return False
    a, b = spans[0]
    if b - a == 2 and tokens[a].text == "*" and tokens[a + 1].kind == "identifier":
        return owned_context_pointer(tokens, tokens[a + 1].text, a, function)
    if b - a == 6 and tokens[a + 1].text == "->" and [t.text for t in tokens[a + 2:b]] == ["get_executor", "(", ")"]:
        return owned_context_pointer(tokens, tokens[a].text, a, function)
    if b - a == 5 and [t.text for t in tokens[a + 1:b]] == [".", "get_executor", "(", ")"]:
        b = a + 1
    if b - a != 1 or tokens[a].kind != "identifier" or not own_object(context, tokens[a].text, a, function):
        return False
    declaration = context.variable_declaration(tokens[a].text, a, here_only=True)
    return declaration.index > function[1] and declaration.written.split("::")[-1] in OWN_CONTEXT_TYPES


def owned_context_pointer(tokens, name, at, function):
    """Whether NAME, seen from AT, is a local of FUNCTION's body that owns an execution context
    of its own (`auto io = std::make_unique<asio::io_context>();`, `std::unique_ptr<asio::io_context>
    io`): it runs or drops what is spawned onto it before the function returns."""
    for k in range(at - 1, function[1], -1):
        if tokens[k].text != name or tokens[k].kind != "identifier" or is_text(tokens, k - 1, ".", "->", "::"):
            continue
        if is_text(tokens, k - 1, "auto") and is_text(tokens, k + 1, "="):
            opener = k + 2
            while opener < k + 8 and not is_text(tokens, opener, "<"):
                opener += 1
        elif is_text(tokens, k - 1, ">"):
            opener = template_opener_before(tokens, k)
        else:
            continue
        if opener is None or not is_text(tokens, opener, "<"):
            return False
        owner, _ = qualified_name_before(tokens, opener)
        if owner not in ("std::make_unique", "std::unique_ptr", "std::optional", "unique_ptr", "optional"):
            return False
        close = match_angle(tokens, opener)
        names = qualified_names(tokens, opener + 1, close) if close is not None else []
        return len(names) == 1 and names[0].split("::")[-1] in OWN_CONTEXT_TYPES
    return False


def handed_on_later(tokens, partner, name, after):
    """Whether the variable NAME, declared by the statement ending at AFTER, is later handed to
    `co_spawn` or a container's `push_back` (a whole argument), assigned to another object, run
    with a handler, or (a parallel group) waited for with a token that runs it on its own."""
    for i in rest_of_block(tokens, after):
        if tokens[i].text != name or tokens[i].kind != "identifier" or is_text(tokens, i - 1, ".", "->", "::"):
            continue
        a = i
        if is_text(tokens, i - 1, "(") and is_text(tokens, i - 2, "move") and is_text(tokens, i + 1, ")"):
            a = i - 2
            while a >= 2 and tokens[a - 1].text == "::" and tokens[a - 2].kind == "identifier":
                a -= 2
        b = i + 2 if a != i else i + 1
        if is_text(tokens, a - 1, "=") and is_text(tokens, b, ";") and a >= 2 and \
                not declares_before(tokens, a - 2):
            return True
        if is_text(tokens, b, "(") and (a == i or is_text(tokens, b - 1, ")")):
            return True  # `op(handler)`, `std::move(op)(handler)`: a deferred operation run later
        if is_text(tokens, b, ".") and is_text(tokens, b + 1, "async_wait") and is_text(tokens, b + 2, "(") and \
                completion_token(tokens, partner, b + 2, 2) == "running":
            return True  # `std::move(group).async_wait(wait_for_all(), detached)`: a parallel group run on its own
        outer = enclosing_call(tokens, partner, a, b)
        if outer is not None and outer[0].split("::")[-1] in STORING_CALLS | SPAWNING_CALLS:
            return True
        if outer is not None and outer[0].split("::")[-1] == "co_spawn":
            if spawn_token(tokens, partner, outer[1]) == "running":
                return True
            start = expression_start(tokens, outer[2])
            if start is None or not is_text(tokens, start - 1, "co_await"):
                return True  # an operation handed back, kept or dropped: it is not awaited here
    return False


# The completion tokens of a spawn that nothing waits for.
DETACHED_TOKENS = {"detached", "asio::detached", "boost::asio::detached"}


def spawned_detached(tokens, partner, opener):
    """Whether the `(` at OPENER opens a `co_spawn` whose completion token is `detached`: the
    spawned coroutine runs on with nothing to wait for it, past the spawning coroutine's end."""
    name, _ = qualified_name_before(tokens, opener)
    close = partner.get(opener)
    if name is None or close is None or name.split("::")[-1] != "co_spawn":
        return False
    spans = split_at_commas(tokens, opener + 1, close)
    return len(spans) >= 3 and "".join(t.text for t in tokens[spans[-1][0]:spans[-1][1]]).removeprefix("::") \
        in DETACHED_TOKENS


# The completion tokens of a spawn that hands back an operation to await (or to run later).
AWAITING_TOKENS = {"use_awaitable", "deferred", "use_awaitable_t", "deferred_t"}


def spawn_token(tokens, partner, opener):
    """For the `(` at OPENER of a `co_spawn`: "awaiting" when its completion token hands back an
    operation (`use_awaitable`, `deferred`, `as_tuple(use_awaitable)`), which runs when it is
    awaited or run; "running" for any other token (`detached`, a handler, `use_future`): the
    spawned coroutine runs on its own, whatever the spawning function does next. None when the
    call writes no token."""
    return completion_token(tokens, partner, opener, 3)


def completion_token(tokens, partner, opener, fewest):
    """For the `(` at OPENER of a call whose last argument is its completion token when it has
    FEWEST arguments or more (a `co_spawn`, a parallel group's `async_wait`): "awaiting" or
    "running", as spawn_token tells; None when the call writes no token."""
    close = partner.get(opener)
    if close is None:
        return None
    spans = split_at_commas(tokens, opener + 1, close)
    if len(spans) < fewest:
        return None
    a, b = spans[-1]
    if any(tokens[k].text in AWAITING_TOKENS for k in range(a, b)):
        return "awaiting"
    return "running"


# What leaves a block early: a return, or a test's assertion that returns when it fails.
LEAVING_WORDS = {"return", "co_return", "throw", "FAIL", "GTEST_SKIP", "GTEST_FAIL", "break", "continue", "goto"}
FUTURE_WAITS = {"get", "wait"}


def future_waited(tokens, partner, opener):
    """Whether the `co_spawn` whose `(` is at OPENER initialises a future (`auto done =
    co_spawn(ex, op, use_future);`) that the statements after it wait for (`done.get()`,
    `done.wait()`) with nothing between that may leave the block first (a return, a throw, an
    `ASSERT_...` that returns when it fails, unless the wait is among its arguments)."""
    name, first = qualified_name_before(tokens, opener)
    close = partner.get(opener)
    if name is None or close is None or not is_text(tokens, close + 1, ";"):
        return False
    start = expression_start(tokens, first)
    if start is None or start < 2 or not is_text(tokens, start - 1, "=") or tokens[start - 2].kind != "identifier":
        return False
    future = tokens[start - 2].text
    end = level_zero_stop(tokens, close + 2, len(tokens), lambda text: False)
    shadows = []
    assertion_end = None  # the `)` of an assertion whose arguments are evaluated before it may return
    for k in range(close + 2, min(end, len(tokens))):
        text = tokens[k].text
        if assertion_end is not None and k > assertion_end:
            return False  # the assertion held no wait, and may have returned
        if assertion_end is None and text.startswith("ASSERT_") and is_text(tokens, k + 1, "(") and \
                partner.get(k + 1) is not None:
            assertion_end = partner[k + 1]  # `ASSERT_EQ(done.get(), 1)`: waits, then may return
            continue
        if leaves_block(tokens, partner, close + 1, k):
            return False
        if text != future or tokens[k].kind != "identifier" or is_text(tokens, k - 1, ".", "->", "::") or \
                shadowed(tokens, partner, k, shadows):
            continue
        if not is_text(tokens, k + 1, "."):
            return False  # replaced, moved or handed on before any wait here
        if k + 2 < len(tokens) and tokens[k + 2].text in FUTURE_WAITS and is_text(tokens, k + 3, "(") and \
                reached_unconditionally(tokens, partner, close + 1, k):
            return True
    return False


def shadowed(tokens, partner, index, shadows):
    """Whether the name at INDEX is one that an inner block declares anew over the object the
    walk follows (`{ auto done = other(); done.get(); }`): SHADOWS holds the end of each such
    declaration's scope met so far in the walk, and gets INDEX's own when INDEX declares it."""
    enclosing = enclosing_openers(tokens, partner)
    if declares_before(tokens, index) and is_text(tokens, index + 1, "=", "{", "(", ";", ",", ":", "["):
        block = enclosing[index]
        while block >= 0 and tokens[block].text != "{":
            block = enclosing[block]  # `if (auto x = ...)`, `for (auto x : ...)`: to the block's end
        shadows.append(partner.get(block, len(tokens)) if block >= 0 else len(tokens))
        return True
    return any(end > index for end in shadows)


def detached_later(tokens, partner, name, after):
    """Whether the variable NAME, declared by the statement ending at AFTER, is later handed
    whole (`x`, `std::move(x)`) to a `co_spawn` with a `detached` completion token."""
    for i in rest_of_block(tokens, after):
        if tokens[i].text != name or tokens[i].kind != "identifier" or is_text(tokens, i - 1, ".", "->", "::"):
            continue
        a, b = i, i + 1
        if is_text(tokens, i - 1, "(") and is_text(tokens, i - 2, "move") and is_text(tokens, i + 1, ")"):
            a, b = i - 2, i + 2
            while a >= 2 and tokens[a - 1].text == "::" and tokens[a - 2].kind == "identifier":
                a -= 2
        outer = enclosing_call(tokens, partner, a, b)
        if outer is not None and spawned_detached(tokens, partner, outer[1]):
            return True
    return False


def wrapper_type_signature(type_tokens, declarations):
    """The parameters of the function wrapper type TYPE_TOKENS spells (`std::function<R(Args)>`,
    or an alias of one), or None."""
    names = [n for n in qualified_names(type_tokens, 0, len(type_tokens)) if n not in ("const", "volatile")]
    if not names:
        return None
    if len(names) == 1:
        signature = declarations.function_alias(names[0].split("::")[-1])
        return signature[1] if signature is not None else None
    for k, token in enumerate(type_tokens):
        if token.text == "<":
            found = wrapper_signature(type_tokens, match_brackets(type_tokens), k)
            return found[2] if found is not None and found[0] == len(type_tokens) - 1 else None
    return None


def braced_aggregate(tokens, partner, declarations, index, end):
    """For the element TOKENS[INDEX:END] of a braced initialiser without designators: the
    signatures (see aggregate_member_signatures) of the function wrapper member it sets in the
    aggregate the braces build: `Hooks h{a, b}`, `Hooks h = {a, b}`, `Hooks{a, b}`, or `return
    {a, b};` in a function whose result is written `Hooks`. Else empty."""
    opener = enclosing_opener(tokens, partner, index, reach=4096)
    if opener is None:
        return []
    if tokens[opener].text != "{" or partner.get(opener) is None:
        return []
    spans = split_at_commas(tokens, opener + 1, partner[opener])
    position = next((k for k, (a, b) in enumerate(spans) if a == index and b == end), None)
    if position is None or any(is_text(tokens, a, ".") and is_text(tokens, a + 2, "=") for a, _ in spans):
        return []  # designated: each element names its member
    before = opener - 1
    if is_text(tokens, before, "="):
        before -= 1
    type_name = None
    if before >= 1 and tokens[before].kind == "identifier" and declares_before(tokens, before) \
            and not is_text(tokens, before - 1, ">", ">>", "&", "&&", "*"):
        type_name, _ = qualified_name_before(tokens, before)  # `Hooks h{...}`, `Hooks h = {...}`
    elif is_text(tokens, opener - 1, "return"):
        function = enclosing_function(tokens, partner, opener)
        if function is not None:
            called, first = qualified_name_before(tokens, function[0])
            if called is not None and called not in NOT_A_TYPE and first >= 1:
                type_name, _ = qualified_name_before(tokens, first)
    elif before == opener - 1:
        type_name, _ = qualified_name_before(tokens, opener)  # `Hooks{...}`
    if type_name is None or type_name in NOT_A_TYPE:
        return []
    return declarations.aggregate_member_signatures(type_name.split("::")[-1], position, len(spans))


def wrapped_lambda_findings(tokens, partner, declarations, context):
    """A coroutine lambda (or one returning an awaitable) put into a function wrapper whose
    signature takes by value what the lambda takes by reference (`std::function<awaitable<int>
    (std::string)> h = [](const std::string& s) -> awaitable<int> {...}`), or views what the
    wrapper's parameter owns: the wrapper's call forwards its own parameter object, freed as the
    call returns, while the lambda's frame still refers to it. The wrapper is the object the
    lambda initialises or is assigned to (`Hook h = [...]`, `h{[...]}`, `hooks.look = [...]`, a
    member initialiser `look_([...])`), or the parameter of each function of the name a call
    gives it to (`set(Hook h)`), its signature written or through an alias. The lambda may be
    named first (`auto l = [...]; Hook h = std::move(l);`): it is judged where it is put in."""
    findings = []
    owning = declarations.owning_types()
    for first, token in enumerate(tokens):
        index = first
        named = None  # the name of a coroutine lambda named before, put into the wrapper here
        if token.text == "[" and index >= 2 and is_lambda_introducer(tokens, index):
            parts = lambda_parts(tokens, partner, index)
            if parts is None or parts[1] is None or partner[parts[1]] == parts[1] + 1:
                continue
            end = parts[4] + 1
            if is_text(tokens, end, "("):
                continue  # called where it is built
        elif token.kind == "identifier" and token.text in context.lambdas and index >= 2 \
                and not is_text(tokens, index - 1, ".", "->", "::") and not is_text(tokens, index + 1, "("):
            end = index + 1
            if is_text(tokens, index - 1, "(") and is_text(tokens, index - 2, "move") and is_text(tokens, index + 1, ")"):
                index, end = index - 2, index + 2  # `std::move(name)`
                if is_text(tokens, index - 1, "::") and is_text(tokens, index - 2, "std"):
                    index -= 2
            seen = [(at, overload) for at, overload in context.lambdas[token.text] if at < first and overload[5]]
            if not seen or index < 2:
                continue
            named = (token.text, max(seen, key=lambda item: item[0])[1][6])
        else:
            continue
        before = tokens[index - 1].text
        if before not in ("=", "(", "{", ","):
            continue
        at = index - 2
        # The object the lambda initialises or is assigned to, else the call it is an argument of.
        target = tokens[at].kind == "identifier" and (before == "=" or (
            before in ("(", "{") and partner.get(index - 1) == end))
        outer = None
        if not target or (before == "(" and not declares_before(tokens, at)):
            outer = enclosing_call(tokens, partner, index, end)
        # An element of an aggregate's initialiser without designators (`Hooks h{1, [...]}`,
        # `return {1, [...]};`): the class's member at its position.
        aggregate = braced_aggregate(tokens, partner, declarations, index, end) if before in ("{", ",") else []
        if not target and outer is None and not aggregate:
            continue
        if named is None:
            called = coroutine_lambda_parameters(tokens, partner, declarations, index)
            if called is None or not called[3]:
                continue
            lambda_references = called[3]
        else:
            lambda_references = named[1]
        name = tokens[at].text if target else None
        signatures = aggregate
        if not signatures and outer is not None:
            spans = split_at_commas(tokens, outer[1] + 1, partner[outer[1]])
            position = next((k for k, (a, b) in enumerate(spans) if a == index and b == end), None)
            if position is not None and not outer[0].startswith("std::") and outer[0] not in NOT_A_TYPE:
                signatures = declarations.parameter_wrapper_signatures(outer[0].split("::")[-1], position, len(spans))
        if not signatures and name is not None and not is_text(tokens, at - 1, ".", "->"):
            here = [(k, parameters) for k, scope, parameters in context.wrapper_signatures.get(name, ())
                    if k <= at and (scope is None or at < scope)]
            if here:
                nearest = max(k for k, _ in here)
                signatures = [parameters for k, parameters in here if k == nearest]
        if not signatures and name is not None and not declares_before(tokens, at):
            # Assigned to, or a member initialiser: a class's member of that name.
            signatures = declarations.member_wrapper_signatures(name)
        if not signatures:
            continue
        for parameter in lambda_references:
            if parameter.pack:
                continue
            k = parameter.position
            dangles = True
            for _, _, by_value, references in signatures:
                held = {p.position for p in references if not p.view}
                viewing = {p.position for p in references if p.view}
                types = {position: type_tokens for position, _, type_tokens in by_value}
                if k in held or k not in types:
                    dangles = False
                elif parameter.view and (k in viewing or not declarations._parameter_owns(types[k], owning)):
                    dangles = False
            if dangles:
                shown = type_text(parameter.type_tokens[:-1] if parameter.type_tokens[-1].text in ("&", "&&")
                                  else parameter.type_tokens)
                finding = WRAPPED_VIEW_FINDING if parameter.view else WRAPPED_REFERENCE_FINDING
                if named is None:
                    findings.append((parameter.type_tokens[0].line, f"coroutine lambda takes `{shown}` {finding}"))
                else:
                    findings.append((token.line, f"coroutine lambda `{named[0]}` takes `{shown}` {finding}"))
    return findings


def lambda_own_names(tokens, partner, introducer, body, body_end):
    """name -> [(index of its declaration, end of its scope)] of each parameter and local the
    lambda introduced at INTRODUCER declares (its body TOKENS[BODY:BODY_END]): a name declared
    there is the lambda's own from its declaration to the end of the block, parameter list or
    statement head holding it (a parameter's, the body's end), whatever the function around it
    declares alike."""
    names = {}
    stack = []  # the openers holding the token, within the lambda
    close = partner.get(introducer)
    if close is None:
        return names
    for i in range(close + 1, body_end):
        text = tokens[i].text
        if text in OPENERS and partner.get(i) is not None:
            stack.append(i)
            continue
        if text in CLOSERS:
            if stack and partner.get(i) == stack[-1]:
                stack.pop()
            continue
        if tokens[i].kind != "identifier" or text in NOT_A_TYPE or is_text(tokens, i - 1, ".", "->", "::"):
            continue
        holder = stack[-1] if stack else None
        declared = False
        if tokens[holder].text == "[" if holder is not None else False:
            # `auto [a, b] = ...`: a structured binding.
            k = holder - 1
            while k > close and tokens[k].text in ("&", "&&", "const"):
                k -= 1
            declared = is_text(tokens, k, "auto") and is_text(tokens, i + 1, ",", "]")
            holder = stack[-2] if len(stack) >= 2 else None
        elif is_text(tokens, i + 1, "=", "{", "(", ";", ",", ")", ":", "[") and declares_before(tokens, i):
            k = i - 1
            while tokens[k].text in ("&", "&&", "*"):
                k -= 1
            # `Type name`, `auto name`, `std::vector<T> name`: no call, no expression.
            declared = tokens[k].text in (">", ">>") or tokens[k].kind == "identifier"
            if declared and tokens[k].text in (">", ">>"):
                opener = template_opener_before(tokens, k + 1)
                declared = opener is not None
        if not declared:
            continue
        if holder is None or holder < body:
            end = body_end  # a parameter of the lambda
        elif tokens[holder].text == "(":
            after = partner[holder] + 1
            end = partner[after] if is_text(tokens, after, "{") and partner.get(after) is not None else \
                level_zero_stop(tokens, after, body_end, lambda text: text == ";")
        else:
            end = partner[holder]
        names.setdefault(text, []).append((i, end))
    return names


def detached_capture_findings(tokens, partner, context):
    """A lambda handed to a `co_spawn` whose completion token is `detached` (`co_spawn(ex, [&]()
    -> awaitable<void> {...}, detached)`) that captures by reference a by-value parameter or
    local of the function around the spawn: the spawned coroutine runs on past that function's
    return (a coroutine's end). Spawned onto the function's own io_context, it is run there
    before the function returns."""
    findings = []
    for opener, token in enumerate(tokens):
        if token.text != "(" or not is_text(tokens, opener - 1, "co_spawn") or not spawned_detached(
                tokens, partner, opener):
            continue
        spans = split_at_commas(tokens, opener + 1, partner[opener])
        a, b = spans[1]
        if tokens[a].text != "[" or not is_lambda_introducer(tokens, a):
            continue
        extent = lambda_extent(tokens, partner, a)
        if extent is None or extent[2] is None or extent[2] + 1 != b:
            continue  # called where it is built: see invoked_lambda_findings
        function = enclosing_function(tokens, partner, opener)
        if function is None or spawned_on_own_context(tokens, partner, context, opener, function):
            continue
        captured = []
        spans = split_at_commas(tokens, a + 1, partner[a])
        # Named in the captures by copy (`[&, name]`, `[name = ...]`): not the default's.
        copied = {tokens[first].text for first, last in spans if tokens[first].kind == "identifier"}
        for first, last in spans:
            texts = [t.text for t in tokens[first:last]]
            if texts == ["&"]:
                # By reference by default: whatever the body names of the function around it, its
                # own parameters and locals (a name shadowing an outer one) left out.
                own = lambda_own_names(tokens, partner, a, extent[1], extent[2])
                captured.extend(k for k in range(extent[1] + 1, extent[2]) if tokens[k].kind == "identifier"
                                and tokens[k].text not in copied and not is_text(tokens, k - 1, ".", "->", "::")
                                and not any(at <= k < end for at, end in own.get(tokens[k].text, ())))
            elif len(texts) >= 2 and texts[0] == "&" and tokens[first + 1].kind == "identifier":
                if len(texts) == 2:
                    captured.append(first + 1)
                else:
                    at = named_argument(tokens, partner, first + 3, last) if texts[2] == "=" else None
                    if at is not None:
                        captured.append(at)  # `&r = x`: a reference to `x`
        for at in captured:
            if own_object(context, tokens[at].text, at if at < a else a, function):
                findings.append((tokens[at].line, f"lambda spawned detached captures `{tokens[at].text}` by "
                                                  f"reference, {DETACHED_CAPTURE_FINDING}"))
                break
    return findings


def own_objects(tokens, partner, declarations, context, function, named, returned=True, detached=False,
                stored=False):
    """The findings for a call whose awaitable outlives FUNCTION around it (the `(` of its
    parameters, its body's braces: returned, spawned, stored past it), when that function is no
    coroutine, or is one that spawns it DETACHED or has it STORED past its end (a member, a
    container or task set not its own, a spawn that runs it on its own): each argument NAMED
    [(parameter, index of the name)] that is a by-value parameter or local of that function,
    bound to a reference parameter or (owning what is viewed) to a view."""
    parameters, body, body_end = function
    coroutine = is_coroutine_body(tokens, partner, body + 1, body_end)
    if coroutine and not (detached or stored):
        return []  # a coroutine keeps its objects in its frame while it awaits what it hands on
    found = []
    for parameter, at in named:
        declaration = context.variable_declaration(tokens[at].text, at, here_only=True)
        if declaration is None or declaration.indirection != "value" or declaration.lasting:
            continue
        if declaration.written.removeprefix("::") in REFERRING_STANDARD_TYPES and not parameter.view and \
                outermost_name(parameter.type_tokens) not in REFERRING_STANDARD_TYPES:
            continue  # a reference the caller gave, converted to what it refers to
        if not (parameters < declaration.index < at and declaration.end is not None and declaration.end <= body_end):
            continue  # declared outside the function: a member, a global, an enclosing function's
        if parameter.view and not declarations._mention_owns(declaration.written, declarations.owning_types()):
            continue  # a view's copy, or a number: what it views is not the function's
        where = "parameter" if declaration.index < body else "local"
        bound = "as a view of" if parameter.view else "by reference, bound to"
        finding = (DETACHED_LOCAL_FINDING if detached else STORED_LOCAL_FINDING) if coroutine else \
            LOCAL_FINDING if returned else KEPT_LOCAL_FINDING
        found.append((tokens[at].line, parameter.type_tokens,
                      f"{bound} {finding} (`{tokens[at].text}`, a by-value {where} of the function)"))
    return found


def viewed_temporary(tokens, partner, a, b, declarations, context, listed):
    """Whether the argument TOKENS[A:B] of a view parameter views a temporary of the statement
    that owns what is viewed: a string or container built or returned by value, one joined
    from a literal, a temporary's member or element. A literal, a named object, a call returning
    a view or a number by value and, but for an initializer list (LISTED), a braced list are
    viewed where they live."""
    while a < b and tokens[a].text == "(" and partner.get(a) == b - 1:
        a, b = a + 1, b - 1
    if a >= b or all(tokens[k].kind in ("string", "number", "char") or tokens[k].text in LITERAL_WORDS
                     for k in range(a, b)):
        return False
    if tokens[a].text == "{" or (tokens[a].text == "[" and is_lambda_introducer(tokens, a)):
        return listed and tokens[a].text == "{"
    if argument_category(tokens, partner, a, b, declarations, context) != "temporary":
        return False
    if tokens[b - 1].text == ")" and partner.get(b - 1) is not None:
        name, first = qualified_name_before(tokens, partner[b - 1])
        if name is not None and not name.startswith("std::"):
            declarations.owning_types()
            kind = call_kind(tokens, name, first)
            keys = [(name.split("::")[-1], member) for member in (True, False)
                    if kind == "either" or (kind == "member") == member]
            returns = set().union(*(declarations.function_returns.get(key, set()) for key in keys))
            results = set().union(*(declarations.function_results.get(key, set()) for key in keys))
            if returns == {"plain"} and results == {"temporary"}:
                return False  # a view or a number by value: what it views lives elsewhere
    return True


def check_source(text, declarations=None, companion=None, tokenized=None):
    """Returns [(line, message)] for every miscompiled or dangling form in TEXT. Call results are
    judged by DECLARATIONS (by default, what TEXT itself declares); COMPANION is its header (its
    text, or what companion_variables read from it), whose members tell the type of an object a
    call is made on. TOKENIZED is TEXT's own (tokens, brackets) when they were read already."""
    tokens, partner = tokenized if tokenized else (None, None)
    if tokens is None:
        tokens = tokenize(text)
        partner = match_brackets(tokens)
    if declarations is None:
        declarations = Declarations()
        declarations.add_source(text, tokens, partner)
    if isinstance(companion, str):
        companion = companion_variables(companion)
    context = FileContext(tokens, partner, declarations, companion)
    loops = loop_condition_spans(tokens, partner)
    findings = []
    operands = []
    for index, token in enumerate(tokens):
        if token.kind != "identifier" or token.text != "co_await":
            continue
        end = operand_end(tokens, partner, index + 1)
        operands.append((index + 1, end))
        site = []
        for first, last, keyword in loops:
            if first < index < last:
                # Inside a lambda body within the head, the await belongs to that lambda.
                where = "condition" if keyword == "while" else "head"
                site.append((token.line, f"co_await inside a `{keyword}` loop's {where}"))
                break
        if ternary_findings(tokens, partner, index):
            site.append((token.line, "co_await inside a conditional expression `?:`"))
        site.extend(temporaries_in_arguments(tokens, partner, index + 1, end, declarations, context))
        findings.extend(site)
    findings.extend(reference_findings(tokens, partner, declarations, context, operands))
    findings.extend(detached_capture_findings(tokens, partner, context))
    findings.extend(wrapped_lambda_findings(tokens, partner, declarations, context))
    findings.sort(key=lambda finding: finding[0])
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


def companion_variables(text):
    """The variables (members) a header declares, as FileContext looks them up; TEXT is its
    text or its (tokens, brackets) once read."""
    if isinstance(text, str):
        tokens = tokenize(text)
        return declared_variables(tokens, match_brackets(tokens))
    return declared_variables(*text)


def companion_of(path, texts, read):
    """The variables of the header beside a source file (`x.cpp` -> `x.h`), when it was read
    (TEXTS: each header's text or tokens); READ keeps each header's once made."""
    stem, suffix = os.path.splitext(path)
    if suffix not in (".cpp", ".cc", ".cxx"):
        return None
    for header in (".h", ".hpp", ".hh"):
        if stem + header in texts:
            if stem + header not in read:
                read[stem + header] = companion_variables(texts[stem + header])
            return read[stem + header]
    return None


def main(argv):
    parser = argparse.ArgumentParser(description="Refuses the coroutine forms that g++ 12 miscompiles.")
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser.add_argument("paths", nargs="*")
    arguments = parser.parse_args(argv)
    count = 0
    declarations = Declarations()
    sources = []
    texts = {}  # each header's (tokens, brackets) when it is checked, else its text
    companions = {}
    checked = set(source_files(arguments.root, arguments.paths))
    for path in sorted(checked | set(source_files(arguments.root, []))):
        try:
            with open(path, encoding="utf-8", errors="replace") as source:
                text = source.read()
        except OSError as error:
            print(f"{path}: cannot be read: {error.strerror}", file=sys.stderr)
            return 2
        tokens = tokenize(text)
        partner = match_brackets(tokens)
        declarations.add_source(text, tokens, partner)
        if path.endswith((".h", ".hpp", ".hh")):
            texts[path] = (tokens, partner) if path in checked else text
        if path in checked:
            sources.append((path, (tokens, partner)))  # read: the text is no longer needed
    for path, tokenized in sorted(sources, key=lambda item: source_order(arguments, item[0])):
        shown = os.path.relpath(path, arguments.root) if not arguments.paths else path
        for line, message in check_source("", declarations, companion_of(path, texts, companions), tokenized):
            print(f"{shown}:{line}: {message}; {advice_for(message)}")
            count += 1
    if count:
        print(f"{count} coroutine form(s) that g++ 12 miscompiles", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
