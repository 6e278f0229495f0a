#!/usr/bin/env python3
"""Writes the small ONNX graphs that the segmentation engine's tests, benchmarks and sample use.

Every graph that stands for a segmentation model is derived from its manifest, which is both
embedded as the "ravel.manifest" metadata entry and (where asked) written as the sidecar
file <model>.onnx.meta.json, so the graph and its description always agree.

The segmentation graphs compute their class scores from one feature channel only, so the
expected label of every point is known exactly: class 1 scores 1000 x feature, class 0 scores
0, hence class 1 wherever the feature is positive.

Usage: make_models.py --out DIR            (test and benchmark models)
       make_models.py --networks DIR       (real-sized benchmark networks, random weights)
       make_models.py --sample DIR         (the shipped sample model and its manifest)
       make_models.py --external-data MODEL LOCATION [LOCATION ...] [--placement PLACEMENT]
                      [--file-per-tensor] [--weights-last]
                                           (a PointNet graph whose weights are external data)
Needs onnx (Debian's python3-onnx); writes IR 8 / opset 17 models.
"""
import argparse
import json
import os

import onnx
from onnx import TensorProto, helper, numpy_helper
import numpy as np

OPSET = [helper.make_opsetid("", 17)]


def save(path, graph, metadata=None):
    model = helper.make_model(graph, opset_imports=OPSET, producer_name="ravel-test-models")
    model.ir_version = 8
    for key, value in (metadata or {}).items():
        entry = model.metadata_props.add()
        entry.key = key
        entry.value = value
    onnx.checker.check_model(model)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(model.SerializeToString())
    os.replace(tmp, path)


def vi(name, elem, dims):
    return helper.make_tensor_value_info(name, elem, dims)


def const(name, array):
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(array, name=name + "_v"))


def save_segmentation(path, graph, manifest, sidecar):
    text = json.dumps(manifest, indent=2, sort_keys=True)
    save(path, graph, {"ravel.manifest": text})
    side = path + ".meta.json"
    if sidecar:
        with open(side, "w") as f:
            f.write(text + "\n")
    elif os.path.exists(side):
        os.remove(side)


def class_scores_from_channel(nodes, channel_tensor, out, transform=None):
    """channel_tensor: [N, 1, P] -> out: [N, P, 2] with class 1 = 1000 x value."""
    src = channel_tensor
    if transform:
        nodes.append(helper.make_node(transform, [src], [src + "_t"]))
        src = src + "_t"
    nodes.append(helper.make_node("Transpose", [src], [src + "_tp"], perm=[0, 2, 1]))
    nodes.append(const("class_weights", np.array([0.0, 1000.0], dtype=np.float32)))
    nodes.append(helper.make_node("Mul", [src + "_tp", "class_weights"], [out]))


def pointnet(path, channels, manifest, sidecar=False, transform=None, fixed_points=None, classes_first=False):
    """PointNet-style graph: 'points' [N, C, P], class scores from channel C - 1.

    classes_first emits [N, 2, P] instead of [N, P, 2]: the right number of values in the
    wrong layout."""
    p = fixed_points if fixed_points else "P"
    nodes = [
        const("starts", np.array([channels - 1], dtype=np.int64)),
        const("ends", np.array([channels], dtype=np.int64)),
        const("axes", np.array([1], dtype=np.int64)),
        helper.make_node("Slice", ["points", "starts", "ends", "axes"], ["feature"]),
    ]
    if classes_first:
        nodes.append(const("class_weights", np.array([[0.0], [1000.0]], dtype=np.float32)))
        nodes.append(helper.make_node("Mul", ["feature", "class_weights"], ["logits"]))
        out_dims = ["N", "K", p]
    else:
        class_scores_from_channel(nodes, "feature", "logits", transform)
        out_dims = ["N", p, 2]
    graph = helper.make_graph(nodes, "pointnet", [vi("points", TensorProto.FLOAT, ["N", channels, p])],
                              [vi("logits", TensorProto.FLOAT, out_dims)])
    save_segmentation(path, graph, manifest, sidecar)


