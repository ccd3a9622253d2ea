# A real Blender save series for the realize benchmark, run inside Blender:
#   blender -b --factory-startup --python blender_save_series.py -- <out-folder> <saves> <objects>
# builds a scene of <objects> mesh objects (each its own ico-sphere mesh, a
# material per 50 objects) and saves it <saves> times as save-NN.blend, each
# save after a small edit: a few objects moved, one mesh's vertices nudged, one
# material's colour changed and one object renamed - what an artist's turn does.
import os
import random
import sys

import bmesh
import bpy

args = sys.argv[sys.argv.index("--") + 1:]
out, saves, objects = args[0], int(args[1]), int(args[2])
os.makedirs(out, exist_ok=True)
rng = random.Random(2026)

bpy.ops.wm.read_factory_settings(use_empty=True)
scene = bpy.context.scene
materials = []
for m in range(max(1, objects // 50)):
    material = bpy.data.materials.new(f"material-{m:03}")
    material.diffuse_color = (rng.random(), rng.random(), rng.random(), 1.0)
    materials.append(material)

made = []
for n in range(objects):
    mesh = bpy.data.meshes.new(f"mesh-{n:05}")
    shape = bmesh.new()
    bmesh.ops.create_icosphere(shape, subdivisions=2, radius=0.2 + rng.random())
    shape.to_mesh(mesh)
    shape.free()
    mesh.materials.append(materials[n % len(materials)])
    obj = bpy.data.objects.new(f"object-{n:05}", mesh)
    obj.location = (rng.uniform(-100, 100), rng.uniform(-100, 100), rng.uniform(0, 20))
    obj.rotation_euler = (rng.random(), rng.random(), rng.random())
    scene.collection.objects.link(obj)
    made.append(obj)

for save in range(saves):
    if save > 0:
        for obj in rng.sample(made, 5):
            obj.location.x += rng.uniform(-1, 1)
            obj.location.z += rng.uniform(-1, 1)
        mesh = rng.choice(made).data
        for vertex in mesh.vertices[:20]:
            vertex.co.x += rng.uniform(-0.05, 0.05)
        rng.choice(materials).diffuse_color = (rng.random(), rng.random(), rng.random(), 1.0)
        rng.choice(made).name = f"renamed-{save:02}-{rng.randrange(1 << 30):08x}"
    path = os.path.join(out, f"save-{save:02}.blend")
    bpy.ops.wm.save_as_mainfile(filepath=path, compress=False, copy=True)
    print(f"saved {path} ({os.path.getsize(path)} bytes)")
