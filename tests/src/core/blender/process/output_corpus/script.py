"""doc
more"""
# Vellumo auto-enable
import bpy
