#!/usr/bin/env python3
"""Generates the call interface's record declarations from the record table.

usage: gen_records.py <records.table> <output header>

The table declares, in order: enumerations (wire name and value in memory per
variant), records (wire name and kind per field, `default` for a field that takes
its empty value when absent), external records (declared elsewhere, described
here), then the command variants and the event tags in their wire order. The
header holds the C-layout records, their traits for the generic readers and
writers of record_io.h, the command and event unions and their name tables.
"""
import re
import sys

SCALARS = {
    "u8": "std::uint8_t", "u16": "std::uint16_t", "u32": "std::uint32_t", "u64": "std::uint64_t",
    "usize": "std::uint64_t", "i32": "std::int32_t", "i64": "std::int64_t", "bool": "bool",
    "string": "KestrineString", "hash": "Hash", "context": "AddressContext", "address": "Address",
    "hashpair": "HashPair", "bytes16": "ByteArray16", "bytes": "KestrineBytes",
    "bytebuf": "KestrineByteBuffer",
    "metadata": "KestrineMetadata",
}
CPP_KEYWORDS = {"delete", "new", "class", "default", "private", "public", "protected", "register",
                "union", "template", "this", "operator", "export", "and", "or", "not", "xor",
                "struct", "enum", "switch", "case", "return", "int", "char", "float", "double",
                "long", "short", "signed", "unsigned", "const", "static", "volatile", "auto",
                "bool", "true", "false", "void", "while", "for", "do", "if", "else", "goto",
                "break", "continue", "namespace", "using", "typename", "virtual", "friend",
                "inline", "explicit", "mutable", "typedef", "sizeof", "try", "catch", "throw",
                "concept", "requires", "module", "import"}


def ident(name):
    return name + "_" if name in CPP_KEYWORDS else name


def enumerator(wire):
    parts = re.split(r"[^A-Za-z0-9]+", wire)
    text = "".join(p[:1].upper() + p[1:] for p in parts if p)
    return text if text else "Unnamed"


class Table:
    def __init__(self):
        self.enums = []      # (name, underlying, [(wire, value)], fallback)
        self.records = []    # (name, cpp_type or None, [(wire, kind, defaulted)])
        self.commands = []
        self.events = []


def parse(path):
    table = Table()
    section = None
    current = None
    with open(path, encoding="utf-8") as handle:
        for number, raw in enumerate(handle, 1):
            line = raw.split("#", 1)[0].rstrip()
            if not line.strip():
                continue
            words = line.split()
            indented = line[0].isspace()
            if not indented:
                head = words[0]
                if head == "enum":
                    fallback = None
                    external = None
                    for w in words[3:]:
                        if w.startswith("fallback="):
                            fallback = w.split("=", 1)[1]
                        if w.startswith("external="):
                            external = w.split("=", 1)[1]
                    current = (words[1], words[2], [], fallback, external)
                    table.enums.append(current)
                    section = "enum"
                elif head == "record":
                    current = (words[1], None, [])
                    table.records.append(current)
                    section = "record"
                elif head == "external":
                    current = (words[1], words[2], [])
                    table.records.append(current)
                    section = "record"
                elif head in ("commands", "events"):
                    section = head
                else:
                    sys.exit(f"{path}:{number}: unknown declaration {head}")
                continue
            if section == "enum":
                current[2].append((words[0], int(words[1])))
            elif section == "record":
                defaulted = len(words) > 2 and words[2] == "default"
                current[2].append((words[0], words[1], defaulted))
            elif section == "commands":
                table.commands.extend(words)
            elif section == "events":
                table.events.extend(words)
            else:
                sys.exit(f"{path}:{number}: line outside a declaration")
    return table


def cpp_type(kind, known):
    if kind.startswith("list:"):
        return f"KestrineArray<{cpp_type(kind[5:], known)}>"
    if kind in SCALARS:
        return SCALARS[kind]
    if kind in known:
        return known[kind]
    raise SystemExit(f"unknown field kind {kind}")


def upper_first(text):
    return text[:1].upper() + text[1:]


