"""Edits .tflite model files through the runtime's schema, for the model adaptation scripts.

flatc turns the model into JSON (`load`), the script appends tensors and
operators with `Graph`, flatc turns the JSON back into a model (`save`). Only
the fields of platform/tflite/schema/tflite_model.fbs survive, which are the
ones the runtime reads.
"""
import json
import os
import shutil
import struct
import subprocess
import tempfile

FLOAT32, INT32 = 0, 2


class FlatcError(Exception):
    pass


def _flatc(cmd):
    try:
        subprocess.run(cmd, check=True, capture_output=True)
    except subprocess.CalledProcessError as e:
        raise FlatcError(e.stderr.decode(errors="replace").strip()) from None


def load(flatc, schema, path):
    tmp = tempfile.mkdtemp(prefix="tflite-graph-")
    try:
        _flatc([flatc, "--json", "--strict-json", "--raw-binary", "-o", tmp, schema, "--", path])
        with open(os.path.join(tmp, os.path.splitext(os.path.basename(path))[0] + ".json")) as f:
            return json.load(f)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def save(flatc, schema, model, path):
    tmp = tempfile.mkdtemp(prefix="tflite-graph-")
    try:
        edited = os.path.join(tmp, "edited.json")
        with open(edited, "w") as f:
            json.dump(model, f)
        _flatc([flatc, "--no-warnings", "-b", "-o", tmp, schema, edited])
        # flatc names the binary after the schema's file extension (none: .bin).
        binary = [n for n in os.listdir(tmp) if n.startswith("edited.") and n != "edited.json"]
        os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
        shutil.move(os.path.join(tmp, binary[0]), path)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


class Graph:
    """The first subgraph of a decoded model, with helpers to append to it."""

    def __init__(self, model, prefix):
        self.m = model
        self.sg = model["subgraphs"][0]
        self.prefix = prefix

    def tensor(self, shape, ttype=FLOAT32, data=None, name=None):
        t = {"shape": list(shape), "name": name or "%s/t%d" % (self.prefix, len(self.sg["tensors"]))}
        if ttype != FLOAT32:
            t["type"] = ttype
        self.m["buffers"].append({"data": list(data)} if data is not None else {})
        t["buffer"] = len(self.m["buffers"]) - 1
        self.sg["tensors"].append(t)
        return len(self.sg["tensors"]) - 1

    def floats(self, shape, values):
        return self.tensor(shape, FLOAT32, struct.pack("<%df" % len(values), *values))

    def ints(self, values, shape=None):
        return self.tensor([len(values)] if shape is None else shape, INT32,
                           struct.pack("<%di" % len(values), *values))

    def code(self, builtin, custom=None):
        codes = self.m["operator_codes"]
        for i, c in enumerate(codes):
            effective = max(c.get("deprecated_builtin_code", 0), c.get("builtin_code", 0))
            if effective == builtin and c.get("custom_code") == custom:
                return i
        entry = {"deprecated_builtin_code": min(builtin, 127), "version": 1, "builtin_code": builtin}
        if custom:
            entry["custom_code"] = custom
        codes.append(entry)
        return len(codes) - 1

    def op(self, builtin, inputs, outputs, options=None, custom=None, custom_options=None):
        o = {"opcode_index": self.code(builtin, custom), "inputs": list(inputs), "outputs": list(outputs)}
        if options:
            o["builtin_options_type"], o["builtin_options"] = options
        if custom_options is not None:
            o["custom_options"] = list(custom_options)
        self.sg["operators"].append(o)

    def output_named(self, name):
        for t in self.sg["outputs"]:
            if self.sg["tensors"][t]["name"] == name:
                return t
        raise SystemExit("%s: the model has no output named %s" % (self.prefix, name))