def pointnet_first_channel(path, channel_dim, point_dim, manifest):
    """PointNet-style graph 'points' [N, channel_dim, point_dim] (numbers or open names) whose
    class scores come from channel 0: the synthetic inputs of a warm-up follow these shapes."""
    nodes = [
        const("starts", np.array([0], dtype=np.int64)),
        const("ends", np.array([1], dtype=np.int64)),
        const("axes", np.array([1], dtype=np.int64)),
        helper.make_node("Slice", ["points", "starts", "ends", "axes"], ["feature"]),
    ]
    class_scores_from_channel(nodes, "feature", "logits")
    graph = helper.make_graph(nodes, "pointnet", [vi("points", TensorProto.FLOAT, ["N", channel_dim, point_dim])],
                              [vi("logits", TensorProto.FLOAT, ["N", point_dim, 2])])
    save_segmentation(path, graph, manifest, sidecar=False)


def pointnet_external(path, locations, placement="initializer", file_per_tensor=False, weights_last=False):
    """pointnet_i's graph with its class weights kept as external data: two tensors of one float32
    each, at offsets 0 and 4 of the one file at locations[0] (8 bytes: 0 and 1000, little-endian),
    as exporters write several tensors into one file; the caller provides the data. With several
    locations there is one float32 tensor per location, all of them joined and the first two taken
    as the class weights: tensor i lies at offset 4 * i of its location (one file named in several
    ways holds them all in order: 0, 1000 and zeros), or with `file_per_tensor` at offset 0 (a
    file per tensor, as some exporters write them); with `weights_last` the last two are taken
    instead of the first two. `placement` says which tensors hold them:
    "initializer" (the graph's initializers) and "constant" (Constant nodes of the graph), whose
    data the runtime takes from memory; "subgraph" (the initializers of an If branch) and "sparse"
    (a sparse initializer holding the second weight, the first being its implicit zero), whose
    data it does not; these two take one location. Written without the checker, which would look
    for the data."""
    if len(locations) > 1 and placement not in ("initializer", "constant"):
        raise ValueError("several locations are written for the initializer and constant placements only")
    tensors = max(2, len(locations))
    weights = []
    for index in range(tensors):
        weight = TensorProto(name=f"weight{index}", data_type=TensorProto.FLOAT, dims=[1])
        weight.data_location = TensorProto.EXTERNAL
        location = locations[index % len(locations)]
        offset = 0 if file_per_tensor else 4 * index
        for key, value in (("location", location), ("offset", str(offset)), ("length", "4")):
            entry = weight.external_data.add()
            entry.key = key
            entry.value = value
        weights.append(weight)
    if tensors == 2:
        joined = [helper.make_node("Concat", ["weight0", "weight1"], ["class_weights"], axis=0)]
    else:
        joined = [
            helper.make_node("Concat", [w.name for w in weights], ["all_weights"], axis=0),
            const("first", np.array([-2 if weights_last else 0], dtype=np.int64)),
            const("second_end", np.array([tensors if weights_last else 2], dtype=np.int64)),
            helper.make_node("Slice", ["all_weights", "first", "second_end"], ["class_weights"]),
        ]
    initializers, sparse = [], []
    if placement == "initializer":
        initializers, weight_nodes = weights, joined
    elif placement == "constant":
        weight_nodes = [helper.make_node("Constant", [], [w.name], value=w) for w in weights] + joined
    elif placement == "subgraph":
        taken = helper.make_graph([helper.make_node("Concat", ["weight0", "weight1"], ["then_weights"], axis=0)],
                                  "then", [], [vi("then_weights", TensorProto.FLOAT, [2])], initializer=weights)
        other = helper.make_graph([const("else_weights", np.array([0.0, 1000.0], dtype=np.float32))], "else", [],
                                  [vi("else_weights", TensorProto.FLOAT, [2])])
        weight_nodes = [const("taken", np.array(True)),
                        helper.make_node("If", ["taken"], ["class_weights"], then_branch=taken, else_branch=other)]
    elif placement == "sparse":
        weights[1].name = "class_weights"
        indices = numpy_helper.from_array(np.array([1], dtype=np.int64), "class_weights_indices")
        sparse, weight_nodes = [helper.make_sparse_tensor(weights[1], indices, [2])], []
    else:
        raise ValueError("unknown placement " + placement)
    nodes = [
        const("starts", np.array([3], dtype=np.int64)),
        const("ends", np.array([4], dtype=np.int64)),
        const("axes", np.array([1], dtype=np.int64)),
        helper.make_node("Slice", ["points", "starts", "ends", "axes"], ["feature"]),
        helper.make_node("Transpose", ["feature"], ["feature_tp"], perm=[0, 2, 1]),
        *weight_nodes,
        helper.make_node("Mul", ["feature_tp", "class_weights"], ["logits"]),
    ]
    graph = helper.make_graph(nodes, "pointnet", [vi("points", TensorProto.FLOAT, ["N", 4, "P"])],
                              [vi("logits", TensorProto.FLOAT, ["N", "P", 2])], initializer=initializers,
                              sparse_initializer=sparse)
    model = helper.make_model(graph, opset_imports=OPSET, producer_name="ravel-test-models")
    model.ir_version = 8
    entry = model.metadata_props.add()
    entry.key = "ravel.manifest"
    entry.value = json.dumps(POINTNET_MANIFEST)
    with open(path, "wb") as f:
        f.write(model.SerializeToString())


