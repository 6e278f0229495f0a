#!/usr/bin/env python3
"""Writes the extra ONNX graphs of the plug-in tests, built with the segmentation test models'
own graph helpers so that they agree with the rest of the test models.

Usage: make_plugin_models.py --tools DIR --out DIR --stamp FILE"""
import argparse
import os
import sys


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tools", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--stamp", required=True)
    args = parser.parse_args()
    sys.path.insert(0, args.tools)
    import make_models as mm

    os.makedirs(args.out, exist_ok=True)
    # A PointNet graph whose patch axis is fixed at 64 points: the graph's size wins over the
    # dialog's points per patch.
    mm.pointnet(os.path.join(args.out, "pointnet_fixed64.onnx"), 4, mm.POINTNET_MANIFEST, fixed_points=64)
    with open(args.stamp, "w") as f:
        f.write("ok\n")


if __name__ == "__main__":
    main()
