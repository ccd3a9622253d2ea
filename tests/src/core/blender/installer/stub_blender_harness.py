"""Runs the start-up script against a stub `bpy` and `addon_utils` described by a JSON file.

Usage: python3 stub_blender_harness.py SCRIPT SCENARIO.json
Scenario: {"background": bool, "repos": [{"module", "enabled", "directory"}] or null,
           "enabled": [modules], "enable_fails": [modules]}
"""
import json
import os
import sys
import types

script_path, scenario_path = sys.argv[1], sys.argv[2]
with open(scenario_path) as f:
    scenario = json.load(f)

timers = []
addons = {module: object() for module in scenario.get("enabled", [])}


class Repo:
    def __init__(self, module, enabled, directory):
        self.module, self.enabled, self.directory = module, enabled, directory


class Extensions:
    @property
    def repos(self):
        if scenario.get("repos") is None:
            raise AttributeError("repos")
        return [Repo(r["module"], r["enabled"], r["directory"]) for r in scenario["repos"]]


class Timers:
    def register(self, function, first_interval=0.0, persistent=False):
        timers.append((function, first_interval, persistent))


bpy = types.ModuleType("bpy")
bpy.app = types.SimpleNamespace(background=scenario.get("background", False), timers=Timers())
bpy.context = types.SimpleNamespace(preferences=types.SimpleNamespace(extensions=Extensions(), addons=addons))
sys.modules["bpy"] = bpy

addon_utils = types.ModuleType("addon_utils")


def enable(module, default_set=False, persistent=False):
    if module in scenario.get("enable_fails", []):
        return None
    addons[module] = object()
    return types.SimpleNamespace(__name__=module)


def disable(module, default_set=False):
    addons.pop(module, None)


addon_utils.enable = enable
addon_utils.disable = disable
sys.modules["addon_utils"] = addon_utils

namespace = {"__name__": "vellumo_startup"}
with open(script_path, encoding="utf-8") as f:
    exec(compile(f.read(), script_path, "exec"), namespace)
namespace["register"]()
print(f"timers={len(timers)}")
for function, first_interval, persistent in timers:
    print(f"timer first_interval={first_interval} persistent={persistent}")
    result = function()
    print(f"timer returned {result}")
print("enabled=" + ",".join(sorted(addons)))