def generate(table):
    known = {}
    for name, underlying, variants, fallback, external in table.enums:
        known[name] = name
    for name, external, fields in table.records:
        known[name] = external if external else name
    record_names = {name for name, _, _ in table.records}
    for variant in table.commands:
        if f"Kestrine{variant}Args" not in record_names:
            raise SystemExit(f"command {variant}: no record Kestrine{variant}Args")
    for tag in table.events:
        if f"Kestrine{upper_first(tag)}EventData" not in record_names:
            raise SystemExit(f"event {tag}: no record Kestrine{upper_first(tag)}EventData")

    out = []
    w = out.append
    w("// Generated from records.table by gen_records.py. Do not edit.")
    w("#pragma once")
    w("")
    w("#include <array>")
    w("#include <cstdint>")
    w("#include <cstring>")
    w("#include <string>")
    w("#include <string_view>")
    w("")
    w('#include "kestrine/api/record_io.h"')
    w("")
    w("namespace kestrine::api {")
    w("")
    for name, underlying, variants, fallback, external in table.enums:
        base = {"u32": "std::uint32_t", "i32": "std::int32_t"}[underlying]
        if external:
            w(f"using {name} = {external};")
        else:
            w(f"enum class {name} : {base} {{")
            for wire, value in variants:
                w(f"  {enumerator(wire)} = {value},")
            w("};")
        fallback_index = len(variants)
        if fallback:
            fallback_index = [v[0] for v in variants].index(fallback)
        else:
            fallback_index = 0
        w(f"template <>")
        w(f"struct EnumTraits<{name}> {{")
        w(f'  static constexpr std::string_view name = "{name}";')
        names = ", ".join(f'"{v[0]}"' for v in variants)
        w(f"  static constexpr std::array<std::string_view, {len(variants)}> names{{{names}}};")
        values = ", ".join(f"{name}::{enumerator(v[0])}" for v in variants)
        w(f"  static constexpr std::array<{name}, {len(variants)}> values{{{values}}};")
        w(f"  static constexpr std::size_t fallback_index = {fallback_index};")
        w(f"  static constexpr bool has_fallback = {'true' if fallback else 'false'};")
        w("};")
        w("")

    # Records in table order (a record must come after the records it holds).
    for name, external, fields in table.records:
        type_name = external if external else name
        if external:
            w(f"using {name} = {external};")
        else:
            w(f"struct {name} {{")
            for wire, kind, defaulted in fields:
                w(f"  {cpp_type(kind, known)} {ident(wire)}{{}};")
            w("};")
        w("template <>")
        w(f"struct RecordTraits<{type_name}> {{")
        w(f'  static constexpr std::string_view name = "{name}";')
        w(f"  static constexpr std::size_t field_count = {len(fields)};")
        keys = ", ".join(f'"{f[0]}"' for f in fields)
        w(f"  static constexpr std::array<std::string_view, {len(fields)}> keys{{{keys}}};")
        defaults = ", ".join("true" if f[2] else "false" for f in fields)
        w(f"  static constexpr std::array<bool, {len(fields)}> defaulted{{{defaults}}};")
        if fields:
            w("  template <class Rec, class F>")
            w("  static ApiResult<void> visit(std::size_t index, Rec& r, F&& f) {")
            w("    switch (index) {")
            for i, (wire, kind, defaulted) in enumerate(fields):
                member = f"r.{ident(wire)}"
                if kind == "usize":
                    member = f"usize_field({member})"
                if i == len(fields) - 1:
                    w(f"      default: return f({member});")
                else:
                    w(f"      case {i}: return f({member});")
            w("    }")
            w("  }")
        w("};")
        if not external:
            w(f"inline void kestrine_release({name}& value) {{ release_value(value); }}")
        w("")

    def union(kind, members, type_of, field_of):
        w(f"union {kind}Payload {{")
        w(f"  {kind}Payload() {{ std::memset(static_cast<void*>(this), 0, sizeof(*this)); }}")
        for m in members:
            w(f"  {type_of(m)} {field_of(m)};")
        w("};")

    command_type = lambda v: f"Kestrine{v}Args"
    command_field = lambda v: ident(v[:1].lower() + v[1:])
    event_type = lambda t: f"Kestrine{upper_first(t)}EventData"
    event_field = lambda t: ident(t)

    w(f"inline constexpr std::size_t COMMAND_VARIANT_COUNT = {len(table.commands)};")
    names = ", ".join(f'"{v}"' for v in table.commands)
    w(f"inline constexpr std::array<std::string_view, {len(table.commands)}> COMMAND_VARIANT_NAMES{{{names}}};")
    union("KestrineCommand", table.commands, command_type, command_field)
    w("// One command: its variant index, then the payload of that variant.")
    w("struct KestrineCommand {")
    w("  std::uint32_t tag = 0;")
    w("  KestrineCommandPayload data;")
    w("};")
    w("template <class R>")
    w("struct CommandIndex;")
    for i, v in enumerate(table.commands):
        w(f"template <> struct CommandIndex<{command_type(v)}> {{ static constexpr std::uint32_t value = {i}; }};")
    w("// Calls f with the payload of the command's variant; an index outside the")
    w("// table is refused (nothing is read, written or released).")
    w("template <class Command, class F>")
    w("ApiResult<void> visit_command_payload(Command& command, F&& f) {")
    w("  switch (command.tag) {")
    for i, v in enumerate(table.commands):
        w(f"    case {i}: return f(command.data.{command_field(v)});")
    w('    default: return api_failure("command variant index " + std::to_string(command.tag) + " out of range");')
    w("  }")
    w("}")
    w("")

    w(f"inline constexpr std::size_t EVENT_TAG_COUNT = {len(table.events)};")
    names = ", ".join(f'"{t}"' for t in table.events)
    w(f"inline constexpr std::array<std::string_view, {len(table.events)}> EVENT_TAG_NAMES{{{names}}};")
    union("KestrineEvent", table.events, event_type, event_field)
    w("// One event: its tag index, then the payload record of that tag.")
    w("struct KestrineEvent {")
    w("  std::uint32_t tag = 0;")
    w("  KestrineEventPayload data;")
    w("};")
    w("template <class R>")
    w("struct EventTag;")
    for i, t in enumerate(table.events):
        w(f"template <> struct EventTag<{event_type(t)}> {{ static constexpr std::uint32_t value = {i}; }};")
    w("// Calls f with the payload of the event's tag; a tag outside the table is")
    w("// refused (nothing is read, written or released).")
    w("template <class Event, class F>")
    w("ApiResult<void> visit_event_payload(Event& event, F&& f) {")
    w("  switch (event.tag) {")
    for i, t in enumerate(table.events):
        w(f"    case {i}: return f(event.data.{event_field(t)});")
    w('    default: return api_failure("event tag " + std::to_string(event.tag) + " out of range");')
    w("  }")
    w("}")
    w("")
    w("}  // namespace kestrine::api")
    w("")
    return "\n".join(out)


def main():
    table = parse(sys.argv[1])
    text = generate(table)
    try:
        with open(sys.argv[2], encoding="utf-8") as handle:
            if handle.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(sys.argv[2], "w", encoding="utf-8") as handle:
        handle.write(text)


if __name__ == "__main__":
    main()
