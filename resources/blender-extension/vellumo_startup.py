"""Enables the Vellumo extension whenever Blender starts with a user interface."""
# Vellumo auto-enable, managed by the Vellumo desktop app; safe to delete, it is rewritten on next app start.
import bpy

EXTENSION_ID = "vellumo"
STOCK_MODULE = "bl_ext.user_default.vellumo"


def _installed_modules():
    import os
    modules = []
    try:
        repos = list(bpy.context.preferences.extensions.repos)
    except Exception:
        return [STOCK_MODULE]
    for repo in repos:
        if not getattr(repo, "enabled", False):
            continue
        folder = getattr(repo, "directory", "") or ""
        if not folder:
            continue
        copy = os.path.join(folder, EXTENSION_ID)
        if os.path.isfile(os.path.join(copy, "blender_manifest.toml")) and os.path.isfile(
            os.path.join(copy, "__init__.py")
        ):
            modules.append("bl_ext." + repo.module + "." + EXTENSION_ID)
    if STOCK_MODULE in modules:
        modules.remove(STOCK_MODULE)
        modules.insert(0, STOCK_MODULE)
    return modules or [STOCK_MODULE]


def _enabled(module):
    return module in bpy.context.preferences.addons


def _ensure_enabled():
    try:
        import addon_utils

        modules = _installed_modules()
        if len(modules) > 1:
            print(f"[vellumo] duplicate_repos={len(modules)}: {', '.join(modules)}")
        selected = modules[0]
        enabled = [module for module in modules if _enabled(module)]
        if len(enabled) > 1:
            for module in enabled:
                if module != selected:
                    addon_utils.disable(module, default_set=True)
                    print(f"[vellumo] disabled duplicate copy {module}")
            enabled = [selected] if selected in enabled else []
        if not enabled:
            for module in modules:
                if addon_utils.enable(module, default_set=True, persistent=True):
                    print(f"[vellumo] auto-enabled extension {module} (startup script)")
                    return None
                print(f"[vellumo] could not enable {module}")
            print("[vellumo] auto-enable failed: no installed copy could be enabled")
    except Exception as exc:
        print(f"[vellumo] auto-enable failed: {exc}")
    return None


def _startup_timer():
    return _ensure_enabled()


def register():
    if bpy.app.background:
        return
    bpy.app.timers.register(_startup_timer, first_interval=0.0, persistent=True)


def unregister():
    pass