def fkaconv_inputs(manifest, cin, wide_tables=0):
    """The FKAConv adapter's inputs: points, features, sp0..sp3 and the tables idx0..idx13
    (a self and a down table per level, input included, then four up tables of one neighbour).
    The first wide_tables tables are fixed to [N, 6291456, 16] instead: 768 MiB of int64 each."""
    stages = manifest["adapter"]["stage_npoints"]
    k = manifest["adapter"]["num_neighbors"]
    inputs = [vi("points", TensorProto.FLOAT, ["N", 3, "P"]), vi("features", TensorProto.FLOAT, ["N", cin, "P"])]
    for s, size in enumerate(stages):
        inputs.append(vi("sp%d" % s, TensorProto.FLOAT, ["N", 3, size]))
    rows = ["P", "P"]
    for s, size in enumerate(stages):
        rows += [size, size]
    tables = [(r, k) for r in rows] + [(stages[2], 1), (stages[1], 1), (stages[0], 1), ("P", 1)]
    tables[:wide_tables] = [(6291456, 16)] * wide_tables
    for t, (r, kk) in enumerate(tables):
        inputs.append(vi("idx%d" % t, TensorProto.INT64, ["N", r, kk]))
    return inputs


def fkaconv(path, manifest, feature_channels=None, sidecar=False, wide_tables=0):
    """FKAConv graph: points, features, sp0..sp3, idx0..idx13; scores from features channel 0."""
    inputs = fkaconv_inputs(manifest, feature_channels or manifest["in_channels"], wide_tables)
    nodes = [
        const("starts", np.array([0], dtype=np.int64)),
        const("ends", np.array([1], dtype=np.int64)),
        const("axes", np.array([1], dtype=np.int64)),
        helper.make_node("Slice", ["features", "starts", "ends", "axes"], ["feature"]),
    ]
    class_scores_from_channel(nodes, "feature", "logits")
    graph = helper.make_graph(nodes, "fkaconv", inputs, [vi("logits", TensorProto.FLOAT, ["N", "P", 2])])
    save_segmentation(path, graph, manifest, sidecar)


POINTNET_MANIFEST = {
    "schema_version": "1.0",
    "model_name": "PointNet",
    "in_channels": 4,
    "num_classes": 2,
    "num_points": 512,
    "preprocessing": {"voxel_size": 0.0, "subsampling": {"type": "voxel"}, "shift_min": True,
                      "augment": {"recenter": True}, "feature_columns": ["intensity"]},
    "labels": {"values": [10, 20], "names": ["ground", "object"]},
    "output": {"kind": "logits"},
    "execution": {"provider": "auto"},
}

FKACONV_MANIFEST = {
    "schema_version": "1.0",
    "model_name": "FKAConv",
    "in_channels": 1,
    "num_classes": 2,
    "num_points": 256,
    "preprocessing": {"voxel_size": 0.0, "shift_min": False, "augment": {"recenter": True}},
    "labels": {"values": [10, 20], "names": ["ground", "object"]},
    "output": {"kind": "logits"},
    "adapter": {"stage_npoints": [64, 16, 8, 4], "num_neighbors": 8, "feature_mode": "i"},
}


