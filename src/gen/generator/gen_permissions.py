#!/usr/bin/env python3
"""Turns permissions.table into the constant tables of the command permissions.

usage: gen_permissions.py <permissions.table> <out header> <out source>

The header declares the table's constants; the source holds the grant rows of every command key
in the byte order of the keys, the scope rows in ascending id order, the global scopes and the
plug-in settings. Every JSON text is checked here, so the program never meets one that fails to
parse. Any fault of the table stops the build with its line number.
"""

import json
import re
import sys

WINDOW_LABEL = re.compile(r"^[A-Za-z0-9_-]+$")
CONSTANT_NAME = re.compile(r"^[A-Z][A-Z0-9_]*$")
KEY = re.compile(r"^plugin:[a-z0-9-]+\|[a-z0-9_]+$")


class TableError(Exception):
    pass


def fail(line_number, message):
    raise TableError(f"permissions.table:{line_number}: {message}")


def expand(text, constants, line_number):
    def replace(match):
        name = match.group(1)
        if name not in constants:
            fail(line_number, f"unknown constant {name}")
        return constants[name]

    return re.sub(r"\$\{([A-Z0-9_]+)\}", replace, text)


def expand_json(value, constants, line_number):
    if isinstance(value, str):
        return expand(value, constants, line_number)
    if isinstance(value, list):
        return [expand_json(item, constants, line_number) for item in value]
    if isinstance(value, dict):
        return {key: expand_json(item, constants, line_number) for key, item in value.items()}
    return value


def parse_grant(words, line_number):
    scope = None
    if len(words) >= 2 and words[-2] == "scope":
        if not words[-1].isdigit() or int(words[-1]) == 0:
            fail(line_number, f"bad scope id {words[-1]!r}")
        scope = int(words[-1])
        words = words[:-2]
    if words[0] == "local" and len(words) == 2:
        pattern, window = None, words[1]
    elif words[0] == "remote" and len(words) == 3:
        pattern, window = words[1], words[2]
    else:
        fail(line_number, "a grant is 'local <window> [scope <id>]' or 'remote <pattern> <window> [scope <id>]'")
    if not WINDOW_LABEL.match(window):
        fail(line_number, f"bad window label {window!r}")
    return (pattern, window, scope)


