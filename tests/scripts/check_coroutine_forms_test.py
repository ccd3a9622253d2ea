#!/usr/bin/env python3
"""Feeds the coroutine form check each miscompiled form and each sound one."""

import importlib.util
import io
import itertools
import os
import sys
import tempfile
import unittest
from contextlib import redirect_stderr, redirect_stdout

CHECK_PATH = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check_coroutine_forms.py")
spec = importlib.util.spec_from_file_location("check_coroutine_forms", CHECK_PATH)
check = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check)

# (name, source, [(line, words the message holds)]): an empty list means the source is sound.
CASES = [
    # Braced temporaries in the operand.
    ("braced arguments", "auto r = co_await issue({std::move(launch), pid}, std::move(deps));",
     [(1, "braced temporary")]),
    ("braced named type", "co_await store(Hash{});", [(1, "braced temporary")]),
    ("empty braces for a parameter", "auto w = co_await write(handle, bytes, {});", [(1, "braced temporary")]),
    ("braces inside a nested call", "co_await write(handle, options_of({}), bytes);", [(1, "braced temporary")]),
    ("unexpected of a braced error",
     "(void)co_await inbound.send(std::unexpected(McpError{Kind::transport, std::string(kText), std::nullopt}));",
     [(1, "`std::unexpected(...)`"), (1, "braced temporary")]),
    ("unexpected of a call", "co_await inbound.send(std::unexpected(transport_error(text)));",
     [(1, "`std::unexpected(...)`")]),
    ("string built in the operand", "co_await drain(*guard, std::string(kReason), run);", [(1, "`std::string(...)`")]),
    ("to_string in the operand", "co_await resolver.async_resolve(host, std::to_string(port), token);",
     [(1, "`std::to_string(...)`")]),
    ("make_shared in the operand", "co_await realize(settings, std::make_shared<const std::vector<int>>(v));",
     [(1, "`std::make_shared(...)`")]),
    ("our type built by name", "co_await write(file, io::SharedBytes(std::move(zeros)));",
     [(1, "`io::SharedBytes(...)`")]),
    ("our template type built by name", "co_await put(Wrapper<int>(7));", [(1, "`Wrapper(...)`")]),
    # Capturing lambdas in the operand.
    ("lambda capturing by reference", "auto w = co_await race([&] { return fired(); }, wait());",
     [(1, "capturing lambda")]),
    ("lambda capturing by value", "auto w = co_await race([key] { return key->fired(); }, key->wait());",
     [(1, "capturing lambda")]),
    ("lambda capturing everything by copy", "co_await rewrite(state, id, [=](Node& n) { n.child = 0; });",
     [(1, "capturing lambda")]),
    ("lambda capturing this", "co_await edit(id, [this](Node& n) -> Result { n.x = x_; return {}; });",
     [(1, "capturing lambda")]),
    # co_await inside a conditional expression.
    ("await in the false branch", "auto e = d.executor ? d.executor : co_await asio::this_coro::executor;",
     [(1, "conditional expression")]),
    ("await in the true branch", "auto v = ready ? co_await fetch() : fallback;", [(1, "conditional expression")]),
    ("await as the condition", "auto v = co_await ready() ? 1 : 2;", [(1, "conditional expression")]),
    ("parenthesised await as the condition", "auto v = (co_await ready()) ? 1 : 2;", [(1, "conditional expression")]),
    ("await nested in a branch's call", "return c ? wrap(co_await fetch()) : none;", [(1, "conditional expression")]),
    # co_await inside a loop's condition.
    ("while condition", "while (co_await more()) ++n;", [(1, "`while` loop's condition")]),
    ("while with a declaration", "while (auto item = co_await reader->next_entry()) out.push_back(*item);",
     [(1, "`while` loop's condition")]),
    ("while with an assignment", "while ((last = co_await retry_wait(policy))) ++granted;",
     [(1, "`while` loop's condition")]),
    ("do-while condition", "do {\n  ++n;\n} while (co_await more());", [(3, "`while` loop's condition")]),
    ("for condition", "for (int i = 0; co_await more(i); ++i) {}", [(1, "`for` loop's head")]),
    ("range-for over an await", "for (const auto& user : co_await stored_user_ids(path)) print(user);",
     [(1, "`for` loop's head")]),
    # Multi-line expressions: the finding names the line where the form stands.
    ("multi-line braced argument",
     "auto read = co_await read_defragmented(\n    store(),\n    Address{hash, {}},\n    options);",
     [(3, "braced temporary")]),
    ("multi-line capturing lambda",
     "auto edited = co_await edit_link(state, id,\n                                [&](Entry& e) {\n"
     "                                  e.x = 1;\n                                  return true;\n"
     "                                });",
     [(2, "capturing lambda")]),
    ("multi-line ternary", "auto v = ready\n    ? fallback\n    : co_await\n      fetch();",
     [(3, "conditional expression")]),
    ("multi-line while head", "while (auto piece =\n           co_await consumer.receive()) {\n  use(piece);\n}",
     [(2, "`while` loop's condition")]),
    ("two forms in one file", "co_await a({});\nint x = 0;\nco_await b(std::string(s));",
     [(1, "braced temporary"), (3, "`std::string(...)`")]),
    # Call results of a class that owns something, judged by the declarations read.
    ("a by-value handle from a member call",
     "struct StoreHandle { std::shared_ptr<Store> store; };\n"
     "struct RepositoryContext { StoreHandle revision_store() const; };\n"
     "auto w = co_await write_block(context.revision_store(), record, options);",
     [(3, "returned by `revision_store(...)`")]),
    ("a free function's owning result",
     "std::string describe(int v);\nco_await send(describe(3));", [(2, "returned by `describe(...)`")]),
    ("a static member's result", "class SharedBytes { std::vector<char> bytes_; public:\n"
     "  static SharedBytes copy_of(std::span<const char> from); };\n"
     "co_await write(h, io::SharedBytes::copy_of(bytes), ctx);", [(3, "returned by `io::SharedBytes::copy_of(...)`")]),
    ("an owning result as the called object",
     "std::shared_ptr<Store> store_of(int g);\nauto s = co_await store_of(g)->flush(true);",
     [(2, "returned by `store_of(...)`")]),
    ("a class owning through another class",
     "struct Inner { std::string text; };\nstruct Outer { Inner inner; int n = 0; };\n"
     "Outer outer_of(int n);\nco_await use(outer_of(1));", [(4, "returned by `outer_of(...)`")]),
    ("a class with a destructor of its own",
     "class Guard { public: ~Guard(); };\nGuard guard_for(int n);\nco_await use(guard_for(1));",
     [(3, "returned by `guard_for(...)`")]),
    ("an alias of an owning type",
     "using Bytes = std::vector<std::uint8_t>;\nBytes encode(const Record& r);\nco_await put(encode(r));",
     [(3, "returned by `encode(...)`")]),
    ("an expected holding an owning value",
     "std::expected<std::string, int> name_of(int id);\nco_await send(name_of(id).value());",
     [(2, "returned by `name_of(...)`")]),
    ("an owning result in a multi-line operand",
     "std::string describe(int v);\nauto r = co_await send(\n    first,\n    describe(3));",
     [(4, "returned by `describe(...)`")]),
    ("a parallel group of deferred coroutines",
     "auto [order, e1, a, e2, b] = co_await asio::experimental::make_parallel_group(\n"
     "    asio::co_spawn(ex, first(), asio::deferred),\n    asio::co_spawn(ex, second(), asio::deferred))\n"
     "    .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);",
     [(1, "`asio::experimental::make_parallel_group(...)`"), (2, "`asio::co_spawn(...)`"),
      (3, "`asio::co_spawn(...)`")]),
    # Sound forms.
    ("a parallel group named first",
     "auto one = asio::co_spawn(ex, first(), asio::deferred);\n"
     "auto group = asio::experimental::make_parallel_group(std::move(one));\n"
     "auto all = std::move(group).async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);\n"
     "co_await std::move(all);", []),
    ("a trivially destructible result",
     "struct ReadOptions { std::optional<std::uint64_t> limit; bool verify = true; };\n"
     "struct Ctx { ReadOptions make_read_options() const; };\n"
     "auto r = co_await read(store, context.make_read_options(), address);", []),
    ("a result by reference or pointer",
     "struct Ctx { const std::string& name() const; Store* store(); };\n"
     "co_await send(context.name());\nco_await write(context.store(), bytes);", []),
    ("an awaitable and an alias of one as arguments",
     "template <class T> using IoTask = boost::asio::awaitable<T>;\n"
     "IoTask<int> read_at(int f);\nboost::asio::awaitable<void> wait_a();\n"
     "co_await (read_at(1) || wait_a());\nco_await race(wait_a(), read_at(2));", []),
    ("a name that some declaration returns without owning",
     "std::string record_bytes(const Value& v);\nstd::span<const char> record_bytes(const Record& r);\n"
     "co_await put(record_bytes(r));", []),
    ("a member call does not reach a free function of that name",
     "std::string prepare(const Request& r);\nauto n = co_await socket.async_read_some(buffer.prepare(room), token);", []),
    ("an owning result named first",
     "std::string describe(int v);\nauto text = describe(3);\nco_await send(std::move(text));", []),
    ("an owning result of the awaited call itself", "std::string describe(int v);\nco_await describe(3);", []),
    ("named local moved in", "auto args = Args{std::move(launch), pid};\nco_await issue(std::move(args));", []),
    ("named lambda moved in", "auto fired = [&] { return signal->fired(); };\nco_await race(std::move(fired), wait());",
     []),
    # (The callees are declared nowhere here: a helper declared to take its callable by value is
    # refused whatever the callable, see CallableHelperMatrix.)
    ("captureless lambda", "co_return co_await run_inline([] { return std::this_thread::get_id(); });", []),
    ("captureless lambda with a body of braces", "co_await run_inline<int>(pool, []() -> int { return 7; });", []),
    ("await of a named awaitable", "auto leg = close_leg(clock, api, session_ended_close());\nco_await std::move(leg);",
     []),
    ("call results that own nothing as arguments",
     "co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));\n"
     "co_await write(h, std::move(bytes), ctx.id());", []),
    ("ternary inside the operand", "co_await write_resume_point(resume ? *resume : first);", []),
    ("ternary in another statement", "auto x = a ? b : c;\nco_await f(x);", []),
    ("await in an if condition", "if (co_await ready()) {\n  run();\n}", []),
    ("await in a loop body", "for (int i = 0; i < 5; ++i) co_await ask(i);\nwhile (more) co_await step();", []),
    ("a loop rewritten with a named result",
     "for (;;) {\n  auto item = co_await reader->next_entry();\n  if (!item) break;\n}", []),
    ("subscripts and members", "auto s = co_await (*packstores_)[g]->flush(true);\nco_await locks_[i % N]->lock();", []),
    ("awaitable operators", "co_await (std::move(first) && std::move(second));", []),
    ("braces around the await, outside its operand", "co_return Result{co_await fetch()};", []),
    ("designated initialiser after the statement", "auto r = co_await f(x);\nOptions o{.a = 1};", []),
    ("forms in comments and strings",
     "// co_await f({});\n/* co_await g([&] {}); */\nauto t = \"co_await h({})\";\nauto r = R\"x(while (co_await a()))x\";",
     []),
    ("chrono and string_view values", "co_await sleep_for(clock, std::chrono::milliseconds(20));\n"
     "co_await send(std::string_view(text));", []),
    ("a constant and a macro called", "co_await wait(kLimit);\nco_await f(VELLUMO_LIMIT(3));", []),
]


def normalise(findings):
    return [(line, message) for line, message in findings]


class CoroutineFormTable(unittest.TestCase):
    def test_each_form(self):
        for name, source, expected in CASES:
            with self.subTest(name):
                found = check.check_source(source)
                self.assertEqual(len(found), len(expected), f"{name}: found {found}")
                for (line, words), (found_line, message) in zip(expected, found):
                    self.assertEqual(found_line, line, f"{name}: {message}")
                    self.assertIn(words, message, name)

    def test_sound_forms_in_a_function_body(self):
        # The sound cases still hold inside a real coroutine, with their neighbours.
        body = "asio::awaitable<void> run() {\n" + "\n".join(
            source for _, source, expected in CASES if not expected) + "\n}\n"
        self.assertEqual(check.check_source(body), [])


# Helpers that return an awaitable, by how they are declared: (name, declaration, callee as
# called, arguments, whether the declaration takes a callable by value and returns an awaitable).
HELPER_DECLARATIONS = [
    ("template parameter by value", "template <typename F>\nasio::awaitable<std::invoke_result_t<F>> h(F job);",
     "h", "std::move(job)", True),
    ("with a pool first, trailing return type",
     "template <typename F>\nauto h(BlockingPool& pool, F function) -> asio::awaitable<std::invoke_result_t<F>>;",
     "common::async::h", "pool, std::move(job)", True),
    ("explicit result type, awaitable alias",
     "template <class T> using IoTask = boost::asio::awaitable<T>;\n"
     "template <typename T, typename Fn>\nIoTask<T> h(Fn job) {\n  co_return T{};\n}",
     "io::h<IoResult<int>>", "std::move(job)", True),
    ("member template", "class RuntimeHandle {\n public:\n  template <class F>\n"
     "  boost::asio::awaitable<std::invoke_result_t<F>> h(F function) const;\n};",
     "runtime.h", "std::move(job)", True),
    ("constrained type parameter", "template <std::invocable F>\nasio::awaitable<void> h(int n, F f);",
     "h", "3, std::move(job)", True),
    ("standard function by value",
     "asio::awaitable<bool> h(std::vector<std::uint32_t> pids, std::function<bool(std::uint32_t)> alive);",
     "h", "std::move(pids), alive", True),
    ("callable by reference", "template <typename F>\nasio::awaitable<int> h(const F& job);", "h", "job", False),
    ("callable forwarded", "template <typename F>\nasio::awaitable<int> h(F&& job);", "h", "std::move(job)", False),
    ("callable taken by a plain function", "template <typename F>\nint h(F job);", "h", "std::move(job)", False),
    # Overloads are told apart by their parameter count only: one of the same count that takes a
    # callable may be the one called (a watch's `wait_until(predicate)` beside a timer's
    # `wait_until(deadline)`), so the call is refused; one of another count is not reached.
    ("an overload of the same count takes no callable", "class Timer {\n public:\n  template <typename P>\n"
     "  asio::awaitable<void> h(P predicate);\n  asio::awaitable<void> h(MonotonicTime deadline);\n};",
     "timer_.h", "deadline", True),
    ("the overload of the count called takes no callable", "class Timer {\n public:\n  template <typename P>\n"
     "  asio::awaitable<void> h(P predicate, int n);\n  asio::awaitable<void> h(MonotonicTime deadline);\n};",
     "timer_.h", "deadline", False),
    ("the overload of the count called takes a callable", "class Timer {\n public:\n  template <typename P>\n"
     "  asio::awaitable<void> h(P predicate, int n);\n  asio::awaitable<void> h(MonotonicTime deadline);\n};",
     "timer_.h", "predicate, 3", True),
    ("no overload of the count called", "template <typename P>\nasio::awaitable<void> h(P predicate, int n);\n"
     "asio::awaitable<void> h(MonotonicTime deadline);", "h", "a, b, c", True),
    ("abbreviated template", "asio::awaitable<void> h(int n, auto job);", "h", "1, std::move(job)", True),
    ("a pack by value", "template <class... Fs>\nasio::awaitable<void> h(Fs... jobs);", "h", "a, b", True),
    ("a pack forwarded", "template <class... Fs>\nasio::awaitable<void> h(Fs&&... jobs);", "h", "a, b", False),
    ("a class template's parameter by value",
     "template <class T>\nclass Channel {\n public:\n  asio::awaitable<void> h(T value);\n};", "channel.h",
     "std::move(job)", True),
    ("a class template's parameter by reference",
     "template <class T>\nclass Channel {\n public:\n  asio::awaitable<void> h(const T& value);\n};", "channel.h",
     "job", False),
    ("a coroutine lambda taking a callable",
     "auto h = [](int n, auto job) -> asio::awaitable<int> { co_return n; };", "h", "1, std::move(job)", True),
]

# How the helper is awaited: (name, statement with {call} for the helper's call, whether it is
# the named form).
AWAIT_FORMS = [
    ("awaited", "co_await {call};", False),
    ("result kept", "auto r = co_await {call};", False),
    ("returned", "co_return co_await {call};", False),
    ("in a condition", "if (!co_await {call}) co_return;", False),
    ("discarded", "(void)co_await {call};", False),
    ("inside another call", "auto r = co_await with_timeout(clock, {call});", False),
    ("arguments on the next line", "auto r = co_await {callee}(\n    {arguments});", False),
    ("named first", "auto awaitable = {call};\nauto r = co_await std::move(awaitable);", True),
]


class CallableHelperMatrix(unittest.TestCase):
    """Every helper declaration against every way of awaiting it; the oracle: a co_await whose
    operand calls a helper that returns an awaitable and takes a callable by value is refused at
    the call's line, unless the awaitable is named first."""

    def test_every_declaration_and_await_form(self):
        rows = []
        for declaration_name, declaration, callee, arguments, takes in HELPER_DECLARATIONS:
            for form_name, form, named in AWAIT_FORMS:
                statement = form.format(call=f"{callee}({arguments})", callee=callee, arguments=arguments)
                source = declaration + "\nasio::awaitable<int> caller() {\n" + statement + "\n}\n"
                call_line = declaration.count("\n") + 3 + (1 if named else 0)
                expected = [call_line] if takes and not named else []
                found = check.check_source(source)
                rows.append(f"{declaration_name:40} {form_name:28} {'refused' if found else 'sound'}")
                with self.subTest(declaration=declaration_name, form=form_name):
                    self.assertEqual([line for line, _ in found], expected, f"{source}\nfound {found}")
                    for _, message in found:
                        shown = callee.split("<")[0].split(".")[-1]  # a member call shows the member
                        self.assertIn(f"`{shown}(...)` {check.CALLABLE_FINDING}", message)
        print("\n" + "\n".join(rows), file=sys.stderr)