def sphere_levels(manifest):
    """Row capacities R0..R4 and window capacities W (car0..car4, sph0..sph4) of a manifest."""
    caps = manifest["adapter"]["caps"]
    rows = [manifest["num_points"]] + list(caps["C"][1:])
    wcap = [caps["W"]["car%d" % l] for l in range(5)] + [caps["W"]["sph%d" % l] for l in range(5)]
    return rows, wcap


def sphere_input_set(manifest):
    """The 67 graph inputs (name, element type, shape) in their canonical order."""
    rows, wcap = sphere_levels(manifest)
    i32, f32 = TensorProto.INT32, TensorProto.FLOAT
    items = [("feat", f32, [rows[0], manifest["in_channels"]])]
    for l in range(5):
        r = rows[l]
        items += [("subm%d_nin" % l, i32, [r, 27]), ("car_cnt%d" % l, i32, [wcap[l]]), ("car_srt%d" % l, i32, [r]),
                  ("car_inv%d" % l, i32, [r]), ("car_q%d" % l, i32, [r, 3]), ("sph_cnt%d" % l, i32, [wcap[5 + l]]),
                  ("sph_srt%d" % l, i32, [r]), ("sph_inv%d" % l, i32, [r]), ("sph_q%d" % l, i32, [r, 2]),
                  ("sph_r%d" % l, f32, [r])]
    for j in range(4):
        items += [("down%d_nin" % j, i32, [rows[j + 1], 8]), ("down%d_perm" % j, i32, [rows[j]]),
                  ("down%d_bnd" % j, i32, [rows[j] + 1]), ("inv%d_nin" % j, i32, [rows[j], 8])]
    return items