def parse(path):
    constants = {}
    sets = {}
    keys = {}
    scopes = {}
    globals_ = {}
    settings = []
    current = None  # ("set", name) | ("key", key) | ("scope", id) | ("global", plugin)

    with open(path, encoding="utf-8") as table:
        for line_number, raw in enumerate(table, 1):
            line = raw.rstrip("\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            indented = line.startswith(" ")
            words = line.split()
            if indented:
                if current is None:
                    fail(line_number, "an indented line outside a block")
                kind, name = current
                if kind in ("set", "key"):
                    grants = sets[name] if kind == "set" else keys[name]
                    grants.append(parse_grant(words, line_number))
                else:
                    scope = scopes[name] if kind == "scope" else globals_[name]
                    if words[0] in ("allow", "deny"):
                        text = line.strip()[len(words[0]):].strip()
                        try:
                            value = json.loads(text)
                        except json.JSONDecodeError as error:
                            fail(line_number, f"bad JSON: {error}")
                        if not isinstance(value, dict):
                            fail(line_number, "a scope entry is a JSON object")
                        scope[words[0]].append(expand_json(value, constants, line_number))
                    elif words[0] == "same" and len(words) == 2 and kind == "scope":
                        other = int(words[1])
                        if other not in scopes or other == name:
                            fail(line_number, f"no earlier scope {other}")
                        scope["allow"].extend(scopes[other]["allow"])
                        scope["deny"].extend(scopes[other]["deny"])
                    else:
                        fail(line_number, "a scope line is 'allow <JSON>', 'deny <JSON>' or 'same <id>'")
                continue

            current = None
            head = words[0]
            if head == "constant":
                if len(words) != 3 or not CONSTANT_NAME.match(words[1]) or words[1] in constants:
                    fail(line_number, "a constant is 'constant <NAME> <text>', each name once")
                constants[words[1]] = words[2]
            elif head == "set":
                if len(words) != 2 or words[1] in sets:
                    fail(line_number, "a set is 'set <name>', each name once")
                sets[words[1]] = []
                current = ("set", words[1])
            elif head == "keys":
                if len(words) < 4 or words[1] not in sets:
                    fail(line_number, "'keys <set> <plugin> <command>...' with a set named before")
                for command in words[3:]:
                    key = f"plugin:{words[2]}|{command}"
                    if key in keys:
                        fail(line_number, f"key {key} given twice")
                    keys[key] = list(sets[words[1]])
            elif head == "key":
                if len(words) != 2 or not KEY.match(words[1]):
                    fail(line_number, "a key is 'key plugin:<plugin>|<command>'")
                if words[1] in keys:
                    fail(line_number, f"key {words[1]} given twice")
                keys[words[1]] = []
                current = ("key", words[1])
            elif head == "scope":
                if len(words) != 3 or not words[1].isdigit():
                    fail(line_number, "a scope is 'scope <id> <plugin>'")
                scope_id = int(words[1])
                if scope_id in scopes:
                    fail(line_number, f"scope {scope_id} given twice")
                scopes[scope_id] = {"plugin": words[2], "allow": [], "deny": []}
                current = ("scope", scope_id)
            elif head == "global":
                if len(words) != 2 or words[1] in globals_:
                    fail(line_number, "a global scope is 'global <plugin>', each plug-in once")
                globals_[words[1]] = {"plugin": words[1], "allow": [], "deny": []}
                current = ("global", words[1])
            elif head == "setting":
                if len(words) < 3:
                    fail(line_number, "a setting is 'setting <plugin> <JSON>'")
                text = line.strip()[len("setting"):].strip()[len(words[1]):].strip()
                try:
                    value = json.loads(text)
                except json.JSONDecodeError as error:
                    fail(line_number, f"bad JSON: {error}")
                settings.append((words[1], expand_json(value, constants, line_number)))
            else:
                fail(line_number, f"unknown line {head!r}")

    for key, grants in keys.items():
        if not KEY.match(key):
            fail(0, f"bad key {key!r}")
        if not grants:
            fail(0, f"key {key} has no grant")
        for _, _, scope in grants:
            if scope is not None and scope not in scopes:
                fail(0, f"key {key} names scope {scope}, which the table lacks")
    return constants, keys, scopes, globals_, settings


def cpp_string(text):
    out = ['"']
    for byte in text.encode("utf-8"):
        char = chr(byte)
        if char in '"\\':
            out.append("\\" + char)
        elif 0x20 <= byte < 0x7F and char != "?":
            out.append(char)
        else:
            out.append(f"\\{byte:03o}")
    out.append('"')
    return "".join(out)


def json_text(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"), sort_keys=True)


def write(header_path, source_path, constants, keys, scopes, globals_, settings):
    header = [
        "// Generated by gen_permissions.py from permissions.table. Do not edit.",
        "#pragma once",
        "",
        "#include <string_view>",
        "",
        "namespace vellumo::gen::table {",
        "",
    ]
    for name, value in constants.items():
        camel = "".join(part.capitalize() for part in name.lower().split("_"))
        header.append(f"inline constexpr std::string_view k{camel} = {cpp_string(value)};")
    header += ["", "}  // namespace vellumo::gen::table", ""]

    source = [
        "// Generated by gen_permissions.py from permissions.table. Do not edit.",
        '#include "src/gen/permissions.h"',
        "",
        "namespace vellumo::gen::detail {",
        "namespace {",
        "",
    ]
    ordered = sorted(keys, key=lambda key: key.encode("utf-8"))
    for index, key in enumerate(ordered):
        rows = []
        for pattern, window, scope in keys[key]:
            origin = "GrantOrigin::kLocal" if pattern is None else "GrantOrigin::kRemote"
            pattern_text = cpp_string(pattern or "")
            scope_text = "std::nullopt" if scope is None else f"std::uint64_t{{{scope}}}"
            rows.append(f"    GrantRow{{{origin}, {pattern_text}, {cpp_string(window)}, {scope_text}}},")
        source.append(f"constexpr GrantRow kGrants{index}[] = {{  // {key}")
        source += rows
        source.append("};")
    source.append("")
    source.append("constexpr KeyRow kKeys[] = {")
    for index, key in enumerate(ordered):
        source.append(f"    KeyRow{{{cpp_string(key)}, kGrants{index}}},")
    source.append("};")
    source.append("")

    def scope_rows(name, scope):
        lines = []
        for part in ("allow", "deny"):
            entries = scope[part]
            if entries:
                lines.append(f"constexpr std::string_view k{name}{part.capitalize()}[] = {{")
                lines += [f"    {cpp_string(json_text(entry))}," for entry in entries]
                lines.append("};")
        return lines

    for scope_id in sorted(scopes):
        source += scope_rows(f"Scope{scope_id}", scopes[scope_id])
    for plugin in sorted(globals_):
        source += scope_rows("Global" + re.sub(r"[^A-Za-z0-9]", "_", plugin), globals_[plugin])

    def span_of(name, part, scope):
        return f"k{name}{part.capitalize()}" if scope[part] else "std::span<const std::string_view>{}"

    source.append("")
    source.append("constexpr ScopeRow kScopes[] = {")
    for scope_id in sorted(scopes):
        scope = scopes[scope_id]
        name = f"Scope{scope_id}"
        source.append(f"    ScopeRow{{{scope_id}, {cpp_string(scope['plugin'])}, {span_of(name, 'allow', scope)}, "
                      f"{span_of(name, 'deny', scope)}}},")
    source.append("};")
    source.append("")
    source.append("constexpr ScopeRow kGlobalScopes[] = {")
    for plugin in sorted(globals_):
        scope = globals_[plugin]
        name = "Global" + re.sub(r"[^A-Za-z0-9]", "_", plugin)
        source.append(f"    ScopeRow{{0, {cpp_string(plugin)}, {span_of(name, 'allow', scope)}, "
                      f"{span_of(name, 'deny', scope)}}},")
    source.append("};")
    source.append("")
    source.append("constexpr SettingRow kSettings[] = {")
    for plugin, value in settings:
        source.append(f"    SettingRow{{{cpp_string(plugin)}, {cpp_string(json_text(value))}}},")
    source.append("};")
    source += [
        "",
        "}  // namespace",
        "",
        "std::span<const KeyRow> permission_key_rows() { return kKeys; }",
        "std::span<const ScopeRow> command_scope_rows() { return kScopes; }",
        "std::span<const ScopeRow> global_scope_rows() { return kGlobalScopes; }",
        "std::span<const SettingRow> plugin_setting_rows() { return kSettings; }",
        "",
        "}  // namespace vellumo::gen::detail",
        "",
    ]

    for path, lines in ((header_path, header), (source_path, source)):
        text = "\n".join(lines)
        try:
            with open(path, encoding="utf-8") as existing:
                if existing.read() == text:
                    continue
        except FileNotFoundError:
            pass
        with open(path, "w", encoding="utf-8") as out:
            out.write(text)


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        tables = parse(sys.argv[1])
    except TableError as error:
        print(error, file=sys.stderr)
        return 1
    write(sys.argv[2], sys.argv[3], *tables)
    return 0


if __name__ == "__main__":
    sys.exit(main())