# By-value parameter types of a helper returning an awaitable: (name, the declarations the type
# needs, the parameter's type as declared, a literal that converts to it or None, whether an
# object of it owns something). Owning ones are built in the caller and destroyed at the end of
# the whole co_await expression.
PARAMETER_KINDS = [
    ("string", "", "std::string", '"text"', True),
    ("vector", "", "std::vector<std::uint8_t>", None, True),
    ("filesystem path", "", "std::filesystem::path", '"/tmp/x"', True),
    ("path through an alias", "", "fs::path", '"/tmp/x"', True),
    ("shared pointer", "struct Store;", "std::shared_ptr<Store>", "nullptr", True),
    ("optional string", "", "std::optional<std::string>", "std::nullopt", True),
    ("expected holding a string", "", "std::expected<std::string, int>", None, True),
    ("our class holding a string", "struct Request {\n  std::string body;\n  int id = 0;\n};", "Request", None, True),
    ("our class through another", "struct Inner {\n  std::vector<int> items;\n};\nstruct Outer {\n  Inner inner;\n};",
     "Outer", None, True),
    ("our class with a destructor", "class Guard {\n public:\n  ~Guard();\n};", "Guard", None, True),
    ("an alias of a container", "using Bytes = std::vector<std::uint8_t>;", "Bytes", None, True),
    ("a const string by value", "", "const std::string", '"text"', True),
    ("JSON value", "", "nlohmann::json", "7", True),
    ("Boost JSON value", "", "boost::json::value", None, True),
    ("JSON through an alias", "using Json = nlohmann::json;", "Json", "7", True),
    ("socket", "", "asio::ip::tcp::socket", None, True),
    ("JSON by reference", "", "const nlohmann::json&", "7", False),
    # Owning nothing, or taken without a parameter object of the caller's.
    ("string by reference", "", "const std::string&", '"text"', False),
    ("string moved in by reference", "", "std::string&&", None, False),
    ("pointer", "struct Store;", "const Store*", "nullptr", False),
    ("string view", "", "std::string_view", '"text"', False),
    ("span of strings", "", "std::span<const std::string>", None, False),
    ("integer", "", "std::uint64_t", "7", False),
    ("optional integer", "", "std::optional<std::uint64_t>", "std::nullopt", False),
    ("trivially destructible class", "struct ReadOptions {\n  std::optional<std::uint64_t> limit;\n  bool verify = true;\n};",
     "ReadOptions", None, False),
    ("an awaitable", "", "asio::awaitable<void>", None, False),
]

# How the argument is passed: (name, the argument for the kind's literal, or for a named local).
PASSING_FORMS = [
    ("lvalue", lambda literal: "value"),
    ("moved", lambda literal: "std::move(value)"),
    ("literal", lambda literal: literal),
]


class OwningParameterMatrix(unittest.TestCase):
    """Every by-value parameter kind, passed every way, against the ways of awaiting the helper;
    the oracle: the call is refused at its line when the parameter's type owns something and the
    awaitable is not named first."""

    def test_every_kind_passing_and_await_form(self):
        rows = []
        for kind, support, parameter, literal, owns in PARAMETER_KINDS:
            declaration = (support + "\n" if support else "") + \
                f"asio::awaitable<int> h(int n, {parameter} value);"
            for passing, argument_of in PASSING_FORMS:
                argument = argument_of(literal)
                if argument is None:
                    rows.append(f"{kind:32} {passing:8} {'(no literal)':28}")
                    continue
                for form_name, form, named in AWAIT_FORMS:
                    call = f"h(1, {argument})"
                    statement = form.format(call=call, callee="h", arguments=f"1, {argument}")
                    source = declaration + "\nasio::awaitable<int> caller() {\n" + statement + "\n}\n"
                    call_line = declaration.count("\n") + 3 + (1 if named else 0)
                    # A literal converted for a reference parameter is a temporary the named
                    # awaitable outlives.
                    dangles = parameter.endswith("&") and passing == "literal" and named
                    expected = [call_line] if owns and not named else [call_line - 1] if dangles else []
                    found = check.check_source(source)
                    rows.append(f"{kind:32} {passing:8} {form_name:28} {'refused' if found else 'sound'}")
                    with self.subTest(kind=kind, passing=passing, form=form_name):
                        self.assertEqual([line for line, _ in found], expected, f"{source}\nfound {found}")
                        for _, message in found:
                            shown = parameter.removeprefix("const ")  # the message names the type, not its const
                            if dangles:
                                self.assertIn(f"`h(...)` takes `{shown.rstrip('&')}` {check.REFERENCE_FINDING}",
                                              message)
                                self.assertEqual(check.REFERENCE_ADVICE, check.advice_for(message))
                                continue
                            self.assertIn(f"`h(...)` {check.OWNING_FINDING} `{shown}`", message)
                            self.assertIn(check.CALLABLE_ADVICE, check.advice_for(message))
        print("\n" + "\n".join(rows), file=sys.stderr)

    def test_a_defaulted_owning_parameter_is_built_by_the_caller(self):
        source = ("asio::awaitable<int> h(int n, std::string reason = \"none\");\n"
                  "asio::awaitable<int> caller() {\n  co_await h(1);\n}\n")
        self.assertEqual([line for line, _ in check.check_source(source)], [3])

    def test_the_overload_reached(self):
        # (name, declarations, the await, whether it is refused)
        cases = [
            ("by count: the owning one", "asio::awaitable<int> h(std::string s);\nasio::awaitable<int> h(int a, int b);",
             "co_await h(name);", True),
            ("by count: the other one", "asio::awaitable<int> h(std::string s);\nasio::awaitable<int> h(int a, int b);",
             "co_await h(1, 2);", False),
            ("same count: unsure", "asio::awaitable<int> h(std::string s);\nasio::awaitable<int> h(int a);",
             "co_await h(1);", True),
            ("no count fits: unsure", "asio::awaitable<int> h(std::string s);", "co_await h(1, 2, 3);", True),
            ("an owning overload returning no awaitable", "int h(std::string s);\nasio::awaitable<int> h(int a);",
             "co_await h(1);", False),
            ("through the class's name: its own member",
             "struct A {\n  static asio::awaitable<int> h(std::string s);\n};\n"
             "struct B {\n  static asio::awaitable<int> h(int n);\n};", "co_await B::h(1);", False),
            ("through the class's name: the owning one",
             "struct A {\n  static asio::awaitable<int> h(std::string s);\n};\n"
             "struct B {\n  static asio::awaitable<int> h(int n);\n};", "co_await A::h(s);", True),
            ("on an object of a type not known", "struct A {\n  asio::awaitable<int> h(std::string s);\n};\n"
             "struct B {\n  asio::awaitable<int> h(int n);\n};", "co_await b.h(1);", True),
            ("a member's out-of-line definition",
             "asio::awaitable<int> A::h(std::vector<int> v) {\n  co_return 0;\n}", "co_await A::h(v);", True),
            ("a call of the standard library", "asio::awaitable<int> move(std::string s);",
             "co_await std::move(op);", False),
            # A wrapper whose result is deduced from the awaitable it returns.
            ("a deduced wrapper's owning parameter",
             "asio::awaitable<int> inner(std::string s);\nauto h(std::string s) {\n  return inner(std::move(s));\n}",
             "co_await h(name);", True),
            ("a lambda wrapper's owning parameter",
             "asio::awaitable<int> inner(std::string s);\nauto h = [](std::string s) { return inner(std::move(s)); };",
             "co_await h(name);", True),
            ("a deduced wrapper of a plain result", "int inner(std::string s);\nauto h(std::string s) {\n"
             "  return inner(std::move(s));\n}", "co_await h(name);", False),
            ("a deduced wrapper returning a conditional (not judged)",
             "asio::awaitable<int> inner(std::string s);\nauto h(std::string s) {\n"
             "  return s.empty() ? inner(\"x\") : inner(std::move(s));\n}", "co_await h(name);", False),
        ]
        rows = []
        for name, declarations, await_, refused in cases:
            source = declarations + "\nasio::awaitable<int> caller() {\n  " + await_ + "\n}\n"
            found = check.check_source(source)
            rows.append(f"{name:48} {'refused' if found else 'sound'}")
            with self.subTest(name):
                self.assertEqual(bool(found), refused, f"{source}\nfound {found}")
        print("\n" + "\n".join(rows), file=sys.stderr)


# What the reference matrix's sources declare beside the callee.
REFERENCE_SUPPORT = (
    "struct Finish {\n  int id = 0;\n};\n"
    "struct RepoPath {\n  std::string text;\n  RepoPath parent() const;\n  const RepoPath& self() const;\n};\n"
    "struct Holder {\n  RepoPath path;\n  const RepoPath& path_ref() const;\n};\n"
    "RepoPath path_from_str(std::string_view text);\n"
    "std::optional<RepoPath> path_if(std::string_view text);\n"
    "const RepoPath& root_path();\n"
    "std::string_view name_of(std::string_view text);\n"
    "int run(asio::awaitable<int> op);\n"
    "struct TaskSet {\n  void spawn(asio::awaitable<int> op);\n  asio::awaitable<void> join();\n};\n"
    "TaskSet& runtime();\n"
    "asio::awaitable<int> inner(const Finish& finish, const RepoPath& path);\n"
    "int inner_count(const Finish& finish, const RepoPath& path);\n"
    "template <class A, class B>\nasio::awaitable<int> race(asio::awaitable<A> first, asio::awaitable<B> second);\n")

# The callee, by how it takes its second parameter: (name, declarations, the call's callee, the
# place the declaration takes in the caller (a lambda is declared in it), what the second
# parameter is: "reference", "owning value" (built in the caller), "view" (by value, of what
# another object owns) or "plain" (none of these), whether it returns an awaitable).
REFERENCE_CALLEES = [
    ("free function, const reference", "asio::awaitable<int> look(const Finish& finish, const RepoPath& path);",
     "look", "outside", "reference", True),
    ("free function, rvalue reference", "asio::awaitable<int> look(const Finish& finish, RepoPath&& path);",
     "look", "outside", "reference", True),
    ("function template, const T&", "template <class T>\nasio::awaitable<int> look(const Finish& finish, const T& path);",
     "look", "outside", "reference", True),
    ("function template, forwarded", "template <class T>\nasio::awaitable<int> look(const Finish& finish, T&& path);",
     "look", "outside", "reference", True),
    ("member on a known object",
     "struct Looker {\n  asio::awaitable<int> look(const Finish& finish, const RepoPath& path);\n};",
     "looker.look", "outside", "reference", True),
    ("member of a class template, const T&",
     "template <class T>\nstruct Looker {\n  asio::awaitable<int> look(const Finish& finish, const T& path);\n};",
     "looker.look", "outside", "reference", True),
    ("JSON by reference", "asio::awaitable<int> look(const Finish& finish, const nlohmann::json& path);",
     "look", "outside", "reference", True),
    ("Boost JSON by reference", "asio::awaitable<int> look(const Finish& finish, const boost::json::value& path);",
     "look", "outside", "reference", True),
    ("lambda coroutine, const reference",
     "auto look = [&](const Finish& finish, const RepoPath& path) -> asio::awaitable<int> { co_return 1; };",
     "look", "inside", "reference", True),
    ("generic lambda coroutine, const auto&",
     "auto look = [&](const Finish& finish, const auto& path) -> asio::awaitable<int> { co_return 1; };",
     "look", "inside", "reference", True),
    ("free function by value", "asio::awaitable<int> look(const Finish& finish, RepoPath path);",
     "look", "outside", "owning value", True),
    ("view by value", "asio::awaitable<int> look(const Finish& finish, std::string_view path);",
     "look", "outside", "view", True),
    ("plain function, const reference", "int look(const Finish& finish, const RepoPath& path);",
     "look", "outside", "plain", False),
    # No coroutines themselves, these return one's awaitable: their type is deduced from it.
    ("deduced wrapper",
     "auto look(const Finish& finish, const RepoPath& path) {\n  return inner(finish, path);\n}",
     "look", "outside", "reference", True),
    ("deduced wrapper of a named awaitable",
     "auto look(const Finish& finish, const RepoPath& path) {\n  auto op = inner(finish, path);\n  return op;\n}",
     "look", "outside", "reference", True),
    ("deduced wrapper of a deduced wrapper",
     "auto middle(const Finish& finish, const RepoPath& path) {\n  return inner(finish, path);\n}\n"
     "auto look(const Finish& finish, const RepoPath& path) {\n  return middle(finish, path);\n}",
     "look", "outside", "reference", True),
    ("deduced member on a known object",
     "struct Looker {\n  auto look(const Finish& finish, const RepoPath& path) const {\n"
     "    return inner(finish, path);\n  }\n};",
     "looker.look", "outside", "reference", True),
    ("lambda without a return type",
     "auto look = [&](const Finish& finish, const RepoPath& path) { return inner(finish, path); };",
     "look", "inside", "reference", True),
    ("lambda without a return type over a coroutine lambda",
     "auto first = [&](const Finish& finish, const RepoPath& path) -> asio::awaitable<int> { co_return 1; };\n"
     "auto look = [&](const Finish& finish, const RepoPath& path) { return first(finish, path); };",
     "look", "inside", "reference", True),
    ("deduced wrapper of a plain result",
     "auto look(const Finish& finish, const RepoPath& path) {\n  return inner_count(finish, path);\n}",
     "look", "outside", "plain", False),
    ("lambda without a return type of a plain result",
     "auto look = [&](const Finish& finish, const RepoPath& path) { return inner_count(finish, path); };",
     "look", "inside", "plain", False),
]

# The second argument: (spelling, whether it is a temporary of the statement, whether it builds
# a class that owns something, which a co_await operand may not hold, whether a view of it sees
# what it views freed with the statement: a literal lives on, a string joined from one does not,
# whether it names the caller's own by-value parameter `path`).
REFERENCE_ARGUMENTS = [
    ("path_from_str(p)", True, True, True, False),
    ('std::string{"x"}', True, True, True, False),
    ('std::string("x")', True, True, True, False),
    ('RepoPath{"x"}', True, True, True, False),
    ('"literal"', True, False, False, False),
    ('dir + "/x"', True, False, True, False),
    ("path.parent()", True, True, True, False),
    ("path_from_str(p).self()", True, True, True, False),
    ("*path_if(p)", True, True, True, False),
    ("[&] { return 1; }", True, True, False, False),
    ("7", True, False, False, False),
    ("true", True, False, False, False),
    ("name_of(p)", True, False, False, False),
    ("path", False, False, False, True),
    ("std::move(path)", False, False, False, True),
    ("(path)", False, False, False, True),
    ("*pointer", False, False, False, False),
    ("holder.path", False, False, False, False),
    ("holder.path_ref()", False, False, False, False),
    ("pointer->path", False, False, False, False),
    ("paths[0]", False, False, False, False),
    ("root_path()", False, False, False, False),
    ("path.self()", False, False, False, False),
    ("finish_path", False, False, False, False),  # a reference parameter of the caller's
]

# How the call's awaitable is kept: (name, statements with {call}, whether the awaitable outlives
# the call's statement, whether it is awaited in the call's own statement, whether the caller,
# then no coroutine, returns it).
REFERENCE_KEEPING = [
    ("named, co_await std::move(f)", "auto f = {call};\nauto r = co_await std::move(f);", True, False, False),
    ("named, co_await f", "auto f = {call};\nauto r = co_await f;", True, False, False),
    ("named, across blank and comment lines",
     "auto f = {call};\n\n// the rest first\n/* then */\nauto r = co_await std::move(f);", True, False, False),
    ("braced name", "auto f{{call}};\nco_await std::move(f);", True, False, False),
    ("parenthesised name", "auto f({call});\nco_await std::move(f);", True, False, False),
    ("parenthesised name of a written type", "const asio::awaitable<int> f({call});\nco_await std::move(f);",
     True, False, False),
    ("stored in a member", "op_ = {call};\nco_await std::move(op_);", True, False, False),
    ("stored in a container", "tasks.push_back({call});\nauto r = co_await when_all(std::move(tasks));", True,
     False, False),
    ("spawned deferred into a parallel group",
     "auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, {call}, asio::deferred));\n"
     "auto r = co_await std::move(group).async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);",
     True, False, False),
    ("spawned detached", "asio::co_spawn(ex, {call}, asio::detached);", True, False, False),
    ("spawned by a task set", "tasks.spawn({call});\nco_await tasks.join();", True, False, False),
    ("spawned by the runtime, in a statement of its own", "runtime().spawn({call});", True, False, False),
    ("handed to a helper returning an awaitable", "auto raced = race({call}, other());\nco_await std::move(raced);",
     True, False, False),
    ("held by an aggregate, named", "Pair held{{call}, 1};\nco_await std::move(held.op);", True, False, False),
    ("held by an aggregate, copy-list", "Pair held = {1, {call}};\nco_await std::move(held.op);", True, False, False),
    ("held by an aggregate, stored in a container",
     "tasks.push_back(Pair{{call}, 1});\nauto r = co_await when_all(std::move(tasks));", True, False, False),
    ("held by an aggregate, returned", "return {{call}, 1};", True, False, True),
    ("returned", "return {call};", True, False, True),
    ("named, then returned", "auto f = {call};\nreturn f;", True, False, True),
    ("handed to a helper, then returned", "return race({call}, other());", True, False, True),
    ("awaited in its statement", "auto r = co_await {call};", False, True, False),
    ("awaited inside another await", "auto r = co_await race({call}, other());", False, True, False),
    ("run to the end in its statement", "auto r = run({call});", False, False, False),
    ("run in a statement of its own", "run({call});", False, False, False),
    ("run by an object, in a statement of its own", "runner.run({call});", False, False, False),
]