def sphereformer(path, manifest, graph_manifest=None, order=None, echo=False, alter=None, drop=None):
    """SphereFormer graph derived from its manifest (or from graph_manifest when the embedded
    manifest is meant to disagree): scores [R0, 2] from feat's intensity column (channel 3),
    class 1 = 1000 x intensity, plus a zero-weighted sum of every input so that the runtime
    keeps (and checks) all 67 of them.

    order: "reversed" lists the inputs in a non-canonical order; echo adds an Identity output
    per input; alter maps a name to (type, shape) replacing its entry; drop leaves one out."""
    items = sphere_input_set(graph_manifest or manifest)
    if alter:
        items = [(n,) + alter[n] if n in alter else (n, t, s) for n, t, s in items]
    if drop:
        items = [it for it in items if it[0] != drop]
    if order == "reversed":
        items = items[1:][::-1]
        items.insert(len(items) // 2, sphere_input_set(graph_manifest or manifest)[0])
    r0 = (graph_manifest or manifest)["num_points"]
    nodes = [
        const("starts", np.array([3], dtype=np.int64)),
        const("ends", np.array([4], dtype=np.int64)),
        const("axes", np.array([1], dtype=np.int64)),
        helper.make_node("Slice", ["feat", "starts", "ends", "axes"], ["intensity"]),
        const("class_weights", np.array([0.0, 1000.0], dtype=np.float32)),
        helper.make_node("Mul", ["intensity", "class_weights"], ["raw_scores"]),
        const("zero", np.array(0.0, dtype=np.float32)),
    ]
    total = None
    for name, elem, _ in items:
        src = name
        if elem != TensorProto.FLOAT:
            nodes.append(helper.make_node("Cast", [name], [name + "_f"], to=TensorProto.FLOAT))
            src = name + "_f"
        nodes.append(helper.make_node("ReduceSum", [src], [name + "_sum"], keepdims=0))
        nodes.append(helper.make_node("Mul", [name + "_sum", "zero"], [name + "_zero"]))
        if total is None:
            total = name + "_zero"
        else:
            nodes.append(helper.make_node("Add", [total, name + "_zero"], [name + "_acc"]))
            total = name + "_acc"
    nodes.append(helper.make_node("Add", ["raw_scores", total], ["scores"]))
    outputs = [vi("scores", TensorProto.FLOAT, [r0, 2])]
    if echo:
        for name, elem, shape in items:
            nodes.append(helper.make_node("Identity", [name], ["echo_" + name]))
            outputs.append(vi("echo_" + name, elem, shape))
    inputs = [vi(n, t, s) for n, t, s in items]
    graph = helper.make_graph(nodes, "sphereformer", inputs, outputs)
    save_segmentation(path, graph, manifest, sidecar=False)


def sphere_manifest(points, caps_c=None):
    rows = [points] + list(caps_c or [points] * 4)
    levels = range(5)
    scale = [2.0 ** l for l in levels]
    return {
        "schema_version": "1.0",
        "model_name": "SphereFormer",
        "in_channels": 4,
        "num_classes": 2,
        "num_points": points,
        "preprocessing": {"voxel_size": 0.0, "feature_columns": ["intensity"], "shift_min": False,
                          "augment": {"recenter": False}},
        "labels": {"values": [0, 1], "names": ["other", "target"]},
        "output": {"kind": "logits"},
        "adapter": {
            "window": {
                "car_window": [0.4 * s for s in scale for _ in range(3)],
                "car_quant": [0.05 * s for s in scale for _ in range(3)],
                "sph_window": [v * s for s in scale for v in (20.0, 20.0, 0.5)],
                "sph_quant": [v * s for s in scale for v in (2.0, 2.0, 0.05)],
            },
            # Capacities that always hold: a level has at most as many voxels (and windows
            # plus padding rows) as the level below has rows.
            "caps": {
                "C": [None] + rows[1:],
                "W": dict([("car%d" % l, rows[l]) for l in levels] + [("sph%d" % l, rows[l]) for l in levels]),
                "M": dict([("car%d" % l, rows[l] * rows[l]) for l in levels] +
                          [("sph%d" % l, rows[l] * rows[l]) for l in levels]),
            },
        },
    }


def sphere_models(out):
    valid = sphere_manifest(1024)
    # The valid graph lists its inputs out of canonical order: inputs are found by name.
    sphereformer(os.path.join(out, "sphereformer.onnx"), valid, order="reversed")
    small = sphere_manifest(64)
    sphereformer(os.path.join(out, "sphereformer_echo.onnx"), small, echo=True)
    # Misfits, each refused by the graph check.
    c1 = valid["adapter"]["caps"]["C"][1]
    sphereformer(os.path.join(out, "sphere_66_inputs.onnx"), valid, drop="inv3_nin")
    sphereformer(os.path.join(out, "sphere_feat_dynamic.onnx"), valid,
                 alter={"feat": (TensorProto.FLOAT, ["P", 4])})
    sphereformer(os.path.join(out, "sphere_car_q1.onnx"), valid, alter={"car_q1": (TensorProto.INT32, [c1, 2])})
    sphereformer(os.path.join(out, "sphere_sph_r0_int.onnx"), valid,
                 alter={"sph_r0": (TensorProto.INT32, [valid["num_points"]])})
    zero_cap = json.loads(json.dumps(valid))
    zero_cap["adapter"]["caps"]["C"] = [None, 4096, 1024, 256, 0]
    sphereformer(os.path.join(out, "sphere_caps_zero.onnx"), zero_cap, graph_manifest=valid)
    no_window = json.loads(json.dumps(valid))
    del no_window["adapter"]["window"]
    sphereformer(os.path.join(out, "sphere_no_window.onnx"), no_window, graph_manifest=valid)


def engine_models(out):
    # Shapes and element types: open axes, a declared 0, int32 / int64 / double inputs.
    nodes = [
        helper.make_node("ReduceMean", ["points"], ["mean"], axes=[1], keepdims=0),
        helper.make_node("Add", ["i64", "i64"], ["twice"]),
        helper.make_node("Cast", ["i32"], ["i32f"], to=TensorProto.FLOAT),
        helper.make_node("Cast", ["dbl"], ["dblf"], to=TensorProto.FLOAT),
        helper.make_node("Add", ["i32f", "dblf"], ["mixed"]),
        helper.make_node("Identity", ["zero"], ["zero_out"]),
    ]
    graph = helper.make_graph(
        nodes, "io_shapes",
        [vi("points", TensorProto.FLOAT, ["N", 3, "P"]), vi("zero", TensorProto.FLOAT, [0, 0, 2]),
         vi("i32", TensorProto.INT32, ["N", 2]), vi("i64", TensorProto.INT64, ["N", 2]),
         vi("dbl", TensorProto.DOUBLE, ["N", 2])],
        [vi("mean", TensorProto.FLOAT, ["N", "P"]), vi("twice", TensorProto.INT64, ["N", 2]),
         vi("mixed", TensorProto.FLOAT, ["N", 2]), vi("zero_out", TensorProto.FLOAT, [0, 0, 2])])
    save(os.path.join(out, "io_shapes.onnx"), graph,
         {"ravel.manifest": '{"model_name": "PointNet"}', "author": "ravel tests"})

    # Tensors over caller buffers of the three element types: y = a + b + c, z = c + c.
    nodes = [
        helper.make_node("Cast", ["b"], ["bf"], to=TensorProto.FLOAT),
        helper.make_node("Cast", ["c"], ["cf"], to=TensorProto.FLOAT),
        helper.make_node("Add", ["a", "bf"], ["ab"]),
        helper.make_node("Add", ["ab", "cf"], ["y"]),
        helper.make_node("Add", ["c", "c"], ["z"]),
    ]
    graph = helper.make_graph(
        nodes, "typed",
        [vi("a", TensorProto.FLOAT, ["N", 3]), vi("b", TensorProto.INT32, ["N", 3]), vi("c", TensorProto.INT64, ["N", 3])],
        [vi("y", TensorProto.FLOAT, ["N", 3]), vi("z", TensorProto.INT64, ["N", 3])])
    save(os.path.join(out, "typed.onnx"), graph)

    # A graph that loads but fails at run time unless its input holds a multiple of 14 values.
    runfail_manifest = {"model_name": "PointNet", "in_channels": 3, "num_classes": 2, "num_points": 100}
    nodes = [const("shape", np.array([-1, 7, 2], dtype=np.int64)),
             helper.make_node("Reshape", ["points", "shape"], ["logits"])]
    graph = helper.make_graph(nodes, "runfail", [vi("points", TensorProto.FLOAT, ["N", 3, "P"])],
                              [vi("logits", TensorProto.FLOAT, ["N", "P", "K"])])
    save_segmentation(os.path.join(out, "runfail.onnx"), graph, runfail_manifest, sidecar=False)

    # Segmentation graphs.
    pointnet(os.path.join(out, "pointnet_i.onnx"), 4, POINTNET_MANIFEST, sidecar=True)
    pointnet(os.path.join(out, "pointnet_nan.onnx"), 4, POINTNET_MANIFEST, transform="Sqrt")
    pointnet(os.path.join(out, "pointnet_classes_first.onnx"), 4, POINTNET_MANIFEST, classes_first=True)
    pointnet(os.path.join(out, "pointnet_fixed1.onnx"), 4, POINTNET_MANIFEST, fixed_points=1)
    fkaconv(os.path.join(out, "fkaconv_i.onnx"), FKACONV_MANIFEST)
    # Graph inputs whose synthetic warm-up tensors would need far more than 2 GB: fixed to
    # [N, 4096, 2^28], and [N, C, P] with both C and P open, filled from num_points.
    wide = dict(POINTNET_MANIFEST, in_channels=4096)
    wide["preprocessing"] = dict(POINTNET_MANIFEST["preprocessing"], feature_columns=["intensity"] * 4093)
    pointnet_first_channel(os.path.join(out, "pointnet_wide_fixed.onnx"), 4096, 1 << 28, wide)
    for name, points in (("pointnet_open_1m.onnx", 1 << 20), ("pointnet_open_60k.onnx", 60000)):
        pointnet_first_channel(os.path.join(out, name), "C", "P", dict(POINTNET_MANIFEST, num_points=points))
    fkaconv(os.path.join(out, "fkaconv_feat4.onnx"), FKACONV_MANIFEST, feature_channels=4)
    # Three index tables of 768 MiB each: every one fits the 2 GB of synthetic input, together
    # they do not.
    fkaconv(os.path.join(out, "fkaconv_wide_tables.onnx"), FKACONV_MANIFEST, wide_tables=3)
    # A graph input whose name is far longer than a message quotes.
    long_name = "x" * 1000
    graph = helper.make_graph([helper.make_node("Identity", [long_name], ["logits"])], "long_name",
                              [vi(long_name, TensorProto.FLOAT, ["N", "P", 2])],
                              [vi("logits", TensorProto.FLOAT, ["N", "P", 2])])
    save_segmentation(os.path.join(out, "pointnet_long_input_name.onnx"), graph, POINTNET_MANIFEST, sidecar=False)
    sphere_models(out)
    with open(os.path.join(out, "not_a_model.onnx"), "w") as f:
        f.write('{"this is": "not an onnx model"}\n')


class _Layers:
    """Nodes and random weights of a network (scaled by 1/sqrt(fan-in), fixed seed)."""

    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)
        self.nodes = []
        self.weights = []
        self.count = 0

    def const(self, array):
        self.count += 1
        name = "w%d" % self.count
        self.weights.append(numpy_helper.from_array(array, name=name))
        return name

    def node(self, op, inputs, **attrs):
        self.count += 1
        out = "%s%d" % (op.lower(), self.count)
        self.nodes.append(helper.make_node(op, inputs, [out], **attrs))
        return out

    def matrix(self, cin, cout):
        return self.const((self.rng.standard_normal((cin, cout)) / np.sqrt(cin)).astype(np.float32))

    def dense(self, x, cin, cout, relu=True):
        """x: [..., cin] -> [..., cout]."""
        b = self.const((0.01 * self.rng.standard_normal(cout)).astype(np.float32))
        y = self.node("Add", [self.node("MatMul", [x, self.matrix(cin, cout)]), b])
        return self.node("Relu", [y]) if relu else y

    def parameters(self):
        return sum(int(np.prod(t.dims)) for t in self.weights if t.data_type == TensorProto.FLOAT)


