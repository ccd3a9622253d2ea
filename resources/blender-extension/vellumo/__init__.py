"""Vellumo bridge stand-in: registers with Blender and opens no socket, so the app cannot drive it.

The bridge the app connects to speaks newline-delimited JSON; its first exchange is the
"handshake", whose reply (`handshake_reply`) carries "protocol_version" so that the app can tell an
outdated copy of this extension.
"""

PROTOCOL_VERSION = 1


def handshake_reply():
    return {"type": "handshake", "protocol_version": PROTOCOL_VERSION}


def register():
    from . import managed_operations

    managed_operations.register()


def unregister():
    from . import managed_operations

    managed_operations.unregister()