class ReferenceParameterMatrix(unittest.TestCase):
    """Every callee × argument × way of keeping its awaitable; the oracle: a temporary bound to a
    reference parameter of a call returning an awaitable is refused at the argument's line when
    the awaitable outlives the statement; an owning by-value parameter is refused (as before)
    when the call is awaited in its own statement; nothing else is."""

    def test_every_callee_argument_and_keeping(self):
        rows = []
        for callee_name, declaration, callee, where, parameter, awaitable in REFERENCE_CALLEES:
            for argument, temporary, builds, viewed_dies, own in REFERENCE_ARGUMENTS:
                for keeping, statements, outlives, awaited_here, returned in REFERENCE_KEEPING:
                    call = f"{callee}(finish, {argument})"
                    body = statements.replace("{call}", call)
                    head = REFERENCE_SUPPORT + (declaration + "\n" if where == "outside" else "")
                    locals_ = "Looker<RepoPath> looker;\n" if "class template" in callee_name else "Looker looker;\n"
                    inside = (declaration + "\n" if where == "inside" else "") + locals_
                    source = head + "asio::awaitable<int> caller(const Finish& finish, RepoPath path,\n" + \
                        "                            const RepoPath& finish_path) {\n" + inside + body + "\n}\n"
                    call_line = source[:source.index(call)].count("\n") + 1
                    dangles = awaitable and outlives and (parameter == "reference" and temporary
                                                          or parameter == "view" and viewed_dies)
                    built = awaitable and parameter == "owning value" and awaited_here
                    # A caller that is no coroutine (it neither awaits nor co_returns) frees its
                    # own `path` (a RepoPath owns its text, which a view of it sees) as it returns,
                    # before an awaitable that outlives the statement (returned, spawned) runs.
                    plain = not any(word in statements for word in ("co_await", "co_return", "co_yield"))
                    freed = awaitable and outlives and plain and own and parameter in ("reference", "view")
                    expected = [call_line] if dangles or built or freed or (builds and awaited_here) else []
                    found = check.check_source(source)
                    rows.append(f"{callee_name:38} {argument:28} {keeping:42} {'refused' if found else 'sound'}")
                    with self.subTest(callee=callee_name, argument=argument, keeping=keeping):
                        self.assertEqual(sorted({line for line, _ in found}), expected, f"{source}\nfound {found}")
                        if dangles:
                            finding = check.VIEW_FINDING if parameter == "view" else check.REFERENCE_FINDING
                            self.assertTrue(all(finding in message for _, message in found), found)
                        if freed:
                            finding, advice = (check.LOCAL_FINDING, check.LOCAL_ADVICE) if returned else (
                                check.KEPT_LOCAL_FINDING, check.KEPT_LOCAL_ADVICE)
                            self.assertTrue(all(finding in message and "`path`, a by-value parameter"
                                                in message for _, message in found), found)
                            self.assertEqual(advice, check.advice_for(found[0][1]))
                        if built:
                            self.assertTrue(any(check.OWNING_FINDING in message for _, message in found), found)
        print(f"\n{len(rows)} cases\n" + "\n".join(rows), file=sys.stderr)

    def test_a_span_or_initializer_list_of_a_temporary(self):
        # (parameter, argument, whether what the view sees dies with the statement)
        cases = [
            ("std::span<const int>", "std::vector<int>(3)", True),
            ("std::span<const int>", "values_of(k)", True),
            ("std::span<const int>", "values", False),
            ("std::span<const int>", "std::span<const int>(values)", False),
            ("std::initializer_list<int>", "{1, 2}", True),
            ("std::initializer_list<int>", "list", False),
            ("std::string_view", "{text.data(), 2}", False),
        ]
        rows = []
        for parameter, argument, dies in cases:
            for named in (True, False):
                call = f"look({argument})"
                body = f"auto f = {call};\nco_await std::move(f);" if named else f"co_await {call};"
                source = (f"std::vector<int> values_of(int k);\nasio::awaitable<int> look({parameter} seen);\n"
                          "asio::awaitable<void> caller(const std::vector<int>& values, std::string text, int k,\n"
                          "                             std::initializer_list<int> list) {\n" + body + "\n}\n")
                found = [line for line, message in check.check_source(source) if check.VIEW_FINDING in message]
                rows.append(f"{parameter:28} {argument:30} {'named' if named else 'awaited':8} "
                            f"{'refused' if found else 'sound'}")
                with self.subTest(parameter=parameter, argument=argument, named=named):
                    self.assertEqual(found, [5] if dies and named else [], source)
        print("\n" + "\n".join(rows), file=sys.stderr)

    # The shape once shipped: the awaitable named, the path it looks up made in its statement.
    REAL_SHAPE = ("struct RepoPath {\n  std::string text;\n};\nRepoPath path_from_str(std::string_view t);\n"
                  "asio::awaitable<bool> standing_respelled(const Finish& f, const RepoPath& p);\n"
                  "asio::awaitable<bool> above(const Finish& finish, std::string_view parent) {\n"
                  "  auto finding = standing_respelled(finish, paths::path_from_str(parent));\n"
                  "  co_return co_await std::move(finding);\n}\n"
                  "asio::awaitable<bool> held(const Finish& finish, std::string_view parent) {\n"
                  "  const RepoPath folder = paths::path_from_str(parent);\n"
                  "  auto finding = standing_respelled(finish, folder);\n"
                  "  co_return co_await std::move(finding);\n}\n")

    def test_a_reference_bound_to_a_temporary_in_a_real_shape(self):
        found = check.check_source(self.REAL_SHAPE)
        self.assertEqual([line for line, _ in found], [7], found)
        self.assertIn("`standing_respelled(...)` takes `RepoPath` " + check.REFERENCE_FINDING, found[0][1])


# A reference parameter's default argument, as the callee declares it: (the parameter, whether
# the default is a temporary of the call's statement).
DEFAULTED_PARAMETERS = [
    ("const Opts& options = {}", True),
    ("const Opts& options = Opts{}", True),
    ("const Opts& options = Opts()", True),
    ("const Opts& options = make_opts()", True),
    ("const Opts& options = default_opts()", False),  # a reference to one that lives on
    ("const Opts& options = kOpts", False),
    ('const std::string& options = "none"', True),
    ("const int& options = 0", True),
    ("const bool& options = false", True),
    ("const std::optional<int>& options = std::nullopt", True),
    ("const std::nullopt_t& options = std::nullopt", False),
    ("Opts& options = global_opts()", False),  # no temporary binds to it
    ("Opts options = {}", False),  # by value, trivially destructible: moved into the frame
    ("std::string_view options = {}", False),  # an empty view
]
DEFAULT_SUPPORT = ("struct Finish {\n  int id = 0;\n};\nstruct Opts {\n  int limit = 0;\n};\nOpts make_opts();\n"
                   "const Opts& default_opts();\nOpts& global_opts();\ninline const Opts kOpts{};\n"
                   "int run(asio::awaitable<int> op);\n"
                   "template <class A, class B>\n"
                   "asio::awaitable<int> race(asio::awaitable<A> first, asio::awaitable<B> second);\n")
# Where the default stands: (name, the callee's declarations with {parameter}, the call's callee).
DEFAULT_DECLARATIONS = [
    ("free function", "asio::awaitable<int> look(const Finish& finish, {parameter});", "look"),
    ("declared with it, defined without it",
     "asio::awaitable<int> look(const Finish& finish, {parameter});\n"
     "asio::awaitable<int> look(const Finish& finish, {bare}) {{\n  co_return 1;\n}}", "look"),
    ("member on a known object", "struct Looker {{\n  asio::awaitable<int> look(const Finish& finish, {parameter});\n}};",
     "looker.look"),
]


class DefaultArgumentMatrix(unittest.TestCase):
    """Every defaulted parameter × where it is declared × the call leaving it out or passing a
    named object × way of keeping the awaitable; the oracle: a call that leaves out a reference
    parameter whose default is a temporary is refused at the call's line when the awaitable
    outlives the statement; nothing else is."""

    def test_every_default_declaration_call_and_keeping(self):
        rows = []
        for parameter, temporary in DEFAULTED_PARAMETERS:
            bare = parameter.split(" = ")[0]
            for place, declaration, callee in DEFAULT_DECLARATIONS:
                declared = declaration.format(parameter=parameter, bare=bare)
                for left_out in (True, False):
                    call = f"{callee}(finish)" if left_out else f"{callee}(finish, given)"
                    for keeping, statements, outlives, _, _ in REFERENCE_KEEPING:
                        body = statements.replace("{call}", call)
                        given = bare.replace("options", "given")
                        source = (DEFAULT_SUPPORT + declared + "\nasio::awaitable<int> caller(const Finish& finish, "
                                  + given + ") {\nLooker looker;\n" + body + "\n}\n")
                        call_line = source[:source.index(call)].count("\n") + 1
                        refused = left_out and temporary and outlives
                        found = check.check_source(source)
                        rows.append(f"{parameter:50} {place:38} {'left out' if left_out else 'given':8} "
                                    f"{keeping:46} {'refused' if found else 'sound'}")
                        with self.subTest(parameter=parameter, place=place, left_out=left_out, keeping=keeping):
                            self.assertEqual(sorted({line for line, _ in found}), [call_line] if refused else [],
                                             f"{source}\nfound {found}")
                            for _, message in found:
                                self.assertIn(check.REFERENCE_FINDING + check.DEFAULT_NOTE, message)
        print(f"\n{len(rows)} cases\n" + "\n".join(rows), file=sys.stderr)

    def test_the_signature_that_stands(self):
        # As the tree declares it: a variant held by reference, defaulted to an empty one.
        source = ("struct DiscardSinks {\n  std::shared_ptr<int> ids;\n};\n"
                  "using DiscardRecording = std::variant<std::monostate, DiscardSinks>;\n"
                  "boost::asio::awaitable<int> discard_children(State& state, std::uint32_t parent,\n"
                  "    std::uint32_t first_child, bool free, const DiscardRecording& recording = {});\n"
                  "boost::asio::awaitable<void> f(State& state, const DiscardRecording& recording) {\n"
                  "  auto kept = discard_children(state, 1, 2, true);\n  co_await std::move(kept);\n"
                  "  auto given = discard_children(state, 1, 2, true, recording);\n  co_await std::move(given);\n"
                  "  co_await discard_children(state, 1, 2, true);\n"
                  "  (void)run(discard_children(state, 1, 2, true));\n}\n")
        found = check.check_source(source)
        self.assertEqual([line for line, _ in found], [8], found)
        self.assertIn("`discard_children(...)` takes `DiscardRecording` " + check.REFERENCE_FINDING, found[0][1])


# Named objects given to a reference parameter of another type: (the caller's declaration of
# `object`, its type as the model sees it: "pointer" for any pointer, None where the check
# cannot tell the type).
CONVERTED_OBJECTS = [
    ("std::string object;", "string"),
    ("const std::string& object = other;", "string"),
    ("std::filesystem::path object;", "path"),
    ("fs::path object;", "path"),
    ("Path object;", "path"),
    ("const char* object = nullptr;", "pointer"),
    ("int object = 0;", "int"),
    ("std::uint64_t object = 0;", "unsigned long"),
    ("std::size_t object = 0;", "unsigned long"),
    ("Derived object;", "Derived"),
    ("const Base& object = other;", "Base"),
    ("RepoPath object;", "RepoPath"),
    ("std::optional<std::string> object;", "optional"),
    ("auto object = make_path();", None),
    ("Unknown object;", None),  # declared nowhere
    ("T object;", None),  # the template's parameter
]
# The callee's reference parameter: (type, its type as the model sees it (None: the check does
# not judge it), whether a temporary binds to it).
CONVERTED_PARAMETERS = [
    ("const std::string&", "string", True),
    ("const std::filesystem::path&", "path", True),
    ("const fs::path&", "path", True),
    ("const Path&", "path", True),
    ("const int&", "int", True),
    ("const std::uint64_t&", "unsigned long", True),
    ("const Base&", "Base", True),
    ("const RepoPath&", "RepoPath", True),
    ("std::string&&", "string", True),
    ("std::string&", "string", False),
    ("const std::optional<std::string>&", "optional", True),
    ("const nlohmann::json&", None, True),  # a library's class: its conversions are not judged
    ("const U&", None, True),  # a template's: binds what it is given
]
CONVERSION_SUPPORT = ("struct Base {\n  std::string name;\n};\nstruct Derived : public Base {\n  int extra = 0;\n};\n"
                      "struct RepoPath {\n  RepoPath(const std::string& text);\n  std::string text;\n};\n"
                      "using Path = std::filesystem::path;\nRepoPath make_path();\n")
# Base classes as the model knows them.
MODEL_BASES = {("Derived", "Base")}


class ConversionMatrix(unittest.TestCase):
    """Every named object × reference parameter × way of passing it × keeping; the oracle: an
    object whose type the check can tell, given to a parameter of another type it can tell
    (not one of its bases) that a temporary binds to, is converted into a temporary: refused at
    the argument's line when the awaitable is named and awaited later; never when awaited in
    its own statement."""

    def test_every_object_parameter_passing_and_keeping(self):
        rows = []
        keepings = [("named, awaited later", "auto f = look({argument});\nco_await std::move(f);", True),
                    ("parenthesised name", "auto f(look({argument}));\nco_await std::move(f);", True),
                    ("awaited in its statement", "co_await look({argument});", False)]
        for declaration, object_type in CONVERTED_OBJECTS:
            for parameter, parameter_type, binds in CONVERTED_PARAMETERS:
                template = "template <class U>\n" if "U&" in parameter else ""
                callee = f"{template}asio::awaitable<int> look({parameter} value);\n"
                for argument in ("object", "std::move(object)", "(object)"):
                    for keeping, statements, outlives in keepings:
                        source = (CONVERSION_SUPPORT + callee + "template <class T>\n"
                                  "asio::awaitable<void> caller(const std::string& other) {\n  " + declaration + "\n  "
                                  + statements.replace("{argument}", argument).replace("\n", "\n  ") + "\n}\n")
                        call_line = source[:source.index("look(" + argument)].count("\n") + 1
                        converted = binds and object_type is not None and parameter_type is not None and (
                            object_type == "pointer" or (object_type != parameter_type
                                                         and (object_type, parameter_type) not in MODEL_BASES))
                        found = check.check_source(source)
                        rows.append(f"{declaration:38} {parameter:36} {argument:18} {keeping:26} "
                                    f"{'refused' if found else 'sound'}")
                        with self.subTest(declaration=declaration, parameter=parameter, argument=argument,
                                          keeping=keeping):
                            self.assertEqual([line for line, _ in found], [call_line] if converted and outlives else [],
                                             f"{source}\nfound {found}")
                            for _, message in found:
                                self.assertIn(check.REFERENCE_FINDING + " (converted from `object`, a `", message)
        print(f"\n{len(rows)} cases\n" + "\n".join(rows), file=sys.stderr)

    def test_nullopt_and_overloads(self):
        # (name, declarations, the call, whether it is refused)
        cases = [
            ("nullopt for an optional", "asio::awaitable<int> look(const std::optional<std::string>& value);",
             "look(std::nullopt)", True),
            ("nullopt for its own type", "asio::awaitable<int> look(const std::nullopt_t& value);",
             "look(std::nullopt)", False),
            ("an overload takes the object's type",
             "asio::awaitable<int> look(const std::filesystem::path& value);\n"
             "asio::awaitable<int> look(const std::string& value);", "look(text)", False),
            ("an overload takes it by value",
             "asio::awaitable<int> look(const std::filesystem::path& value);\n"
             "asio::awaitable<int> look(std::string value);", "look(text)", False),
            ("every overload converts it",
             "asio::awaitable<int> look(const std::filesystem::path& value);\n"
             "asio::awaitable<int> look(const int& value);", "look(text)", True),
        ]
        rows = []
        for name, declarations, call, refused in cases:
            source = (declarations + "\nasio::awaitable<void> caller() {\n  std::string text;\n  auto f = " + call
                      + ";\n  co_await std::move(f);\n}\n")
            found = check.check_source(source)
            rows.append(f"{name:40} {'refused' if found else 'sound'}")
            with self.subTest(name):
                call_line = source[:source.index("auto f")].count("\n") + 1
                self.assertEqual([line for line, _ in found], [call_line] if refused else [], f"{source}\nfound {found}")
        print("\n" + "\n".join(rows), file=sys.stderr)


# Built-in arithmetic types by their words (a type is the same whatever order its words are
# written in, with or without a `const` among them), and the standard aliases of LP64 by the words of
# their target.
BUILTIN_SPELLINGS = [["int"], ["signed"], ["unsigned"], ["unsigned", "int"], ["long"], ["long", "int"],
                     ["unsigned", "long"], ["long", "long"], ["unsigned", "long", "long", "int"], ["short"],
                     ["unsigned", "short", "int"], ["char"], ["signed", "char"], ["unsigned", "char"], ["double"],
                     ["long", "double"], ["bool"]]
STANDARD_ALIASES = {"std::uint64_t": ["unsigned", "long"], "std::size_t": ["unsigned", "long"],
                    "std::int64_t": ["long"], "std::uint32_t": ["unsigned"], "std::int32_t": ["int"],
                    "std::uint8_t": ["unsigned", "char"], "std::uint16_t": ["unsigned", "short"]}


def builtin_model(words):
    """The type WORDS spell: `int` is implied beside `short`, `long`, `signed` and `unsigned`, and
    `signed` changes nothing but a `char`."""
    words = [word for word in words if word != "const"]
    if "char" not in words:
        words = [word for word in words if word != "signed"]
    if len(words) > 1 or words == ["signed"]:
        words = [word for word in words if word != "int"]
    return tuple(sorted(words)) or ("int",)


class BuiltinSpellingMatrix(unittest.TestCase):
    """Every spelling of a built-in type or a standard alias of one (each order of its words) for
    the named object × for the reference parameter, awaited later; the oracle: the object is
    converted (refused at the call) exactly when the model's types differ; a static local of the
    type returned from a function that is no coroutine is never its own object."""

    def test_every_pair_of_spellings(self):
        spellings = {}
        for words in BUILTIN_SPELLINGS:
            for order in sorted(set(itertools.permutations(words))):
                spellings[" ".join(order)] = builtin_model(words)
            spellings["const " + " ".join(words)] = builtin_model(words)
        for alias, words in STANDARD_ALIASES.items():
            spellings[alias] = builtin_model(words)
        wrong = []
        count = 0
        for object_type, object_model in spellings.items():
            for parameter_type, parameter_model in spellings.items():
                if parameter_type.startswith("const "):
                    continue  # the parameter is written `const` already
                source = (f"asio::awaitable<int> look(const {parameter_type}& value);\n"
                          f"asio::awaitable<void> caller() {{\n  {object_type} n = 0;\n  auto f = look(n);\n"
                          "  co_await std::move(f);\n}\n")
                found = check.check_source(source)
                count += 1
                if [line for line, _ in found] != ([4] if object_model != parameter_model else []):
                    wrong.append(f"{object_type:28} for const {parameter_type:28}& {'refused' if found else 'sound'}")
        print(f"\n{count} pairs, {len(wrong)} judged against the model\n" + "\n".join(wrong), file=sys.stderr)
        self.assertEqual(wrong, [])

    def test_a_static_local_of_several_words(self):
        for spelling in ("static unsigned int", "static const unsigned int", "static long long", "unsigned int"):
            source = (f"asio::awaitable<int> look(const {spelling.replace('static ', '').replace('const ', '')}& p);\n"
                      f"asio::awaitable<int> w() {{\n  {spelling} p = 1;\n  return look(p);\n}}\n")
            found = check.check_source(source)
            with self.subTest(spelling):
                self.assertEqual([line for line, _ in found], [] if "static" in spelling else [4], f"{source}\n{found}")
                for _, message in found:
                    self.assertIn(check.LOCAL_FINDING, message)


class ReferringObjects(unittest.TestCase):
    """A `std::reference_wrapper` given to a reference of what it refers to binds that object, in
    a coroutine or returned from a function that is no coroutine; given to a reference of the
    wrapper itself, a by-value one is the function's own object (the lines are the function's)."""

    def test_a_reference_wrapper(self):
        support = "struct RepoPath {\n  std::string text;\n};\n"
        # (the callee's parameter, how the function gets the wrapper, the lines refused)
        cases = [
            ("const RepoPath& p", "named", []),
            ("RepoPath& p", "named", []),
            ("const RepoPath& p", "returned", []),
            ("const std::reference_wrapper<RepoPath>& p", "returned", [2]),
        ]
        for parameter, way, refused in cases:
            callee = f"asio::awaitable<int> look({parameter});\n"
            if way == "named":
                body = ("asio::awaitable<void> w(std::reference_wrapper<RepoPath> r) {\n  auto f = look(r);\n"
                        "  co_await std::move(f);\n}\n")
            else:
                body = "asio::awaitable<int> w(std::reference_wrapper<RepoPath> r) {\n  return look(r);\n}\n"
            source = support + callee + body
            found = check.check_source(source)
            with self.subTest(parameter=parameter, way=way):
                self.assertEqual([line - 4 for line, _ in found], refused, f"{source}\n{found}")