def _save_network(path, layers, name, inputs, logits, manifest):
    layers.nodes.append(helper.make_node("Identity", [logits], ["logits"]))
    graph = helper.make_graph(layers.nodes, name, inputs, [vi("logits", TensorProto.FLOAT, ["N", "P", 2])],
                              initializer=layers.weights)
    save_segmentation(path, graph, manifest, sidecar=False)
    return layers.parameters()


def pointnet_network(path, manifest):
    """PointNet segmentation network with its published widths: shared MLP 64-64, the 64x64
    feature transform (T-net 64-128-1024, max pool, 512-256-4096), MLP 64-128-1024, max pool,
    the per-point head over the 1088 local and global channels 512-256-128, and the class layer.
    The head's first layer is split into its local and global halves (the same product as the
    concatenation, without broadcasting the global vector to every point first)."""
    L = _Layers(7)
    c = manifest["in_channels"]
    x = L.node("Transpose", ["points"], perm=[0, 2, 1])  # [N, P, C]
    x = L.dense(L.dense(x, c, 64), 64, 64)
    t = L.dense(L.dense(L.dense(x, 64, 64), 64, 128), 128, 1024)
    t = L.node("ReduceMax", [t], axes=[1], keepdims=0)  # [N, 1024]
    t = L.dense(L.dense(L.dense(t, 1024, 512), 512, 256), 256, 64 * 64, relu=False)
    t = L.node("Reshape", [t, L.const(np.array([-1, 64, 64], dtype=np.int64))])
    t = L.node("Add", [t, L.const(np.eye(64, dtype=np.float32))])
    local = L.node("MatMul", [x, t])  # [N, P, 64]
    g = L.dense(L.dense(local, 64, 128), 128, 1024)
    g = L.node("ReduceMax", [g], axes=[1], keepdims=1)  # [N, 1, 1024]
    h = L.node("Add", [L.node("MatMul", [local, L.matrix(64, 512)]), L.node("MatMul", [g, L.matrix(1024, 512)])])
    h = L.node("Relu", [L.node("Add", [h, L.const(np.zeros(512, dtype=np.float32))])])
    h = L.dense(L.dense(h, 512, 256), 256, 128)
    logits = L.dense(h, 128, manifest["num_classes"], relu=False)
    inputs = [vi("points", TensorProto.FLOAT, ["N", c, "P"])]
    return _save_network(path, L, "pointnet_network", inputs, logits, manifest)


