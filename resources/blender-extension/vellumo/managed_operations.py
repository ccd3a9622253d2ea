"""Managed operations: the long-running requests the Vellumo app submits and polls."""

_operations = {}


def register():
    _operations.clear()


def unregister():
    _operations.clear()