# The object a function hands to the callee: (name, the function's parameters, its statements
# before the call, the argument, whether the function's own object is freed when it returns).
OWN_OBJECTS = [
    ("by-value parameter", "{type} p", "", "p", True),
    ("moved by-value parameter", "{type} p", "", "std::move(p)", True),
    ("local", "", "{type} p = make();\n", "p", True),
    ("static local", "", "static {type} p = make();\n", "p", False),
    ("reference parameter", "const {type}& p", "", "p", False),
    ("pointer parameter", "const {type}* p", "", "*p", False),
    ("global", "", "", "global", False),
]
# The callee: (name, its declaration, the object's type, whether a view of the object is freed with it).
OWN_CALLEES = [
    ("reference", "asio::awaitable<int> look(const RepoPath& path);", "RepoPath", True),
    ("view of a string", "asio::awaitable<int> look(std::string_view path);", "std::string", True),
    ("view of a view", "asio::awaitable<int> look(std::string_view path);", "std::string_view", False),
]
# The function around the call: (name, its head with {parameters} and {body}, how it hands the
# awaitable back with {call}, whether it is a coroutine).
OWN_FUNCTIONS = [
    ("function", "asio::awaitable<int> w({parameters}) {{\n{body}}}\n", False),
    ("deduced function", "auto w({parameters}) {{\n{body}}}\n", False),
    ("lambda", "void host() {{\n  auto w = []({parameters}) {{\n{body}}};\n}}\n", False),
    ("coroutine", "asio::awaitable<int> w({parameters}) {{\n{body}}}\n", True),
]
OWN_HANDINGS = [
    ("returned", "return {call};\n", "co_return co_await {call};\n"),
    ("named, then returned", "auto f = {call};\nreturn f;\n", "auto f = {call};\nco_return co_await std::move(f);\n"),
    ("handed to a helper", "return race({call}, other());\n", "co_return co_await race({call}, other());\n"),
]


class OwnObjectMatrix(unittest.TestCase):
    """Every object × callee × function around the call × way of handing the awaitable back; the
    oracle: a function that is no coroutine and returns the awaitable frees its by-value
    parameters and locals as it returns: refused at the argument's line when one is bound to a
    reference parameter or, owning what is viewed, to a view; never in a coroutine, which keeps
    them in its frame while it awaits."""

    def test_every_object_callee_function_and_handing(self):
        rows = []
        for object_name, parameters, before, argument, own in OWN_OBJECTS:
            for callee_name, callee, object_type, viewed_dies in OWN_CALLEES:
                for function_name, function, coroutine in OWN_FUNCTIONS:
                    for handing, plain, awaiting in OWN_HANDINGS:
                        call = f"look({argument})"
                        body = before.format(type=object_type) + (awaiting if coroutine else plain).format(call=call)
                        source = ("struct RepoPath {\n  std::string text;\n};\n" + callee + "\n"
                                  f"{object_type} make();\nextern {object_type} global;\n"
                                  "template <class A, class B>\n"
                                  "asio::awaitable<int> race(asio::awaitable<A> first, asio::awaitable<B> second);\n"
                                  + function.format(parameters=parameters.format(type=object_type), body=body))
                        call_line = source[:source.index(call)].count("\n") + 1
                        freed = own and not coroutine and viewed_dies
                        found = check.check_source(source)
                        rows.append(f"{object_name:26} {callee_name:18} {function_name:18} {handing:22} "
                                    f"{'refused' if found else 'sound'}")
                        with self.subTest(object=object_name, callee=callee_name, function=function_name,
                                          handing=handing):
                            self.assertEqual([line for line, _ in found], [call_line] if freed else [],
                                             f"{source}\nfound {found}")
                            for _, message in found:
                                self.assertIn(check.LOCAL_FINDING, message)
                                self.assertIn("`p`, a by-value " + ("local" if before else "parameter"), message)
        print(f"\n{len(rows)} cases\n" + "\n".join(rows), file=sys.stderr)

    def test_an_enclosing_function_s_object(self):
        # A lambda returning the callee's awaitable over an object of the coroutine around it:
        # that object lives while the coroutine awaits the lambda's result.
        source = ("struct RepoPath {\n  std::string text;\n};\nasio::awaitable<int> look(const RepoPath& path);\n"
                  "asio::awaitable<int> outer() {\n  RepoPath p;\n  auto w = [&] { return look(p); };\n"
                  "  co_return co_await w();\n}\n"
                  "struct Holder {\n  RepoPath p_;\n  asio::awaitable<int> w() { return look(p_); }\n};\n")
        self.assertEqual(check.check_source(source), [])


class CallTargets(unittest.TestCase):
    """Which functions a call reaches: an object's class, where the file declares the object, and
    a free function's namespace, where the call is qualified or stands in it."""

    CLASSES = ("struct CancelScope {\n  asio::awaitable<int> run(asio::awaitable<int> op) const;\n};\n"
               "struct Flight {\n  template <class Work>\n  asio::awaitable<int> run(Work work);\n};\n")
    LOOKERS = "struct Looker {\n  asio::awaitable<int> look(const std::string& name);\n};\n"
    NAMESPACES = ("namespace kestrine::a {\nasio::awaitable<int> h(std::string s);\n}\n"
                  "namespace kestrine::b {\nasio::awaitable<int> h(int n);\n}\n")

    def test_the_call_reaches(self):
        # (name, declarations, the caller's code, whether it is refused)
        cases = [
            ("an object of the sound class", self.CLASSES,
             "CancelScope scope;\nauto r = co_await scope.run(op());", False),
            ("an object of the class taking a callable", self.CLASSES,
             "Flight scope;\nauto r = co_await scope.run(op());", True),
            ("a reference parameter's class", self.CLASSES,
             "const CancelScope& scope = other;\nauto r = co_await scope.run(op());", False),
            ("a pointer to the sound class", self.CLASSES,
             "std::shared_ptr<CancelScope> scope;\nauto r = co_await scope->run(op());", False),
            ("an object whose type is not written: either class", self.CLASSES,
             "auto scope = make_scope();\nauto r = co_await scope.run(op());", True),
            ("an object of a library's class", self.CLASSES,
             "std::vector<int> scope;\nauto r = co_await scope.run(op());", False),
            ("an object declared in another block", self.CLASSES,
             "{\n  CancelScope scope;\n}\nauto r = co_await scope.run(op());", True),
            # A temporary for a reference parameter of a class not known: refused once the named
            # awaitable is seen awaited.
            ("a temporary for an unknown object's member, awaited", self.LOOKERS,
             "auto f = looker.look(std::string(\"x\"));\nco_await std::move(f);", True),
            ("a temporary for an unknown object's member, not awaited", self.LOOKERS,
             "auto f = looker.look(std::string(\"x\"));\nuse(f);", False),
            ("a temporary for a known object's member, not seen awaited", self.LOOKERS,
             "Looker looker;\nauto f = looker.look(std::string(\"x\"));\nuse(f);", True),
            ("a qualified call to the owning one", self.NAMESPACES, "co_await kestrine::a::h(s);", True),
            ("a qualified call to the plain one", self.NAMESPACES, "co_await b::h(1);", False),
            ("an unqualified call in neither namespace", self.NAMESPACES, "co_await h(1);", True),
        ]
        inside = [
            ("an unqualified call inside the plain one's namespace", "namespace kestrine::b {\n", "co_await h(1);",
             False),
            ("an unqualified call inside the owning one's namespace", "namespace kestrine::a {\n", "co_await h(s);",
             True),
            ("an unqualified call under a using-directive", "using namespace kestrine::a;\nnamespace kestrine::b {\n",
             "co_await h(1);", True),
        ]
        rows = []
        sources = [(name, declarations + "asio::awaitable<int> caller() {\n" + code + "\n}\n", refused)
                   for name, declarations, code, refused in cases]
        sources += [(name, self.NAMESPACES + opening + "asio::awaitable<int> caller() {\n" + code + "\n}\n}\n",
                     refused) for name, opening, code, refused in inside]
        for name, source, refused in sources:
            found = check.check_source(source)
            rows.append(f"{name:56} {'refused' if found else 'sound'}")
            with self.subTest(name):
                self.assertEqual(bool(found), refused, f"{source}\nfound {found}")
                if found and "unknown object" not in name and "not written" in name:
                    self.assertIn(check.UNKNOWN_CLASS_NOTE, found[0][1])
        print("\n" + "\n".join(rows), file=sys.stderr)

    def test_an_alias_named_alike_in_two_namespaces(self):
        # One alias name, an awaitable in one namespace and a plain result in another (as
        # `transport::TransportResult` and `storage::TransportResult`): a function returns the one
        # its qualifier names, else the one of its innermost enclosing namespace; one that sees
        # neither counts as returning an awaitable. Only an awaitable's helper is refused for the
        # string it takes by value.
        targets = {"wait": "boost::asio::awaitable<T>", "plain": "std::expected<T, int>"}
        rows = []
        for order in (("wait", "plain"), ("plain", "wait")):
            aliases = "".join(f"namespace kestrine::{ns} {{\ntemplate <class T> using Result = {targets[ns]};\n}}\n"
                              for ns in order)
            for home in ("wait", "plain", "wait::inner", "plain::inner", "other"):
                for written in ("Result", "wait::Result", "plain::Result", "kestrine::plain::Result"):
                    if "::" in written:
                        awaitable = written.split("::")[-2] == "wait"
                    else:
                        awaitable = home.split("::")[0] != "plain"
                    source = (aliases + f"namespace kestrine::{home} {{\n{written}<int> send(std::string text);\n}}\n"
                              f"boost::asio::awaitable<void> caller(std::string s) {{\n"
                              f"  co_await kestrine::{home}::send(s);\n}}\n")
                    found = check.check_source(source)
                    rows.append(f"{order[0]:5} first  in {home:12} {written:24} {'refused' if found else 'sound'}")
                    with self.subTest(order=order, home=home, written=written):
                        awaited_at = source.count("\n", 0, source.index("co_await")) + 1
                        self.assertEqual([line for line, _ in found], [awaited_at] if awaitable else [],
                                         f"{source}\nfound {found}")
                        if found:
                            self.assertIn("`std::string`", found[0][1])
        print("\n" + "\n".join(rows), file=sys.stderr)

    def test_every_branch_of_a_conditional_in_an_operand(self):
        # A string literal in a branch of `?:` is converted to the other branch's string inside
        # that branch (alone, through an operator or as a call's argument): g++ 12 frees that
        # string twice. Two lone literals build nothing (the result is a `const char*`); names,
        # numbers and constants build nothing either.
        shapes = {"name": False, '"none"': True, 'name + "x"': True, 'label("x")': True, "0": False,
                  "Kind::plain": False, "(named ? name : other)": False}
        places = {"the only argument": "co_await send({});", "a middle argument": "co_await send(id, {}, 2);",
                  "a nested call's argument": "co_await send(wrap({}));",
                  "an object's call": "co_await sink->send(id, {});"}
        rows = []
        for (first, literal_first), (second, literal_second) in itertools.product(shapes.items(), repeat=2):
            lone = first == '"none"' and second == '"none"'
            refused = (literal_first or literal_second) and not lone
            for place, form in places.items():
                source = "asio::awaitable<void> caller() {\n  " + form.format(f"named ? {first} : {second}") + "\n}\n"
                found = [(line, message) for line, message in check.check_source(source)
                         if check.BRANCH_FINDING in message]
                rows.append(f"{first:24} {second:24} {place:26} {'refused' if found else 'sound'}")
                with self.subTest(first=first, second=second, place=place):
                    self.assertEqual([line for line, _ in found], [2] if refused else [], source)
        print("\n" + "\n".join(rows), file=sys.stderr)

    def test_every_prefix_of_a_source_is_read(self):
        # A file cut anywhere (an editor's half-saved file, an unbalanced bracket) is still read
        # to its end, with no error of the check's own.
        source = (ReferenceParameterMatrix.REAL_SHAPE + self.CLASSES + self.NAMESPACES +
                  "asio::awaitable<int> caller() {\n  auto scope = make();\n  co_await scope.run(op());\n"
                  "  auto g = asio::experimental::make_parallel_group(asio::co_spawn(ex, look(x, *p), asio::deferred));\n"
                  "  auto l = [&](const T& v) -> asio::awaitable<int> { co_return v; };\n  auto k{l(a + b)};\n}\n"
                  "asio::awaitable<int> look(const RepoPath& p, const Opts& o = Opts{});\n"
                  "auto wrap(RepoPath p) {\n  auto op = look(p);\n  return op;\n}\n"
                  "auto plain = [](const RepoPath& p) { return look(p, {}); };\n"
                  "asio::awaitable<void> kept(std::string s) {\n  auto a(plain(make_path()));\n"
                  "  auto b = look(s);\n  co_await std::move(b);\n}\n"
                  "struct Hooks {\n  int n = 0;\n  std::function<asio::awaitable<int>(std::string)> look;\n"
                  "  std::string names[2];\n};\n"
                  "Hooks hooks() {\n  return {1, [](const std::string& s) -> asio::awaitable<int> { co_return 1; }};\n}\n"
                  "asio::awaitable<void> spawner(asio::any_io_executor ex, std::string p) {\n"
                  "  auto t = [p, &q = p] { return look(p); }();\n  Pair held{look(p), 1};\n"
                  "  auto done = asio::co_spawn(ex, look(p), asio::use_future);\n  done.get();\n"
                  "  asio::co_spawn(ex, [&]() -> asio::awaitable<void> {\n    for (auto [a, p] : all()) {\n"
                  "      co_await use(p);\n    }\n  }, asio::detached);\n"
                  "  auto op = asio::co_spawn(ex, look(p), asio::deferred);\n  std::move(op)(on_done);\n"
                  "  auto f = asio::co_spawn(ex, look(p), asio::use_future);\n  if (c && x) {\n    use(f.get());\n  }\n"
                  "  op_ = look(p);\n  {\n    co_await std::move(op_);\n  }\n"
                  "  asio::experimental::make_parallel_group(asio::co_spawn(ex, look(p), asio::deferred))"
                  ".async_wait(asio::experimental::wait_for_all(), asio::detached);\n"
                  "  std::move(g).async_wait(asio::experimental::wait_for_one(), on_done);\n}\n")
        for cut in range(len(source) + 1):
            with self.subTest(cut=cut):
                check.check_source(source[:cut])
        print(f"\n{len(source) + 1} prefixes read", file=sys.stderr)

    def test_every_declaration_with_no_result_before_its_name_is_read(self):
        # A trailing result after a name that no type comes before (`break () ->`, text cut
        # out of a function) is read with no error of the check's own.
        rows = 0
        for before, name, after in itertools.product(["", "get ", "x = ", "return ", "{ ", "; "],
                                                     ["break", "f", "co_return", "operator", "~S", "else"],
                                                     ["() ->", "() -> int;", "() -> asio::awaitable<int> {}",
                                                      "(int a) ->", "() const ->"]):
            source = before + name + " " + after
            with self.subTest(source=source):
                check.check_source(source)
                check.check_source("asio::awaitable<void> c() {\n" + source + "\n}\n")
            rows += 1
        print(f"\n{rows} declarations read", file=sys.stderr)


# What the matrices below declare beside their callees.
KEEPING_SUPPORT = ("struct RepoPath {\n  std::string text;\n};\nRepoPath path_from_str(std::string_view text);\n"
                   "asio::awaitable<int> look(const RepoPath& path);\nasio::awaitable<int> copy(RepoPath path);\n"
                   "int count(const RepoPath& path);\n"
                   "template <class A, class B>\n"
                   "asio::awaitable<int> race(asio::awaitable<A> first, asio::awaitable<B> second);\n")
# The argument a member's awaitable is made over: (spelling, whether it is a temporary of the
# initialiser, whether it is a by-value parameter of the constructor).
MEMBER_ARGUMENTS = [
    ('RepoPath{"x"}', True, False),
    ('path_from_str("x")', True, False),
    ("p", False, True),
    ("std::move(p)", False, True),
    ("held", False, False),  # a reference parameter: the caller's object
]
# The callee, by what its awaitable keeps: (spelling with {argument}, whether it keeps a reference).
MEMBER_CALLEES = [
    ("look({argument})", True),
    ("race(look({argument}), other())", True),
    ("copy({argument})", False),  # copied into its frame
]
# Where the awaitable is kept past the statement: (name, the class with {init}, whether the
# constructor's parameters are seen there).
MEMBER_PLACES = [
    ("member initialiser", "struct Holder {{\n  Holder(RepoPath p, const RepoPath& held)\n      : op_({init}) {{}}\n"
     "  asio::awaitable<int> op_;\n}};\n", True),
    ("braced member initialiser", "struct Holder {{\n  Holder(RepoPath p, const RepoPath& held)\n      : op_{{{init}}} {{}}\n"
     "  asio::awaitable<int> op_;\n}};\n", True),
    ("second member initialiser", "struct Holder {{\n  Holder(RepoPath p, const RepoPath& held) noexcept\n"
     "      : n_(1), op_({init}), m_{{2}} {{}}\n  int n_;\n  asio::awaitable<int> op_;\n  int m_;\n}};\n", True),
    ("member initialiser defined outside", "struct Holder {{\n  Holder(RepoPath p, const RepoPath& held);\n"
     "  asio::awaitable<int> op_;\n}};\nHolder::Holder(RepoPath p, const RepoPath& held)\n    : op_({init}) {{}}\n", True),
    ("default member initialiser", "struct Holder {{\n  RepoPath p;\n  const RepoPath& held;\n"
     "  asio::awaitable<int> op_ =\n      {init};\n}};\n", False),
    ("braced default member initialiser", "struct Holder {{\n  RepoPath p;\n  const RepoPath& held;\n"
     "  asio::awaitable<int> op_{{\n      {init}}};\n}};\n", False),
]


class MemberInitialiserMatrix(unittest.TestCase):
    """Every place a member is initialised from an awaitable × callee × argument; the oracle: the
    member outlives the initialiser's statement, so a temporary bound to a reference the
    awaitable keeps is refused at its line, and so is the constructor's own by-value parameter
    (freed when the constructor returns); a held object or a callee copying its argument is sound.
    A plain (no awaitable) call in the same place is never refused."""

    def test_every_place_callee_and_argument(self):
        rows = []
        for place, holder, constructor in MEMBER_PLACES:
            for callee, keeps in MEMBER_CALLEES + [("count({argument})", False)]:
                for argument, temporary, own in MEMBER_ARGUMENTS:
                    init = callee.format(argument=argument)
                    klass = holder.format(init=init)
                    if callee.startswith("count"):
                        klass = klass.replace("asio::awaitable<int> op_", "int op_")
                    source = KEEPING_SUPPORT + "asio::awaitable<int> other();\n" + klass
                    line = source[:source.index(init)].count("\n") + 1
                    refused = keeps and (temporary or (own and constructor))
                    found = check.check_source(source)
                    rows.append(f"{place:36} {callee:34} {argument:20} {'refused' if found else 'sound'}")
                    with self.subTest(place=place, callee=callee, argument=argument):
                        self.assertEqual([line for line, _ in found], [line] if refused else [],
                                         f"{source}\nfound {found}")
                        for _, message in found:
                            self.assertIn(check.REFERENCE_FINDING if temporary else check.KEPT_LOCAL_FINDING, message)
        print(f"\n{len(rows)} cases\n" + "\n".join(rows), file=sys.stderr)

    def test_what_is_no_member_initialiser(self):
        # A `)` then `:` that opens no constructor's list: a conditional, a label, a range-for.
        sources = [
            "asio::awaitable<void> f(bool c) {\n  auto v = c ? (1) : n(look(RepoPath{\"x\"}));\n  co_return;\n}\n",
            "void f(int c) {\n  switch (c) {\n    case (1): g(look(RepoPath{\"x\"})), h();\n  }\n}\n",
            "void f() {\n  for (auto x : g(look(RepoPath{\"x\"}))) {\n  }\n}\n",
            "void f(bool c, int a) {\n  pick(c ? g(a) : n(look(RepoPath{\"x\"})), 1);\n}\n",
            "void f(bool c, int a) {\n  c ? g(a) : n(look(RepoPath{\"x\"})), h();\n}\n",
        ]
        for source in sources:
            with self.subTest(source):
                self.assertEqual(check.check_source(KEEPING_SUPPORT + "int n(asio::awaitable<int> a);\n" + source), [])