def fkaconv_network(path, manifest, widths=(64, 64, 128, 256, 256)):
    """FKAConv-style encoder-decoder over the engine's neighbour tables: a point-wise stem, a
    convolution over each point's k neighbours at full resolution, one down-sampling
    convolution per stage (support points gather their k neighbours from the level above,
    weights over k x C_in inputs as the kernel's), and a decoder that takes each level's
    nearest coarse feature, joins it with the skip features and mixes them."""
    L = _Layers(11)
    stages = manifest["adapter"]["stage_npoints"]
    k = manifest["adapter"]["num_neighbors"]
    cin = manifest["in_channels"]
    inputs = fkaconv_inputs(manifest, cin)
    last = L.const(np.array([3], dtype=np.int64))
    flat = L.const(np.array([0, 0, -1], dtype=np.int64))

    def conv(x, table, c_in, c_out):
        idx = L.node("Unsqueeze", ["idx%d" % table, last])  # [N, R, k, 1]
        g = L.node("GatherND", [x, idx], batch_dims=1)  # [N, R, k, C]
        return L.dense(L.node("Reshape", [g, flat]), k * c_in, c_out)

    x = L.dense(L.node("Transpose", ["features"], perm=[0, 2, 1]), cin, widths[0])
    levels = [conv(x, 0, widths[0], widths[0])]
    for s in range(len(stages)):
        levels.append(conv(levels[-1], 2 + 2 * s, widths[s], widths[s + 1]))
    # The self and down tables (two per level, input included) come first, then the up tables,
    # coarse to fine, one neighbour each.
    up_tables = [2 + 2 * len(stages) + i for i in range(len(stages))]
    y = levels[-1]
    c_y = widths[len(stages)]
    for i, table in enumerate(up_tables):
        fine = len(stages) - 1 - i  # level receiving the features
        idx = L.node("Unsqueeze", ["idx%d" % table, last])  # [N, R, 1, 1]
        up = L.node("Reshape", [L.node("GatherND", [y, idx], batch_dims=1), flat])
        joined = L.node("Concat", [up, levels[fine]], axis=2)
        y = L.dense(joined, c_y + widths[fine], widths[fine])
        c_y = widths[fine]
    logits = L.dense(y, c_y, manifest["num_classes"], relu=False)
    return _save_network(path, L, "fkaconv_network", inputs, logits, manifest)


