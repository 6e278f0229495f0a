#!/usr/bin/env python3
"""Writes the small ONNX graphs that the segmentation engine's tests, benchmarks and sample use.

Every graph that stands for a segmentation model is derived from its manifest, which is both
embedded as the "ravel.manifest" metadata entry and (where asked) written as the sidecar
file <model>.onnx.meta.json, so the graph and its description always agree.

The segmentation graphs compute their class scores from one feature channel only, so the
expected label of every point is known exactly: class 1 scores 1000 x feature, class 0 scores
0, hence class 1 wherever the feature is positive.

Usage: make_models.py --out DIR            (test and benchmark models)
       make_models.py --sample DIR         (the shipped sample model and its manifest)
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


def fkaconv(path, manifest, feature_channels=None, sidecar=False):
    """FKAConv graph: points, features, sp0..sp3, idx0..idx13; scores from features channel 0."""
    stages = manifest["adapter"]["stage_npoints"]
    k = manifest["adapter"]["num_neighbors"]
    cin = feature_channels or manifest["in_channels"]
    inputs = [vi("points", TensorProto.FLOAT, ["N", 3, "P"]), vi("features", TensorProto.FLOAT, ["N", cin, "P"])]
    for s, size in enumerate(stages):
        inputs.append(vi("sp%d" % s, TensorProto.FLOAT, ["N", 3, size]))
    rows = ["P", "P"]
    for s, size in enumerate(stages):
        rows += [size, size]
    tables = [(r, k) for r in rows] + [(stages[2], 1), (stages[1], 1), (stages[0], 1), ("P", 1)]
    for t, (r, kk) in enumerate(tables):
        inputs.append(vi("idx%d" % t, TensorProto.INT64, ["N", r, kk]))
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
    fkaconv(os.path.join(out, "fkaconv_feat4.onnx"), FKACONV_MANIFEST, feature_channels=4)
    with open(os.path.join(out, "not_a_model.onnx"), "w") as f:
        f.write('{"this is": "not an onnx model"}\n')


def sample_model(out):
    manifest = dict(POINTNET_MANIFEST)
    manifest["num_points"] = 1024
    pointnet(os.path.join(out, "ravel_sample_pointnet.onnx"), 4, manifest, sidecar=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out")
    parser.add_argument("--sample")
    parser.add_argument("--stamp")
    args = parser.parse_args()
    if args.out:
        os.makedirs(args.out, exist_ok=True)
        engine_models(args.out)
    if args.sample:
        os.makedirs(args.sample, exist_ok=True)
        sample_model(args.sample)
    if args.stamp:
        with open(args.stamp, "w") as f:
            f.write("ok\n")


if __name__ == "__main__":
    main()