# The ways a function hands an awaitable on past its own return, beside the ones it runs out
# before returning: (name, statements with {call}, whether the awaitable outlives the function,
# the declarations the function's class or body needs).
# How the awaitable is handed on: (name, the statements with {call}, whether it outlives the
# function around it, how a coroutine hands it past its end ("detached" when spawned detached,
# "kept" when stored or spawned to run on its own), whether the statements await (a coroutine's
# only)).
PAST_RETURN_HANDINGS = [
    ("spawned detached", "asio::co_spawn(ex, {call}, asio::detached);\n", True, "detached", False),
    ("spawned on an executor's strand", "asio::co_spawn(strand_, {call}, asio::detached);\n", True, "detached", False),
    ("spawned onto its own io_context, run there", "asio::io_context io;\nasio::co_spawn(io, {call}, asio::detached);\n"
     "io.run();\n", False, None, False),
    ("spawned onto its own io_context's executor",
     "asio::io_context io;\nauto done = asio::co_spawn(io.get_executor(), {call}, asio::use_future);\nio.run();\n",
     False, None, False),
    ("stored in a member", "op_ = {call};\n", True, "kept", False),
    ("pushed into a member container", "ops_.push_back({call});\n", True, "kept", False),
    ("pushed into its own container, run there",
     "std::vector<asio::awaitable<int>> mine;\nmine.push_back({call});\nrun_all(std::move(mine));\n", False, None,
     False),
    ("named, then spawned", "auto f = {call};\nasio::co_spawn(ex, std::move(f), asio::detached);\n", True, "detached",
     False),
    ("named, then stored", "auto f = {call};\nop_ = std::move(f);\n", True, "kept", False),
    ("named, then run", "auto f = {call};\nrun(std::move(f));\n", False, None, False),
    ("spawned by a member task set", "tasks_.spawn({call});\n", True, "kept", False),
    ("spawned by the runtime", "runtime().spawn({call});\n", True, "kept", False),
    ("named, then spawned by a member task set", "auto f = {call};\ntasks_.spawn(std::move(f));\n", True, "kept",
     False),
    ("spawned by its own task set, ended there", "TaskSet mine;\nmine.spawn({call});\n", False, None, False),
    # Spawned with another completion token: it runs on its own all the same.
    ("spawned with a handler", "asio::co_spawn(ex, {call}, [](std::exception_ptr, int) {{}});\n", True, "kept", False),
    ("spawned with a named handler", "asio::co_spawn(ex, {call}, on_done);\n", True, "kept", False),
    ("spawned for a future", "auto done = asio::co_spawn(ex, {call}, asio::use_future);\n", True, "kept", False),
    ("spawned for a future, dropped", "asio::co_spawn(ex, {call}, asio::use_future);\n", True, "kept", False),
    ("spawned for a future, waited for", "auto done = asio::co_spawn(ex, {call}, asio::use_future);\ndone.get();\n",
     False, None, False),
    ("spawned for a future, waited for past an assertion",
     "auto done = asio::co_spawn(ex, {call}, asio::use_future);\nASSERT_TRUE(ready());\ndone.wait();\n", True, "kept",
     False),
    ("spawned for a future, waited for in an inner block",
     "auto done = asio::co_spawn(ex, {call}, asio::use_future);\n{{\ndone.get();\n}}\n", False, None, False),
    ("named, then spawned with a handler", "auto f = {call};\nasio::co_spawn(ex, std::move(f), on_done);\n", True,
     "kept", False),
    ("named, then spawned for a future",
     "auto f = {call};\nauto done = asio::co_spawn(ex, std::move(f), asio::use_future);\n", True, "kept", False),
    ("spawned deferred, run later with a handler",
     "auto op = asio::co_spawn(ex, {call}, asio::deferred);\nstd::move(op)(on_done);\n", True, "kept", False),
    ("spawned deferred, run later detached",
     "auto op = asio::co_spawn(ex, {call}, asio::deferred);\nop(asio::detached);\n", True, "kept", False),
    ("spawned deferred, stored in a member", "deferred_ = asio::co_spawn(ex, {call}, asio::deferred);\n", True,
     "kept", False),
    ("spawned deferred, dropped", "asio::co_spawn(ex, {call}, asio::deferred);\n", False, None, False),
    ("run in a parallel group, detached",
     "asio::experimental::make_parallel_group(asio::co_spawn(ex, {call}, asio::deferred))\n"
     "    .async_wait(asio::experimental::wait_for_all(), asio::detached);\n", True, "kept", False),
    ("run in a parallel group, with a handler",
     "asio::experimental::make_parallel_group(asio::co_spawn(ex, {call}, asio::deferred))\n"
     "    .async_wait(asio::experimental::wait_for_one(), on_done);\n", True, "kept", False),
    ("run in a named parallel group, detached",
     "auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, {call}, asio::deferred));\n"
     "std::move(group).async_wait(asio::experimental::wait_for_all(), asio::detached);\n", True, "kept", False),
    ("run in a parallel group, dropped deferred",
     "asio::experimental::make_parallel_group(asio::co_spawn(ex, {call}, asio::deferred))\n"
     "    .async_wait(asio::experimental::wait_for_all(), asio::deferred);\n", False, None, False),
    # Awaited by the coroutine itself before it goes on: its objects are still there.
    ("stored in a member, then awaited", "op_ = {call};\nco_await std::move(op_);\n", False, None, True),
    ("pushed into a member container, then awaited",
     "ops_.push_back({call});\nco_await run_each(ops_);\n", False, None, True),
    ("spawned by a member task set, then joined", "tasks_.spawn({call});\nco_await tasks_.join();\n", False, None,
     True),
    ("spawned deferred, then awaited",
     "auto op = asio::co_spawn(ex, {call}, asio::deferred);\nco_await std::move(op);\n", False, None, True),
    ("spawned for the coroutine to await", "co_await asio::co_spawn(ex, {call}, asio::use_awaitable);\n", False,
     None, True),
    ("named, then spawned for the coroutine to await",
     "auto f = {call};\nco_await asio::co_spawn(ex, std::move(f), asio::use_awaitable);\n", False, None, True),
    ("run in a named parallel group the coroutine awaits",
     "auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, {call}, asio::deferred));\n"
     "co_await std::move(group).async_wait(asio::experimental::wait_for_all(), asio::as_tuple(asio::use_awaitable));\n",
     False, None, True),
]


class PastReturnMatrix(unittest.TestCase):
    """Every object × callee × way of handing the awaitable on × function around the call; the
    oracle: a function that is no coroutine frees its by-value parameters and locals as it
    returns, so one bound to a reference (or, owning what is viewed, a view) of an awaitable
    that outlives the function (spawned onto an outside executor with any completion token,
    stored in a member, handed on, a deferred operation run later) is refused at the argument's
    line; an awaitable run before the function returns is sound. A coroutine frees them as it
    finishes: the same holds for it, but for what it awaits itself before it goes on."""

    def test_every_object_callee_handing_and_function(self):
        rows = []
        for object_name, parameters, before, argument, own in OWN_OBJECTS:
            for callee_name, callee, object_type, viewed_dies in OWN_CALLEES:
                for handing, statements, outlives, past_end, awaits in PAST_RETURN_HANDINGS:
                    for coroutine in (False, True):
                        if awaits and not coroutine:
                            continue
                        call = f"look({argument})"
                        body = before.format(type=object_type) + statements.format(call=call) + (
                            "co_return;\n" if coroutine else "")
                        result = "asio::awaitable<void>" if coroutine else "void"
                        params = ", ".join(filter(None, ["asio::any_io_executor ex",
                                                         parameters.format(type=object_type)]))
                        source = ("struct RepoPath {\n  std::string text;\n};\n" + callee + "\n"
                                  f"{object_type} make();\nextern {object_type} global;\n"
                                  "int run(asio::awaitable<int> op);\n"
                                  "int run_all(std::vector<asio::awaitable<int>> ops);\n"
                                  "struct TaskSet {\n  void spawn(asio::awaitable<int> op);\n"
                                  "  asio::awaitable<void> join();\n};\n"
                                  "TaskSet& runtime();\nvoid on_done(std::exception_ptr error, int n);\n"
                                  "asio::awaitable<void> run_each(std::vector<asio::awaitable<int>>& ops);\n"
                                  "struct Starter {\n  asio::any_io_executor strand_;\n  asio::awaitable<int> op_;\n"
                                  "  DeferredOp deferred_;\n"
                                  "  std::vector<asio::awaitable<int>> ops_;\n  TaskSet tasks_;\n"
                                  f"  {result} start({params}) {{\n{body}  }}\n}};\n")
                        call_line = source[:source.index(call)].count("\n") + 1
                        # A coroutine keeps its objects until it finishes: what it hands on past that
                        # (spawned to run on its own, stored where it does not await it) outlives them.
                        freed = own and viewed_dies and outlives
                        found = check.check_source(source)
                        rows.append(f"{object_name:26} {callee_name:18} {handing:50} "
                                    f"{'coroutine' if coroutine else 'function':9} {'refused' if found else 'sound'}")
                        with self.subTest(object=object_name, callee=callee_name, handing=handing,
                                          coroutine=coroutine):
                            self.assertEqual([line for line, _ in found], [call_line] if freed else [],
                                             f"{source}\nfound {found}")
                            for _, message in found:
                                finding = check.KEPT_LOCAL_FINDING if not coroutine else \
                                    check.DETACHED_LOCAL_FINDING if past_end == "detached" else check.STORED_LOCAL_FINDING
                                self.assertIn(finding, message)
                                self.assertIn("`p`, a by-value " + ("local" if before else "parameter"), message)
                                self.assertEqual(check.KEPT_LOCAL_ADVICE, check.advice_for(message))
        print(f"\n{len(rows)} cases\n" + "\n".join(rows), file=sys.stderr)


# What a coroutine waits for before it goes on, having handed on an awaitable over its own
# object: (name, the statement handing it on with {call}, the wait, a declaration of another
# object of the holder's name).
WAITED_HOLDERS = [
    ("future", "auto done = asio::co_spawn(ex, {call}, asio::use_future);\n", "done.get()",
     "auto done = make_future();"),
    ("future, waited", "auto done = asio::co_spawn(ex, {call}, asio::use_future);\n", "done.wait()",
     "std::future<int> done;"),
    ("member", "op_ = {call};\n", "co_await std::move(op_)", "asio::awaitable<int> op_ = other();"),
    ("member task set", "tasks_.spawn({call});\n", "co_await tasks_.join()", "TaskSet tasks_;"),
]
# Where the wait stands after the statement handing the awaitable on ({hand}): (name, the
# statements with {hand} and {wait}, whether the coroutine reaches the wait whenever it goes on
# past {hand}: nothing between leaves the block, and no condition, loop, lambda or short circuit
# guards it).
WAIT_PLACEMENTS = [
    ("the next statement", "{hand}{wait};\n", True),
    ("a plain block", "{hand}{{\n{wait};\n}}\n", True),
    ("two plain blocks", "{hand}{{\n{{\nn();\n{wait};\n}}\n}}\n", True),
    ("after an if's block", "{hand}if (c) {{\nn();\n}}\n{wait};\n", True),
    ("after a loop", "{hand}for (int i = 0; i < 3; ++i) {{\nn();\n}}\n{wait};\n", True),
    ("a call's argument", "{hand}use({wait});\n", True),
    ("an initialiser", "{hand}auto v = {wait};\n", True),
    ("inside a loop, before a break", "for (;;) {{\n{hand}{wait};\nif (c) break;\n}}\n", True),
    ("after a loop it breaks out of", "{hand}for (;;) {{\nif (c) break;\n}}\n{wait};\n", True),
    ("after a loop it continues", "{hand}while (c) {{\nif (k) continue;\nn();\n}}\n{wait};\n", True),
    ("after a do loop it breaks out of", "{hand}do {{\nif (c) break;\n}} while (c);\n{wait};\n", True),
    ("after a switch's break", "{hand}switch (k) {{\ncase 1:\nbreak;\n}}\n{wait};\n", True),
    ("inside a loop, after an inner loop's break",
     "for (;;) {{\n{hand}for (;;) {{\nbreak;\n}}\n{wait};\nbreak;\n}}\n", True),
    ("under an if", "{hand}if (c) {wait};\n", False),
    ("an if's block", "{hand}if (c) {{\n{wait};\n}}\n", False),
    ("an else's block", "{hand}if (c) {{\nn();\n}} else {{\n{wait};\n}}\n", False),
    ("an else", "{hand}if (c) n();\nelse {wait};\n", False),
    ("a loop's body", "{hand}for (int i = 0; i < k; ++i) {{\n{wait};\n}}\n", False),
    ("a while's body", "{hand}while (c) {wait};\n", False),
    ("a case", "{hand}switch (k) {{\ncase 1:\n{wait};\n}}\n", False),
    ("a try's block", "{hand}try {{\n{wait};\n}} catch (...) {{\n}}\n", False),
    ("after a short circuit", "{hand}bool v = c && {wait};\n", False),
    ("a call's argument after a short circuit", "{hand}use(c || {wait});\n", False),
    ("a lambda's body", "{hand}auto w = [&]() -> asio::awaitable<void> {{\n{wait};\n}};\n", False),
    ("after an early co_return", "{hand}if (c) co_return;\n{wait};\n", False),
    ("after a throw", "{hand}if (c) throw 1;\n{wait};\n", False),
    ("after an assertion", "{hand}ASSERT_TRUE(c);\n{wait};\n", False),
    ("an assertion's argument", "{hand}ASSERT_EQ({wait}, 1);\n", True),
    ("an assertion's argument after a short circuit", "{hand}ASSERT_TRUE(c && {wait});\n", False),
    ("after an assertion holding a call", "{hand}ASSERT_TRUE(n());\n{wait};\n", False),
    ("inside a loop, after a break", "for (;;) {{\n{hand}if (c) break;\n{wait};\n}}\n", False),
    ("inside a loop, after a continue", "for (;;) {{\n{hand}if (c) continue;\n{wait};\n}}\n", False),
    ("inside a loop, after a switch's continue",
     "for (;;) {{\n{hand}switch (k) {{\ncase 1:\ncontinue;\n}}\n{wait};\n}}\n", False),
    ("after a loop that returns", "{hand}for (;;) {{\nif (c) co_return;\n}}\n{wait};\n", False),
    ("an inner block declaring another of the name", "{hand}{{\n{shadow}\n{wait};\n}}\n", False),
    ("a loop declaring another of the name", "{hand}for ({shadow} c;) {{\n{wait};\n}}\n", False),
    ("after an inner block declaring another of the name", "{hand}{{\n{shadow}\n}}\n{wait};\n", True),
]


# What the statements between the spawn for a future and its wait do with that future: (name, the
# statement, whether the wait is still of the spawned operation's future).
FUTURE_USES_BEFORE_WAIT = [
    ("nothing", "", True),
    ("its state asked", "bool v = done.valid();\n", True),
    ("replaced", "done = make_future();\n", False),
    ("moved away", "auto kept = std::move(done);\n", False),
    ("handed to a helper", "keep(done);\n", False),
]


class WaitPlacementMatrix(unittest.TestCase):
    """Every holder a coroutine waits for × every place of the wait; the oracle: an awaitable
    over the coroutine's by-value parameter, spawned for a future or stored where the coroutine
    awaits it later, is waited for only when the coroutine reaches the wait whenever it goes on
    past the hand-off; else it may run past the coroutine's end and is refused at the call."""

    def test_every_holder_and_place(self):
        rows = []
        for holder, hand, wait, shadow in WAITED_HOLDERS:
            for place, statements, reached in WAIT_PLACEMENTS:
                if place == "an assertion's argument" and wait.startswith("co_await"):
                    continue  # an assertion returns, which a coroutine cannot: only a future is waited there
                call = "look(p)"
                body = statements.format(hand=hand.format(call=call), wait=wait, shadow=shadow) + "co_return;\n"
                source = ("struct RepoPath {\n  std::string text;\n};\n"
                          "asio::awaitable<int> look(const RepoPath& path);\n"
                          "struct TaskSet {\n  void spawn(asio::awaitable<int> op);\n"
                          "  asio::awaitable<void> join();\n};\nvoid n();\nvoid use(int v);\n"
                          "asio::awaitable<int> other();\nstd::future<int> make_future();\n"
                          "struct Starter {\n  asio::awaitable<int> op_;\n  TaskSet tasks_;\n"
                          "  asio::awaitable<void> start(asio::any_io_executor ex, RepoPath p, bool c, int k) {\n"
                          f"{body}  }}\n}};\n")
                call_line = source[:source.index(call)].count("\n") + 1
                found = check.check_source(source)
                rows.append(f"{holder:17} {place:42} {'reached' if reached else 'skippable':9} "
                            f"{'refused' if found else 'sound'}")
                with self.subTest(holder=holder, place=place):
                    self.assertEqual([line for line, _ in found], [] if reached else [call_line],
                                     f"{source}\nfound {found}")
                    for _, message in found:
                        self.assertIn(check.STORED_LOCAL_FINDING, message)
        print(f"\n{len(rows)} cases\n" + "\n".join(rows), file=sys.stderr)

    def test_every_use_of_the_future_before_its_wait(self):
        rows = []
        for use, statement, waits in FUTURE_USES_BEFORE_WAIT:
            source = ("struct RepoPath {\n  std::string text;\n};\nasio::awaitable<int> look(const RepoPath& path);\n"
                      "std::future<int> make_future();\nvoid keep(std::future<int>& f);\n"
                      "asio::awaitable<void> start(asio::any_io_executor ex, RepoPath p) {\n"
                      "  auto done = asio::co_spawn(ex, look(p), asio::use_future);\n"
                      f"{statement}  done.get();\n  co_return;\n}}\n")
            found = check.check_source(source)
            rows.append(f"{use:20} {'waited' if waits else 'not waited':10} {'refused' if found else 'sound'}")
            with self.subTest(use=use):
                call_line = source[:source.index("look(p)")].count("\n") + 1
                self.assertEqual([line for line, _ in found], [] if waits else [call_line], f"{source}\nfound {found}")
        print(f"\n{len(rows)} cases\n" + "\n".join(rows), file=sys.stderr)