def network_models(out):
    """PointNet- and FKAConv-style graphs of real size (random weights) for the patch-loop
    benchmarks; written at build time, never shipped or tested against labels."""
    pn = dict(POINTNET_MANIFEST, num_points=4096)
    fk = dict(FKACONV_MANIFEST, num_points=4096)
    fk["adapter"] = dict(FKACONV_MANIFEST["adapter"], stage_npoints=[1024, 256, 64, 16], num_neighbors=16)
    for name, build, manifest in (("pointnet_network.onnx", pointnet_network, pn),
                                  ("fkaconv_network.onnx", fkaconv_network, fk)):
        params = build(os.path.join(out, name), manifest)
        print("%s: %.2f M parameters" % (name, params / 1e6))


def sample_model(out):
    manifest = dict(POINTNET_MANIFEST)
    manifest["num_points"] = 1024
    pointnet(os.path.join(out, "ravel_sample_pointnet.onnx"), 4, manifest, sidecar=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out")
    parser.add_argument("--sample")
    parser.add_argument("--networks")
    parser.add_argument("--stamp")
    parser.add_argument("--external-data", nargs="+", metavar="MODEL LOCATION")
    parser.add_argument("--placement", default="initializer", choices=["initializer", "constant", "subgraph", "sparse"])
    parser.add_argument("--file-per-tensor", action="store_true")
    parser.add_argument("--weights-last", action="store_true")
    args = parser.parse_args()
    if args.external_data:
        if len(args.external_data) < 2:
            parser.error("--external-data takes a model and at least one location")
        pointnet_external(args.external_data[0], args.external_data[1:], args.placement, args.file_per_tensor,
                          args.weights_last)
    if args.out:
        os.makedirs(args.out, exist_ok=True)
        engine_models(args.out)
    if args.sample:
        os.makedirs(args.sample, exist_ok=True)
        sample_model(args.sample)
    if args.networks:
        os.makedirs(args.networks, exist_ok=True)
        network_models(args.networks)
    if args.stamp:
        with open(args.stamp, "w") as f:
            f.write("ok\n")


if __name__ == "__main__":
    main()
