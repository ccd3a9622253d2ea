"""Vellumo bridge stand-in: registers with Blender and opens no socket, so the app cannot drive it.

The bridge the app connects to speaks JSON; its first exchange is the "handshake", whose reply
(`handshake_reply`) names the bridge protocol the app checks. An app that finds no handshake asks
for "get_blender_info" instead, whose reply (`blender_info_reply`) carries "protocol_version".
Both are the replies the app accepts from a current copy of this extension.
"""

PROTOCOL_VERSION = "1.0.0"


def handshake_reply():
    return {"status": "success", "result": {"protocol": PROTOCOL_VERSION}}


def blender_info_reply():
    return {"status": "success", "result": {"protocol_version": PROTOCOL_VERSION}}


def register():
    from . import managed_operations

    managed_operations.register()


def unregister():
    from . import managed_operations

    managed_operations.unregister()