# A constant a default argument names: (its declaration, the name the default writes, its type
# as the model sees it ("pointer" for a pointer or an array, which converts to any class)).
NAMED_DEFAULT_CONSTANTS = [
    ('inline constexpr const char* kName = "x";', "kName", "pointer"),
    ('constexpr char kName[] = "x";', "kName", "pointer"),
    ('inline constexpr std::string_view kName = "x";', "kName", "string_view"),
    ('inline const std::string kName = "x";', "kName", "string"),
    ('namespace names {\ninline constexpr std::string_view kName = "x";\n}', "names::kName", "string_view"),
    ("struct Names {\n  static const std::string kName;\n};", "Names::kName", "string"),
    ("inline constexpr int kName = 1;", "kName", "int"),
    ("inline constexpr std::size_t kName = 1;", "kName", "unsigned long"),
    ('inline const std::filesystem::path kName = "x";', "kName", "path"),
]
# The defaulted parameter: (its declaration with {default}, its type as the model sees it (None
# for a view, which a constant is viewed where it lives), whether a temporary binds to it).
NAMED_DEFAULT_PARAMETERS = [
    ("const std::string& s = {default}", "string", True),
    ("const std::filesystem::path& s = {default}", "path", True),
    ("const std::string_view& s = {default}", "string_view", True),
    ("const int& s = {default}", "int", True),
    ("const std::uint64_t& s = {default}", "unsigned long", True),
    ("std::string_view s = {default}", None, True),
    ("std::string s = {default}", None, False),  # by value: copied into the frame
]


class NamedDefaultMatrix(unittest.TestCase):
    """Every constant × defaulted reference parameter × the call leaving it out or passing it ×
    keeping; the oracle: a constant of another type than the parameter's (a pointer or an array
    converts to any class) is converted into a temporary at each call that leaves the parameter
    out: refused at the call's line when the awaitable outlives the statement. An owning
    parameter by value is refused, as ever, when the call is awaited in its statement."""

    def test_every_constant_parameter_call_and_keeping(self):
        rows = []
        keepings = [("named, awaited later", "auto f = {call};\n  co_await std::move(f);", True),
                    ("spawned", "asio::co_spawn(ex, {call}, asio::detached);\n  co_return;", True),
                    ("awaited in its statement", "co_await {call};", False)]
        for constant, default, constant_type in NAMED_DEFAULT_CONSTANTS:
            for parameter, parameter_type, binds in NAMED_DEFAULT_PARAMETERS:
                declared = parameter.format(default=default)
                bare = parameter.split(" = ")[0]
                for left_out in (True, False):
                    call = "f(1)" if left_out else "f(1, given)"
                    for keeping, statements, outlives in keepings:
                        source = (constant + "\nasio::awaitable<int> f(int n, " + declared + ");\n"
                                  "asio::awaitable<void> caller(asio::any_io_executor ex, "
                                  + bare.replace(" s", " given") + ") {\n  "
                                  + statements.format(call=call) + "\n}\n")
                        line = source[:source.index(call)].count("\n") + 1
                        converted = parameter_type is not None and binds and (
                            constant_type == "pointer" or constant_type != parameter_type)
                        # By value, an owning string is built by the caller in the await (as ever).
                        built = not binds and keeping == "awaited in its statement"
                        refused = left_out and converted and outlives or built
                        found = check.check_source(source)
                        rows.append(f"{constant.splitlines()[-1][:44]:44} {declared:48} "
                                    f"{'left out' if left_out else 'given':8} {keeping:24} "
                                    f"{'refused' if found else 'sound'}")
                        with self.subTest(constant=constant, parameter=parameter, left_out=left_out,
                                          keeping=keeping):
                            self.assertEqual([line for line, _ in found], [line] if refused else [],
                                             f"{source}\nfound {found}")
                            for _, message in found:
                                self.assertIn(check.OWNING_FINDING if built else check.REFERENCE_FINDING
                                              + check.DEFAULT_NOTE + " (converted from `kName`, a `", message)
        print(f"\n{len(rows)} cases\n" + "\n".join(rows), file=sys.stderr)

    def test_a_name_of_several_types_is_not_judged(self):
        # Two constants of one name in different places: the check cannot tell which, and lets it through.
        source = ('namespace a {\ninline constexpr const char* kName = "x";\n}\n'
                  'namespace b {\ninline const std::string kName = "x";\n}\n'
                  "asio::awaitable<int> f(const std::string& s = b::kName);\n"
                  "asio::awaitable<void> caller() {\n  auto t = f();\n  co_await std::move(t);\n}\n")
        self.assertEqual(check.check_source(source), [])


# A function wrapper's place: (name, the declarations with {wrapper}, the caller's parameters,
# the call's callee, whether the call reaches it).
WRAPPER_PLACES = [
    ("member, called on an object", "struct Hooks {{\n  {wrapper} look;\n}};\n", "Hooks& hooks", "hooks.look", True),
    ("member, called in a member", "struct Hooks {{\n  {wrapper} look;\n  asio::awaitable<void> caller(\n"
     "      asio::any_io_executor ex, std::string text);\n}};\n", None, "look", True),
    ("the caller's parameter", "", "{wrapper} look", "look", True),
    ("another function's parameter", "void elsewhere({wrapper} look);\n", "", "look", False),
]
# The wrapper's signature: (the wrapper type, what its parameter is: "reference", "view",
# "owning value" or "plain value", whether it returns an awaitable).
WRAPPER_SIGNATURES = [
    ("std::function<asio::awaitable<int>(const std::string&)>", "reference", True),
    ("std::function<asio::awaitable<int>(std::string&&)>", "reference", True),
    ("std::move_only_function<asio::awaitable<int>(const std::string& name)>", "reference", True),
    ("std::function<asio::awaitable<int>(std::string_view)>", "view", True),
    ("std::function<asio::awaitable<int>(std::string)>", "owning value", True),
    ("std::function<asio::awaitable<int>(int)>", "plain value", True),
    ("std::function<int(const std::string&)>", "reference", False),
]
WRAPPER_ARGUMENTS = [
    ('std::string("x")', True),  # a temporary that owns its text
    ("text", False),  # the caller's own by-value parameter: a coroutine keeps it in its frame
]
# How the wrapper's type is spelled where the object is declared: (name, what comes before the
# declarations with {wrapper}, the type as written there). An alias, in a namespace or not, and
# a wrapper held by reference are the wrapper itself.
WRAPPER_SPELLINGS = [
    ("written", "", "{wrapper}"),
    ("alias", "using Hook = {wrapper};\n", "Hook"),
    ("alias in a namespace", "namespace hooks {{\nusing Hook = {wrapper};\n}}\n", "hooks::Hook"),
    ("held by reference", "", "const {wrapper}&"),
    ("alias held by reference", "using Hook = {wrapper};\n", "const Hook&"),
]


class FunctionWrapperMatrix(unittest.TestCase):
    """Every place of a function wrapper × its signature × argument × keeping; the oracle: a call
    through the wrapper passes its arguments to whatever it holds (a coroutine lambda taking
    references as likely as any other), so it is judged as a function of the wrapper's
    signature: a temporary bound to a reference or viewed, the awaitable outliving the
    statement, is refused at the argument; an owning by-value parameter is refused when awaited
    in its statement; a wrapper out of scope reaches no call."""

    def test_every_place_signature_argument_and_keeping(self):
        rows = []
        keepings = [("named, awaited later", "auto f = {call};\n  co_await std::move(f);", True, False),
                    ("spawned", "asio::co_spawn(ex, {call}, asio::detached);", True, False),
                    ("awaited in its statement", "co_await {call};", False, True)]
        for (place, declarations, parameters, callee, reaches), (wrapper, parameter, awaitable), \
                (spelling, preamble, spelled) in itertools.product(WRAPPER_PLACES, WRAPPER_SIGNATURES,
                                                                   WRAPPER_SPELLINGS):
            declared = spelled.format(wrapper=wrapper)
            for argument, temporary in WRAPPER_ARGUMENTS:
                if parameter == "plain value" and temporary:
                    continue
                call = f"{callee}({argument if parameter != 'plain value' else 'n'})"
                for keeping, statements, outlives, awaited_here in keepings:
                    head = preamble.format(wrapper=wrapper) + declarations.format(wrapper=declared)
                    if parameters is None:
                        caller = "asio::awaitable<void> Hooks::caller(asio::any_io_executor ex, std::string text) {\n"
                    else:
                        caller = ("asio::awaitable<void> caller(" + ", ".join(filter(None, [
                            "asio::any_io_executor ex", "std::string text", "int n",
                            parameters.format(wrapper=declared)])) + ") {\n")
                    source = head + caller + "  " + statements.format(call=call) + "\n  co_return;\n}\n"
                    line = source[:source.index(call)].count("\n") + 1
                    judged = reaches and awaitable
                    # Spawned detached, the caller's own by-value parameter is freed when the caller
                    # finishes, while the spawned coroutine may still refer to it.
                    detached = keeping == "spawned" and not temporary
                    dangles = judged and outlives and (temporary or detached) and parameter in ("reference", "view")
                    built = judged and awaited_here and parameter == "owning value"
                    expected = [line] if dangles or built or (awaited_here and temporary) else []
                    found = check.check_source(source)
                    rows.append(f"{place:30} {spelling:24} {wrapper:72} {argument:18} {keeping:24} "
                                f"{'refused' if found else 'sound'}")
                    with self.subTest(place=place, spelling=spelling, wrapper=wrapper, argument=argument,
                                      keeping=keeping):
                        self.assertEqual(sorted({line for line, _ in found}), expected, f"{source}\nfound {found}")
                        if dangles:
                            finding = check.DETACHED_LOCAL_FINDING if detached else \
                                check.VIEW_FINDING if parameter == "view" else check.REFERENCE_FINDING
                            self.assertTrue(all(finding in message for _, message in found), found)
                        if built:
                            self.assertTrue(any(check.OWNING_FINDING in message for _, message in found), found)
        print(f"\n{len(rows)} cases\n" + "\n".join(rows), file=sys.stderr)

    def test_a_lambda_named_in_the_file_is_the_target(self):
        # The wrapper given a lambda taking its argument by value: that lambda copies it.
        source = ("struct Hooks {\n  std::function<asio::awaitable<int>(const std::string&)> look;\n};\n"
                  "asio::awaitable<void> caller(Hooks& hooks) {\n"
                  "  auto look = [](std::string name) -> asio::awaitable<int> { co_return 1; };\n"
                  "  auto f = look(std::string(\"x\"));\n  co_await std::move(f);\n}\n")
        self.assertEqual(check.check_source(source), [])


# A wrapper returning its callee's awaitable: (name, its definition with {use} for what it does
# with `p` and {inner} for the callee, whether it is a coroutine (it keeps `p` in its frame)).
COPYING_WRAPPERS = [
    ("deduced", "auto w(const RepoPath& p) {{\n  return {inner}({use});\n}}\n", False),
    ("written", "asio::awaitable<int> w(const RepoPath& p) {{\n  return {inner}({use});\n}}\n", False),
    ("named, then returned", "asio::awaitable<int> w(const RepoPath& p) {{\n  auto op = {inner}({use});\n"
     "  return op;\n}}\n", False),
    ("member", "struct Wrapper {{\n  auto w(const RepoPath& p) const {{\n    return {inner}({use});\n  }}\n}};\n", False),
    ("coroutine", "asio::awaitable<int> w(const RepoPath& p) {{\n  co_return co_await {inner}({use});\n}}\n", True),
    ("lambda, deduced", "auto w = [](const RepoPath& p) {{\n  return {inner}({use});\n}};\n", False),
    ("lambda, written", "auto w = [](const RepoPath& p) -> asio::awaitable<int> {{\n  return {inner}({use});\n}};\n",
     False),
    ("lambda, coroutine",
     "auto w = [](const RepoPath& p) -> asio::awaitable<int> {{\n  co_return co_await {inner}({use});\n}};\n", True),
]
# The callee: (name, whether it keeps what it is given (by reference or as a view)).
COPYING_INNERS = [("copy", False), ("look", True), ("view", True)]
# What the wrapper hands the callee: (spelling, whether only `p` itself, as a whole argument, is
# handed: a copy then takes it; `p.text` is a part of the caller's object, viewed).
COPYING_USES = [("p", True), ("std::move(p)", True), ("p.text", False)]


class CopyingWrapperMatrix(unittest.TestCase):
    """Every wrapper × callee × what it hands on × argument × keeping; the oracle: a wrapper that
    is no coroutine and hands its reference parameter whole to a callee taking it by value
    keeps no reference (the callee's frame has its copy): the caller's temporary may die at
    once; a callee keeping a reference or view, or a coroutine wrapper, keeps the caller's
    temporary: refused at the argument when the awaitable outlives the statement."""

    def test_every_wrapper_callee_use_argument_and_keeping(self):
        rows = []
        keepings = [("named, awaited later", "auto f = {call};\n  co_await std::move(f);", True),
                    ("awaited in its statement", "co_await {call};", False)]
        for wrapper_name, wrapper, coroutine in COPYING_WRAPPERS:
            for inner, inner_keeps in COPYING_INNERS:
                for use, whole in COPYING_USES:
                    if inner != "view" and not whole:
                        continue  # `p.text` is a string: only the view takes it
                    if inner == "view" and whole:
                        continue
                    definition = wrapper.format(inner=inner, use=use)
                    callee = "wrapper.w" if wrapper_name == "member" else "w"
                    for argument, temporary in (('RepoPath{"x"}', True), ("held", False)):
                        for keeping, statements, outlives in keepings:
                            call = f"{callee}({argument})"
                            source = ("struct RepoPath {\n  std::string text;\n};\n"
                                      "asio::awaitable<int> look(const RepoPath& path);\n"
                                      "asio::awaitable<int> copy(RepoPath path);\n"
                                      "asio::awaitable<int> view(std::string_view text);\n" + definition +
                                      "asio::awaitable<void> caller(const RepoPath& held, Wrapper& wrapper) {\n  "
                                      + statements.format(call=call) + "\n}\n")
                            line = source[:source.index(call)].count("\n") + 1
                            keeps = coroutine or inner_keeps or not whole
                            refused = keeps and temporary and outlives
                            found = [(line_, message) for line_, message in check.check_source(source)
                                     if "`w(...)`" in message or "`wrapper.w(...)`" in message]
                            rows.append(f"{wrapper_name:22} {inner:6} {use:14} {argument:14} {keeping:24} "
                                        f"{'refused' if found else 'sound'}")
                            with self.subTest(wrapper=wrapper_name, inner=inner, use=use, argument=argument,
                                              keeping=keeping):
                                self.assertEqual([line_ for line_, _ in found], [line] if refused else [],
                                                 f"{source}\nfound {found}")
        print(f"\n{len(rows)} cases\n" + "\n".join(rows), file=sys.stderr)

    def test_a_parameter_used_beside_the_copy_is_kept(self):
        # Captured by a lambda the wrapper hands on, or passed whole twice (once by reference):
        # the wrapper's awaitable may still refer to it.
        support = ("struct RepoPath {\n  std::string text;\n};\nasio::awaitable<int> look(const RepoPath& path);\n"
                   "asio::awaitable<int> copy(RepoPath path);\n"
                   "asio::awaitable<int> both(RepoPath path, const RepoPath& again);\n"
                   "template <class F>\nasio::awaitable<int> later(F f);\n")
        wrappers = [
            "auto w(const RepoPath& p) {\n  return later([&p] { return copy(p); });\n}\n",
            "auto w(const RepoPath& p) {\n  return both(p, p);\n}\n",
        ]
        for wrapper in wrappers:
            source = (support + wrapper + "asio::awaitable<void> caller() {\n  auto f = w(RepoPath{\"x\"});\n"
                      "  co_await std::move(f);\n}\n")
            with self.subTest(wrapper):
                found = [line for line, message in check.check_source(source) if "`w(...)`" in message]
                self.assertEqual(found, [source[:source.index("w(RepoPath")].count("\n") + 1], source)


# A lambda called where it is built: (name, the lambda, its argument list, whether it captures,
# whether it is a coroutine, what its parameter is: None, "reference" or "owning value", whether
# the argument is a temporary).
INVOKED_LAMBDAS = [
    ("capturing by reference", "[&]() -> asio::awaitable<int> { co_return n; }", "()", True, True, None, False),
    ("capturing by value", "[n]() -> asio::awaitable<int> { co_return n; }", "()", True, True, None, False),
    ("an init-capture of a temporary", '[x = std::string("a")]() -> asio::awaitable<int> { co_return x.size(); }',
     "()", True, True, None, False),
    ("capturing, without a parameter list", "[&] -> asio::awaitable<int> { co_return n; }", "()", True, True, None,
     False),
    ("a reference to a temporary", "[](const std::string& s) -> asio::awaitable<int> { co_return s.size(); }",
     '(std::string("a"))', False, True, "reference", True),
    ("a reference to a named object", "[](const std::string& s) -> asio::awaitable<int> { co_return s.size(); }",
     "(name)", False, True, "reference", False),
    ("a view of a temporary", "[](std::string_view s) -> asio::awaitable<int> { co_return s.size(); }",
     '(std::string("a"))', False, True, "view", True),
    ("a copy of a temporary", "[](std::string s) -> asio::awaitable<int> { co_return s.size(); }",
     '(std::string("a"))', False, True, "owning value", True),
    ("a copy of a named object", "[](std::string s) -> asio::awaitable<int> { co_return s.size(); }",
     "(name)", False, True, "owning value", False),
    ("capturing, no coroutine", "[&]() { return look(n); }", "()", True, False, None, False),
]
# Where the call stands: (name, the statements with {call}, {lambda} and {arguments}, how its
# awaitable lives: "awaited" in the call's statement, "kept" past it, "named first" (the lambda
# and its argument named in locals before the call)).
INVOKED_PLACES = [
    ("awaited in its statement", "auto v = co_await {call};", "awaited"),
    ("named, awaited later", "auto t = {call};\n  auto v = co_await std::move(t);", "kept"),
    ("spawned detached", "asio::co_spawn(ex, {call}, asio::detached);", "kept"),
    ("named first", "auto body = {lambda};\n  auto t = body{arguments};\n  auto v = co_await std::move(t);",
     "named first"),
]


class InvokedLambdaMatrix(unittest.TestCase):
    """Every lambda called where it is built × where the call stands; the oracle: in a co_await
    operand, a capturing lambda, a temporary argument and an owning by-value parameter are class
    temporaries of the operand (refused); kept past its statement, a coroutine lambda's
    captures live in the closure (a temporary of that statement) and a temporary bound to its
    reference parameter or viewed dies with the statement (refused); the lambda named first,
    with its argument, is sound. A lambda that is no coroutine is called and done."""

    def test_every_lambda_and_place(self):
        rows = []
        for (lambda_name, lam, arguments, captures, coroutine, parameter, temporary), (place, statements, lives) \
                in itertools.product(INVOKED_LAMBDAS, INVOKED_PLACES):
            if not coroutine and lives != "kept":
                continue  # `co_await` of a plain value is no program
            named_arguments = "(name)" if arguments != "()" else "()"
            body = statements.format(call=lam + arguments, lambda_=lam, **{"lambda": lam},
                                     arguments=named_arguments)
            source = ("asio::awaitable<int> look(int n);\n"
                      "asio::awaitable<void> caller(asio::any_io_executor ex, int n, std::string name) {\n  "
                      + body + "\n  co_return;\n}\n")
            line = 3
            if lives == "awaited":
                refused = captures or temporary or parameter == "owning value"
            elif lives == "kept":
                # Spawned detached, the caller's own by-value `name` is freed when the caller finishes.
                freed = temporary or place == "spawned detached"
                refused = (captures and coroutine) or (freed and parameter in ("reference", "view"))
            else:
                refused = False
            found = check.check_source(source)
            rows.append(f"{lambda_name:36} {place:26} {'refused' if found else 'sound'}")
            with self.subTest(lambda_=lambda_name, place=place):
                self.assertEqual(sorted({line_ for line_, _ in found}), [line] if refused else [],
                                 f"{source}\nfound {found}")
                if refused and lives == "kept":
                    finding = check.INVOKED_LAMBDA_FINDING if captures else check.DETACHED_LOCAL_FINDING \
                        if not temporary else check.VIEW_FINDING if parameter == "view" else check.REFERENCE_FINDING
                    self.assertTrue(any(finding in message for _, message in found), found)
                if refused and captures and lives == "awaited":
                    self.assertTrue(any("capturing lambda" in message for _, message in found), found)
                    self.assertFalse(any("braced" in message for _, message in found), found)
        print(f"\n{len(rows)} cases\n" + "\n".join(rows), file=sys.stderr)


# A lambda that is no coroutine, called where it is built, returning `look`'s awaitable: (its
# captures, the name its body hands `look`, whether the closure holds its own copy).
INVOKED_PLAIN_CAPTURES = [
    ("[p]", "p", True),
    ("[p = std::move(p)]", "p", True),
    ("[q = p]", "q", True),
    ("[=]", "p", True),
    ("[&, p]", "p", True),
    ("[&]", "p", False),
    ("[&p]", "p", False),
    ("[=, &p]", "p", False),
]
# `look`'s parameter: (its declaration, whether it refers to what it is given).
INVOKED_PLAIN_CALLEES = [
    ("asio::awaitable<int> look(const std::string& s);", True),
    ("asio::awaitable<int> look(std::string_view s);", True),
    ("asio::awaitable<int> look(std::string s);", False),
]
# Where the call stands: (name, the statements with {call} and {lambda}, how the awaitable
# lives: "awaited" in its statement, "named" and awaited later by the coroutine, "spawned" to
# run on its own past the coroutine's end, "named first" (the lambda named before the call)).
INVOKED_PLAIN_PLACES = [
    ("awaited in its statement", "auto v = co_await {call};", "awaited"),
    ("named, awaited later", "auto t = {call};\n  auto v = co_await std::move(t);", "named"),
    ("named, awaited later in the same line", "auto t = {call}; auto v = co_await std::move(t);", "named"),
    ("spawned detached", "asio::co_spawn(ex, {call}, asio::detached);", "spawned"),
    ("spawned with a handler", "asio::co_spawn(ex, {call}, [](std::exception_ptr, int) {{}});", "spawned"),
    ("named, then spawned detached", "auto t = {call};\n  asio::co_spawn(ex, std::move(t), asio::detached);",
     "spawned"),
    ("the lambda named first", "auto make_op = {lambda};\n  auto t = make_op();\n  auto v = co_await std::move(t);",
     "named first"),
]


class InvokedPlainLambdaMatrix(unittest.TestCase):
    """Every capture × callee × place of a lambda that is no coroutine, called where it is built
    and returning an awaitable; the oracle: in a co_await operand the capturing closure is a class
    temporary (refused); past its statement, a copy the closure holds is freed with the closure,
    so `look` referring to it (a reference, or a view of the string) is refused at the name's use,
    and `look` referring to the coroutine's own `p` is refused only when spawned past the
    coroutine's end; the lambda named first keeps its copies."""

    def test_every_capture_callee_and_place(self):
        rows = []
        for (captures, used, copy), (callee, refers), (place, statements, lives) in itertools.product(
                INVOKED_PLAIN_CAPTURES, INVOKED_PLAIN_CALLEES, INVOKED_PLAIN_PLACES):
            lam = captures + " { return look(" + used + "); }"
            source = (callee + "\nstd::string make();\n"
                      "asio::awaitable<void> caller(asio::any_io_executor ex) {\n  std::string p = make();\n  "
                      + statements.format(call=lam + "()", **{"lambda": lam}) + "\n  co_return;\n}\n")
            line = 5
            if lives == "awaited":
                refused = True
            elif lives == "named":
                refused = copy and refers
            elif lives == "spawned":
                refused = refers
            else:
                refused = False
            found = check.check_source(source)
            rows.append(f"{captures:20} {callee:52} {place:38} {'refused' if found else 'sound'}")
            with self.subTest(captures=captures, callee=callee, place=place):
                self.assertEqual(sorted({line_ for line_, _ in found}), [line] if refused else [],
                                 f"{source}\nfound {found}")
                if refused and lives == "awaited":
                    self.assertTrue(all("capturing lambda" in message for _, message in found), found)
                elif refused:
                    finding = check.INVOKED_CAPTURE_FINDING if copy else check.DETACHED_LOCAL_FINDING \
                        if "detached" in place else check.STORED_LOCAL_FINDING
                    self.assertTrue(all(finding in message for _, message in found), found)
                    advice = check.INVOKED_LAMBDA_ADVICE if copy else check.KEPT_LOCAL_ADVICE
                    self.assertEqual({check.advice_for(message) for _, message in found}, {advice})
        print(f"\n{len(rows)} cases\n" + "\n".join(rows), file=sys.stderr)

    def test_every_reference_capture_handed_past_the_coroutine(self):
        # A capture by reference is the coroutine's own object: the lambda's awaitable handed on
        # as any call's would be (PAST_RETURN_HANDINGS), refused when it outlives the coroutine.
        rows = []
        for captures in ("[&]", "[&p]"):
            for handing, statements, outlives, past_end, _ in PAST_RETURN_HANDINGS:
                if "co_await" in statements.split("{call}")[0].rsplit("\n", 1)[-1]:
                    continue  # a capturing lambda inside a co_await operand: refused as such
                call = captures + " { return look(p); }()"
                source = ("struct RepoPath {\n  std::string text;\n};\n"
                          "asio::awaitable<int> look(const RepoPath& path);\n"
                          "int run(asio::awaitable<int> op);\nint run_all(std::vector<asio::awaitable<int>> ops);\n"
                          "struct TaskSet {\n  void spawn(asio::awaitable<int> op);\n  asio::awaitable<void> join();\n};\n"
                          "TaskSet& runtime();\nvoid on_done(std::exception_ptr error, int n);\n"
                          "asio::awaitable<void> run_each(std::vector<asio::awaitable<int>>& ops);\n"
                          "struct Starter {\n  asio::any_io_executor strand_;\n  asio::awaitable<int> op_;\n"
                          "  DeferredOp deferred_;\n  std::vector<asio::awaitable<int>> ops_;\n  TaskSet tasks_;\n"
                          "  asio::awaitable<void> start(asio::any_io_executor ex, RepoPath p) {\n"
                          + statements.format(call=call) + "co_return;\n  }\n};\n")
                call_line = source[:source.index(call)].count("\n") + 1
                found = check.check_source(source)
                rows.append(f"{captures:5} {handing:52} {'outlives' if outlives else 'runs out':8} "
                            f"{'refused' if found else 'sound'}")
                with self.subTest(captures=captures, handing=handing):
                    self.assertEqual([line for line, _ in found], [call_line] if outlives else [],
                                     f"{source}\nfound {found}")
                    for _, message in found:
                        self.assertIn(check.DETACHED_LOCAL_FINDING if past_end == "detached"
                                      else check.STORED_LOCAL_FINDING, message)
        print(f"\n{len(rows)} cases\n" + "\n".join(rows), file=sys.stderr)


# How the wrapper's alias is reached: (name, the declarations with {wrapper}, the type as the
# object names it, whether the check can tell its signature).
ALIAS_CHAINS = [
    ("alias", "using Hook = {wrapper};\n", "Hook", True),
    ("alias of an alias", "using Base = {wrapper};\nusing Hook = Base;\n", "Hook", True),
    ("alias of an alias in a namespace", "namespace hooks {{\nusing Base = {wrapper};\n}}\nusing Hook = hooks::Base;\n",
     "Hook", True),
    ("three aliases deep", "using Base = {wrapper};\nusing Middle = Base;\nusing Hook = Middle;\n", "Hook", True),
    ("alias of an alias given two targets",
     "using Base = {wrapper};\nusing Hook = Base;\nnamespace other {{\nusing Hook = int;\n}}\n", "Hook", False),
]
# The object of that type: (name, its declaration with {type}, the caller's parameters, the callee).
ALIAS_OBJECTS = [
    ("member", "struct Hooks {{\n  {type} look;\n}};\n", "Hooks& hooks", "hooks.look"),
    ("parameter", "", "{type} look", "look"),
    ("parameter held by reference", "", "const {type}& look", "look"),
]


class WrapperAliasChainMatrix(unittest.TestCase):
    """Every chain of aliases × object × argument × keeping; the oracle: an alias of an alias of
    a function wrapper has that wrapper's signature (a reference parameter): a temporary bound
    to it, the awaitable named and awaited later, is refused at the argument; a named argument
    or an await in the statement is sound; an alias name with another target elsewhere is not
    judged."""

    def test_every_chain_object_argument_and_keeping(self):
        rows = []
        wrapper = "std::function<asio::awaitable<int>(const std::string&)>"
        keepings = [("named, awaited later", "auto f = {call};\n  co_await std::move(f);", True),
                    ("awaited in its statement", "co_await {call};", False)]
        for (chain, declarations, spelled, judged), (object_name, declaration, parameters, callee) in \
                itertools.product(ALIAS_CHAINS, ALIAS_OBJECTS):
            for argument, temporary in (('std::string("x")', True), ("text", False)):
                for keeping, statements, outlives in keepings:
                    call = f"{callee}({argument})"
                    source = (declarations.format(wrapper=wrapper) + declaration.format(type=spelled)
                              + "asio::awaitable<void> caller(std::string text, "
                              + parameters.format(type=spelled) + ") {\n  " + statements.format(call=call)
                              + "\n}\n")
                    line = source[:source.index(call)].count("\n") + 1
                    # An operand's `std::string(...)` is refused whatever the wrapper is.
                    refused = temporary and (not outlives or judged)
                    found = check.check_source(source)
                    rows.append(f"{chain:40} {object_name:28} {argument:18} {keeping:24} "
                                f"{'refused' if found else 'sound'}")
                    with self.subTest(chain=chain, object=object_name, argument=argument, keeping=keeping):
                        self.assertEqual(sorted({line_ for line_, _ in found}), [line] if refused else [],
                                         f"{source}\nfound {found}")
                        if refused and outlives:
                            self.assertTrue(all(check.REFERENCE_FINDING in message for _, message in found), found)
        print(f"\n{len(rows)} cases\n" + "\n".join(rows), file=sys.stderr)


# The wrapper's parameter and the held lambda's: (the wrapper's parameter type, whether it is
# taken by value, whether it owns what it holds).
WRAPPED_SIGNATURES = [
    ("std::string", True, True),
    ("const std::string&", False, True),
    ("std::string&&", False, True),
    ("std::string_view", True, False),
    ("int", True, False),
]
# The lambda's parameter: (type with {base} for the wrapper's base type, "reference", "view" or
# "value").
WRAPPED_LAMBDA_PARAMETERS = [
    ("const {base}&", "reference"),
    ("{base}", "value"),
    ("std::string_view", "view"),
    ("const auto&", "reference"),
]
# Where the lambda meets the wrapper: (name, the code with {wrapper} and {lambda}).
WRAPPED_PLACES = [
    ("declared with the wrapper's type", "void f() {{\n  {wrapper} h = {lambda};\n}}\n"),
    ("declared through an alias", "using Hook = {wrapper};\nvoid f() {{\n  Hook h = {lambda};\n}}\n"),
    ("declared through an alias of an alias",
     "using Base = {wrapper};\nusing Hook = Base;\nvoid f() {{\n  Hook h{{{lambda}}};\n}}\n"),
    ("assigned to a member", "struct Hooks {{\n  {wrapper} look;\n}};\nvoid f(Hooks& hooks) {{\n"
     "  hooks.look = {lambda};\n}}\n"),
    ("a member initialiser", "class C {{\n  {wrapper} look_;\n  C() : look_({lambda}) {{}}\n}};\n"),
    ("given to a parameter of an alias's type",
     "using Hook = {wrapper};\nvoid set(int n, Hook h);\nvoid f() {{\n  set(1, {lambda});\n}}\n"),
    ("given to a parameter held by reference", "void set(const {wrapper}& h);\nvoid f() {{\n  set({lambda});\n}}\n"),
    # Judged where the named lambda is put in.
    ("named first, then put in", "using Hook = {wrapper};\nvoid f() {{\n  auto l = {lambda};\n"
     "  Hook h = std::move(l);\n}}\n"),
    # An aggregate's member set by its initialiser, with designators or by position.
    ("an aggregate's only element", "struct Hooks {{\n  {wrapper} look;\n}};\nvoid f() {{\n  Hooks h{{{lambda}}};\n}}\n"),
    ("an aggregate's second element", "struct Hooks {{\n  int n = 0;\n  {wrapper} look;\n}};\nvoid f() {{\n"
     "  Hooks h{{1, {lambda}}};\n}}\n"),
    ("an aggregate's element past other kinds of members",
     "struct Hooks {{\n  static int count;\n  std::string names[2];\n  int f() const;\n  struct Inner {{\n"
     "    int x;\n  }};\n  Inner inner{{}};\n  {wrapper} look;\n}};\nvoid f() {{\n  Hooks h{{{{}}, {{}}, {lambda}}};\n}}\n"),
    ("an aggregate copy-list-initialised", "struct Hooks {{\n  int n = 0;\n  {wrapper} look;\n}};\nvoid f() {{\n"
     "  Hooks h = {{1, {lambda}}};\n}}\n"),
    ("an aggregate temporary", "struct Hooks {{\n  int n = 0;\n  {wrapper} look;\n}};\nvoid use(Hooks h);\n"
     "void f() {{\n  use(Hooks{{1, {lambda}}});\n}}\n"),
    ("an aggregate returned", "struct Hooks {{\n  int n = 0;\n  {wrapper} look;\n}};\nHooks f() {{\n"
     "  return {{1, {lambda}}};\n}}\n"),
    ("an aggregate's member of an alias's type", "using Hook = {wrapper};\nstruct Hooks {{\n  int n = 0;\n"
     "  Hook look;\n}};\nvoid f() {{\n  Hooks h{{1, {lambda}}};\n}}\n"),
    ("an aggregate's designated element", "struct Hooks {{\n  int n = 0;\n  {wrapper} look;\n}};\nvoid f() {{\n"
     "  Hooks h{{.n = 1, .look = {lambda}}};\n}}\n"),
    # Not judged: a template's parameter holds the lambda as it is.
    ("given to a template's parameter", "template <class F>\nvoid set(F h);\nvoid f() {{\n  set({lambda});\n}}\n"),
]


class WrappedLambdaMatrix(unittest.TestCase):
    """Every wrapper parameter × lambda parameter × place × lambda kind; the oracle: the
    wrapper's call forwards its own parameter object to the lambda, freed as the call returns:
    a coroutine lambda that takes by reference what the wrapper takes by value, or views what
    the wrapper's by-value parameter owns, keeps a freed object (refused at the lambda's
    parameter); a lambda that is no coroutine is done before the call returns."""

    def test_every_signature_parameter_place_and_kind(self):
        rows = []
        for (wrapped, by_value, owns), (spelling, kind), (place, code), coroutine in itertools.product(
                WRAPPED_SIGNATURES, WRAPPED_LAMBDA_PARAMETERS, WRAPPED_PLACES, (True, False)):
            base = "int" if wrapped == "int" else "std::string_view" if "view" in wrapped else "std::string"
            if kind == "view" and base == "int":
                continue  # no view of a number
            parameter = spelling.format(base=base)
            result = "asio::awaitable<int>" if coroutine else "int"
            body = "co_return 1;" if coroutine else "return 1;"
            wrapper = f"std::function<{result}({wrapped})>"
            lam = f"[]({parameter} v) -> {result} {{ {body} }}"
            source = code.format(wrapper=wrapper, **{"lambda": lam})
            line = source[:source.index(lam)].count("\n") + 1 + ("named first" in place)
            dangles = coroutine and by_value and (kind == "reference" or (kind == "view" and owns)) \
                and "template" not in place
            found = check.check_source(source)
            rows.append(f"{wrapped:20} {parameter:22} {place:52} {'coroutine' if coroutine else 'plain':9} "
                        f"{'refused' if found else 'sound'}")
            with self.subTest(wrapper=wrapped, parameter=parameter, place=place, coroutine=coroutine):
                self.assertEqual([line_ for line_, _ in found], [line] if dangles else [], f"{source}\nfound {found}")
                for _, message in found:
                    self.assertIn(check.WRAPPED_VIEW_FINDING if kind == "view" else check.WRAPPED_REFERENCE_FINDING,
                                  message)
                    self.assertEqual(check.advice_for(message), check.WRAPPED_ADVICE)
        print(f"\n{len(rows)} cases\n" + "\n".join(rows), file=sys.stderr)


    def test_the_member_an_aggregate_s_element_sets(self):
        # Every order of members × the lambda's position × the spelling of the initialiser: the
        # element sets the member at its position, and only a wrapper taking its parameter by
        # value frees what the lambda refers to; a class with a constructor or a base is not told.
        members = {"value": "std::function<asio::awaitable<int>(std::string)>",
                   "reference": "std::function<asio::awaitable<int>(const std::string&)>", "number": "int"}
        lam = "[](const std::string& s) -> asio::awaitable<int> { co_return 1; }"
        rows = []
        for order in itertools.permutations(members):
            for position in range(len(order)):
                elements = ", ".join(lam if k == position else "{}" for k in range(len(order)))
                for spelling, code in [("named", "void f() {{\n  Hooks h{{{e}}};\n}}\n"),
                                       ("copy-list", "void f() {{\n  Hooks h = {{{e}}};\n}}\n"),
                                       ("returned", "Hooks f() {{\n  return {{{e}}};\n}}\n"),
                                       ("with a constructor", "Hooks::Hooks(int n) {{}}\nvoid f() {{\n  Hooks h{{{e}}};\n}}\n"),
                                       ("with a base", "void f() {{\n  Derived h{{{{}}, {e}}};\n}}\n")]:
                    head = "struct Hooks {\n" + "".join(f"  {members[kind]} m{k};\n" for k, kind in enumerate(order)) \
                        + ("  Hooks(int n);\n" if spelling == "with a constructor" else "") + "};\n" \
                        + "struct Derived : Hooks {\n  int extra;\n};\n"
                    source = head + code.format(e=elements)
                    dangles = order[position] == "value" and not spelling.startswith("with")
                    found = check.check_source(source)
                    rows.append(f"{'/'.join(order):24} {position} {spelling:20} {'refused' if found else 'sound'}")
                    with self.subTest(order=order, position=position, spelling=spelling):
                        self.assertEqual(bool(found), dangles, f"{source}\nfound {found}")
        print(f"\n{len(rows)} cases\n" + "\n".join(rows), file=sys.stderr)

    def test_every_spelling_of_the_members_before_the_wrapper(self):
        # A declaration before the wrapper member declares one member per declarator, a
        # bit-field's and an array's too: the element at each position sets the member the
        # model counts there, and only the wrapper taking its parameter by value frees.
        value = "std::function<asio::awaitable<int>(std::string)>"
        spellings = [  # (name, the declaration, the kind of each member it declares)
            ("a number", "int a;", ["number"]),
            ("two numbers in one declaration", "int a, b;", ["number", "number"]),
            ("a number set and another", "int a = 1, b;", ["number", "number"]),
            ("a bit-field", "unsigned n : 3;", ["number"]),
            ("two bit-fields", "unsigned n : 3, k : 2;", ["number", "number"]),
            ("an array", "int ns[2];", ["number"]),
            ("an array and a number", "int ns[2], k;", ["number", "number"]),
            ("a map of two arguments", "std::map<int, int> m;", ["number"]),
            ("a number and a pointer", "int a, *b;", ["number", "number"]),
        ]
        lam = "[](const std::string& s) -> asio::awaitable<int> { co_return 1; }"
        rows = []
        for name, declaration, kinds in spellings:
            model = kinds + ["value"]
            for position in range(len(model)):
                elements = ", ".join(lam if k == position else "{}" for k in range(len(model)))
                source = (f"struct Hooks {{\n  {declaration}\n  {value} look;\n}};\n"
                          f"void f() {{\n  Hooks h{{{elements}}};\n}}\n")
                dangles = model[position] == "value"
                found = check.check_source(source)
                rows.append(f"{name:32} {position} {'refused' if found else 'sound'}")
                with self.subTest(spelling=name, position=position):
                    line = source[:source.index(lam)].count("\n") + 1
                    self.assertEqual([line_ for line_, _ in found], [line] if dangles else [],
                                     f"{source}\nfound {found}")
        print(f"\n{len(rows)} cases\n" + "\n".join(rows), file=sys.stderr)


# A lambda spawned detached: its captures (with {name}), whether they refer to the object.
DETACHED_CAPTURES = [
    ("[&]", True),
    ("[&{name}]", True),
    ("[&r = {name}]", True),
    ("[{name}]", False),
    ("[{name} = std::move({name})]", False),
    ("[&, {name}]", False),
]
# The object the lambda names: (name, the function's parameters, what comes first in its body,
# whether the function's end frees it).
DETACHED_OBJECTS = [
    ("local", "", "std::string p = make();\n", True),
    ("by-value parameter", "std::string p", "", True),
    ("reference parameter", "const std::string& p", "", False),
    ("static local", "", "static std::string p = make();\n", False),
    ("global", "", "", False),
]
# Where it is spawned: (name, the statements with {lambda}, whether it runs past the function).
DETACHED_SPAWNS = [
    ("onto the caller's executor", "asio::co_spawn(ex, {lambda}, asio::detached);\n", True),
    ("onto its own io_context, run there",
     "asio::io_context io;\nasio::co_spawn(io, {lambda}, asio::detached);\nio.run();\n", False),
    ("onto an owned io_context, polled there",
     "auto io = std::make_unique<asio::io_context>();\nasio::co_spawn(*io, {lambda}, asio::detached);\n"
     "io->poll();\n", False),
]


class DetachedCaptureMatrix(unittest.TestCase):
    """Every capture × object × spawn × function; the oracle: a lambda spawned detached runs on
    past the end of the function that spawns it (a coroutine's end too): one that captures by
    reference an object that end frees is refused at the capture's use; spawned onto the
    function's own io_context, it is run (or dropped) before the function returns."""

    def test_every_capture_object_spawn_and_function(self):
        rows = []
        for (captures, refers), (object_name, parameters, before, freed), (spawn, statements, outlives), coroutine \
                in itertools.product(DETACHED_CAPTURES, DETACHED_OBJECTS, DETACHED_SPAWNS, (True, False)):
            name = "global" if object_name == "global" else "p"
            used = "r" if "&r" in captures else name
            lam = (captures.format(name=name) + "() -> asio::awaitable<void> {\n    co_await use(" + used + ");\n  }")
            params = ", ".join(filter(None, ["asio::any_io_executor ex", parameters]))
            result = "asio::awaitable<void>" if coroutine else "void"
            source = ("std::string make();\nextern std::string global;\nasio::awaitable<void> use(const std::string& s);\n"
                      f"{result} spawner({params}) {{\n" + before + statements.format(**{"lambda": lam})
                      + ("co_return;\n" if coroutine else "") + "}\n")
            use_line = source[:source.index("co_await use(")].count("\n") + 1
            capture_line = source[:source.index(captures.format(name=name) + "()")].count("\n") + 1
            refused = refers and freed and outlives
            found = check.check_source(source)
            rows.append(f"{captures.format(name=name):28} {object_name:20} {spawn:40} "
                        f"{'coroutine' if coroutine else 'function':9} {'refused' if found else 'sound'}")
            with self.subTest(captures=captures, object=object_name, spawn=spawn, coroutine=coroutine):
                expected = [use_line if captures == "[&]" else capture_line] if refused else []
                self.assertEqual([line for line, _ in found], expected, f"{source}\nfound {found}")
                for _, message in found:
                    self.assertIn(check.DETACHED_CAPTURE_FINDING, message)
                    self.assertEqual(check.advice_for(message), check.DETACHED_CAPTURE_ADVICE)
        print(f"\n{len(rows)} cases\n" + "\n".join(rows), file=sys.stderr)


# A lambda's own declaration of the name `p` that the function around it declares too: (name,
# the lambda's parameter list, the code opening the declaration's scope, the code closing it
# ("" when the scope runs to the lambda's end)).
SHADOWING_DECLARATIONS = [
    ("a local of a written type", "()", "std::string p = make();\n", ""),
    ("a braced local", "()", 'std::string p{"y"};\n', ""),
    ("a deduced local", "()", "auto p = make();\n", ""),
    ("a deduced reference", "()", "const auto& p = global;\n", ""),
    ("a pointer", "()", "const std::string* p = &global;\n", ""),
    ("a structured binding", "()", "auto [q, p] = pair();\n", ""),
    ("a local of an inner block", "()", "{\nstd::string p = make();\n", "}\n"),
    ("a range-for's variable", "()", "for (const auto& p : list()) {\n", "}\n"),
    ("an if's declaration", "()", "if (auto p = make(); !p.empty()) {\n", "}\n"),
    ("a parameter of a written type", "(const std::string& p)", "", ""),
    ("a deduced parameter", "(auto p)", "", ""),
]
# Where the lambda's use of `p` stands: before the declaration, in its scope, past its scope.
SHADOWING_USES = ("before the declaration", "in its scope", "past its scope")


class ShadowedCaptureMatrix(unittest.TestCase):
    """Every declaration of the lambda's own × where the lambda uses the name; the oracle: a
    lambda spawned detached that captures by reference by default refers to the spawning
    function's `p` (a local that function frees) only where no declaration of the lambda's own
    is in scope: refused at that use, sound where the lambda's own object is meant."""

    def test_every_shadowing_declaration_and_use(self):
        rows = []
        for (name, parameters, opening, closing), use in itertools.product(SHADOWING_DECLARATIONS, SHADOWING_USES):
            if use == "before the declaration" and not opening:
                continue  # a parameter is declared before the body
            if use == "past its scope" and not closing:
                continue  # the scope runs to the lambda's end
            statement = "co_await use(p);\n"
            inner = opening + (statement if use == "in its scope" else "") + closing
            body = (statement + inner) if use == "before the declaration" else \
                (inner + statement) if use == "past its scope" else inner
            lam = f"[&]{parameters} -> asio::awaitable<void> {{\n{body}co_return;\n}}"
            source = ("std::string make();\nextern std::string global;\nstd::pair<int, std::string> pair();\n"
                      "std::vector<std::string> list();\nasio::awaitable<void> use(const std::string& s);\n"
                      "void spawner(asio::any_io_executor ex) {\nstd::string p = make();\n"
                      f"asio::co_spawn(ex, {lam}, asio::detached);\n}}\n")
            use_line = source[:source.index(statement)].count("\n") + 1
            outer = use != "in its scope"
            found = check.check_source(source)
            rows.append(f"{name:32} {use:24} {'refused' if found else 'sound'}")
            with self.subTest(declaration=name, use=use):
                self.assertEqual([line for line, _ in found], [use_line] if outer else [], f"{source}\nfound {found}")
                for _, message in found:
                    self.assertIn("captures `p` by reference", message)
        print(f"\n{len(rows)} cases\n" + "\n".join(rows), file=sys.stderr)


class CommandLine(unittest.TestCase):
    def run_check(self, files):
        with tempfile.TemporaryDirectory() as root:
            for relative, text in files.items():
                path = os.path.join(root, relative)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w", encoding="utf-8") as out:
                    out.write(text)
            stdout, stderr = io.StringIO(), io.StringIO()
            with redirect_stdout(stdout), redirect_stderr(stderr):
                status = check.main(["--root", root])
            return status, stdout.getvalue(), stderr.getvalue()

    def test_a_bad_form_names_its_file_and_line(self):
        status, out, err = self.run_check({
            "src/app/states.cpp": "asio::awaitable<int> f() {\n  int a = 0;\n  co_await g({a});\n}\n",
            "kestrine/storage/clean.cpp": "asio::awaitable<int> f() { co_await g(a); }\n",
        })
        self.assertEqual(status, 1)
        self.assertEqual(out.splitlines(), [
            "src/app/states.cpp:3: braced temporary built inside a co_await operand; "
            "name a local first, then co_await f(std::move(local))"])
        self.assertIn("1 coroutine form(s)", err)

    def test_declarations_of_other_files_judge_a_call(self):
        # The handle's type and the function returning it live in headers; the call in a source.
        status, out, _ = self.run_check({
            "kestrine/immutable/handle.h": "struct StoreHandle {\n  std::shared_ptr<Store> store;\n};\n",
            "kestrine/repository/context.h": "struct Context {\n  StoreHandle revision_store() const;\n"
                                             "  ReadOptions make_read_options() const;\n};\n",
            "kestrine/storage/read.h": "struct ReadOptions {\n  bool verify = true;\n};\n",
            "kestrine/branch/branch.cpp": "asio::awaitable<void> f(const Context& context) {\n"
                                          "  co_await read(context.revision_store(), context.make_read_options());\n}\n",
        })
        self.assertEqual(status, 1)
        self.assertEqual(out.splitlines(), [
            "kestrine/branch/branch.cpp:2: class temporary returned by `revision_store(...)` inside a co_await "
            "operand; name a local first, then co_await f(std::move(local))"])

    def test_a_helper_declared_elsewhere_and_its_advice(self):
        # The helper lives in a header of its own; the awaits in a source. The named form passes.
        status, out, _ = self.run_check({
            "common/async/runtime.h": "template <typename F>\n"
                                      "auto run_blocking(F function) -> asio::awaitable<std::invoke_result_t<F>>;\n",
            "src/core/x/x.cpp": "asio::awaitable<int> f() {\n  auto job = [] { return 1; };\n"
                                "  auto a = co_await common::async::run_blocking(\n      std::move(job));\n"
                                "  auto blocking = common::async::run_blocking(std::move(job));\n"
                                "  co_return co_await std::move(blocking);\n}\n",
        })
        self.assertEqual(status, 1)
        self.assertEqual(out.splitlines(), [
            "src/core/x/x.cpp:3: `common::async::run_blocking(...)` takes a callable (or another object of a "
            "template type) by value, built as a temporary of the co_await operand; name the awaitable first, "
            "in its own statement, then co_await std::move(awaitable)"])

    def test_every_code_folder_is_read(self):
        folders = ("src", "common", "utils", "platform", "kestrine", "tests", "bench")
        files = {f"{folder}/x/bad.h": "void f() { while (co_await g()) {} }\n" for folder in folders}
        files["frontend/bad.cpp"] = "void f() { while (co_await g()) {} }\n"  # not our C++ code
        files["src/x/notes.txt"] = "while (co_await g()) {}\n"
        status, out, _ = self.run_check(files)
        self.assertEqual(status, 1)
        self.assertEqual(sorted(line.split(":")[0] for line in out.splitlines()),
                         sorted(f"{folder}/x/bad.h" for folder in folders))

    def test_what_a_kept_reference_is_bound_to_is_named(self):
        # A default argument left out, a string converted to a path, a function's own parameter
        # in the awaitable it returns: each named in its finding, with its advice.
        status, out, _ = self.run_check({
            "kestrine/x/marks.h": "struct Recording {\n  std::vector<int> ids;\n};\n"
                                  "boost::asio::awaitable<int> discard(int id, const Recording& recording = {});\n"
                                  "boost::asio::awaitable<int> open_at(const std::filesystem::path& where);\n",
            "kestrine/x/marks.cpp": "boost::asio::awaitable<int> later(int id) {\n  auto discarding = discard(id);\n"
                                    "  co_return co_await std::move(discarding);\n}\n"
                                    "boost::asio::awaitable<int> opened(std::string where) {\n"
                                    "  auto opening = open_at(where);\n  co_return co_await std::move(opening);\n}\n"
                                    "auto wrapped(std::filesystem::path where) {\n  return open_at(where);\n}\n",
        })
        self.assertEqual(status, 1)
        self.assertEqual(out.splitlines(), [
            "kestrine/x/marks.cpp:2: `discard(...)` takes `Recording` by reference, bound to a temporary that is freed "
            "at the end of its statement (the default argument of a parameter the call leaves out); hold the argument "
            "in a named local that outlives the await",
            "kestrine/x/marks.cpp:6: `open_at(...)` takes `std::filesystem::path` by reference, bound to a temporary "
            "that is freed at the end of its statement (converted from `where`, a `std::string`); hold the argument "
            "in a named local that outlives the await",
            "kestrine/x/marks.cpp:10: `open_at(...)` takes `std::filesystem::path` by reference, bound to an object "
            "of the function returning the awaitable, freed when that function returns (`where`, a by-value "
            "parameter of the function); make the function a coroutine that awaits the call (co_return co_await), "
            "or pass an object of the caller's"])

    def test_a_wrapper_member_and_a_spawned_parameter_across_files(self):
        # The wrapper member is declared in one header and called in another file's source; a
        # function there spawns an awaitable over its own by-value parameter.
        status, out, _ = self.run_check({
            "src/core/hooks/hooks.h": "struct RepoPath {\n  std::string text;\n};\nstruct Hooks {\n"
                                      "  std::function<asio::awaitable<int>(const std::string&)> named;\n};\n"
                                      "asio::awaitable<int> look(const RepoPath& path);\n",
            "src/core/use/use.cpp": "void start(asio::any_io_executor ex, Hooks& hooks, RepoPath path) {\n"
                                    "  auto f = hooks.named(std::string(\"x\"));\n"
                                    "  asio::co_spawn(ex, std::move(f), asio::detached);\n"
                                    "  asio::co_spawn(ex, look(path), asio::detached);\n}\n",
        })
        self.assertEqual(status, 1)
        self.assertEqual(out.splitlines(), [
            "src/core/use/use.cpp:2: `named(...)` takes `std::string` by reference, bound to a temporary that "
            "is freed at the end of its statement; hold the argument in a named local that outlives the await",
            "src/core/use/use.cpp:4: `look(...)` takes `RepoPath` by reference, bound to an object of the function "
            "that hands the awaitable on past its return, freed when it returns (`path`, a by-value parameter of "
            "the function); pass the callee an object that outlives the awaitable (one it takes by value, or one "
            "the caller keeps)"])

    def test_a_wrapper_alias_read_after_the_member_it_types(self):
        # The member is declared before the file naming the alias is read; an alias of the same
        # name given another signature elsewhere is not judged.
        status, out, _ = self.run_check({
            "src/a/use.h": "struct Hooks {\n  hooks::Poster post;\n  hooks::Twice twice;\n};\n",
            "src/a/use.cpp": "asio::awaitable<void> caller(Hooks& hooks, std::string url, std::string name) {\n"
                             "  auto reply = co_await hooks.post(std::move(url));\n"
                             "  auto other = co_await hooks.twice(std::move(name));\n}\n",
            "src/z/hooks.h": "namespace hooks {\nusing Poster = std::function<asio::awaitable<int>(std::string url)>;\n"
                             "using Twice = std::function<asio::awaitable<int>(std::string)>;\n}\n",
            "src/z/other.h": "namespace other {\nusing Twice = std::function<asio::awaitable<int>(int)>;\n}\n",
        })
        self.assertEqual(status, 1)
        self.assertEqual(out.splitlines(), [
            "src/a/use.cpp:2: `post(...)` takes by value an object that owns something, of type `std::string`, "
            "built as a temporary of the co_await operand; name the awaitable first, in its own statement, then "
            "co_await std::move(awaitable)"])

    def test_each_lambda_wrapper_and_spawn_shape_names_its_file_and_line(self):
        # The alias chain spans three headers; each bad shape is printed with its own advice.
        status, out, _ = self.run_check({
            "src/a/base.h": "using Base = std::function<asio::awaitable<int>(const std::string&)>;\n"
                            "using Probe = std::function<asio::awaitable<int>(std::string)>;\n",
            "src/b/hook.h": "using Hook = Base;\n",
            "src/c/hooks.h": "struct Hooks {\n  Hook look;\n  Probe probe;\n};\n",
            "src/c/hooks.cpp": "asio::awaitable<void> caller(asio::any_io_executor ex, Hooks& hooks, int n) {\n"
                               "  auto f = hooks.look(std::string(\"x\"));\n  co_await std::move(f);\n"
                               "  auto t = [&]() -> asio::awaitable<int> { co_return n; }();\n"
                               "  co_await std::move(t);\n"
                               "  std::string name = \"x\";\n"
                               "  asio::co_spawn(ex, [&name]() -> asio::awaitable<void> { co_await hooks.look(name); },\n"
                               "                 asio::detached);\n"
                               "  hooks.probe = [](const std::string& s) -> asio::awaitable<int> { co_return 1; };\n}\n",
        })
        self.assertEqual(status, 1)
        self.assertEqual(out.splitlines(), [
            "src/c/hooks.cpp:2: `look(...)` takes `std::string` " + check.REFERENCE_FINDING + "; "
            + check.REFERENCE_ADVICE,
            "src/c/hooks.cpp:4: " + check.INVOKED_LAMBDA_FINDING + "; " + check.INVOKED_LAMBDA_ADVICE,
            "src/c/hooks.cpp:7: lambda spawned detached captures `name` by reference, "
            + check.DETACHED_CAPTURE_FINDING + "; " + check.DETACHED_CAPTURE_ADVICE,
            "src/c/hooks.cpp:9: coroutine lambda takes `std::string` " + check.WRAPPED_REFERENCE_FINDING + "; "
            + check.WRAPPED_ADVICE])

    def test_a_clean_tree_passes_silently(self):
        status, out, err = self.run_check({"src/a.cpp": "asio::awaitable<void> f() { auto x = co_await g(); }\n"})
        self.assertEqual((status, out, err), (0, "", ""))


if __name__ == "__main__":
    unittest.main()
