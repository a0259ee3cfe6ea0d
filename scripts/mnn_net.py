"""Writes .mnn nets with the field ids of platform/mnn/schema/mnn_model.fbs, for
the fuzz seeds and the model adaptation scripts.

`Net` states operators in order; `finish` writes a new file. `Net.extending`
starts from an existing file whose bytes stay in the new one unchanged: the new
root lists the file's own operators and tensor names (the tables already in it)
followed by the ones added.
"""
import struct

import flatbuffers

# Operator codes and parameter kinds (union values) of the schema.
OP = {"Input": 34, "Const": 11, "Convolution": 12, "Pooling": 47, "Interp": 35, "Eltwise": 22, "Permute": 46,
      "ConvertTensor": 129, "Reshape": 73, "Softmax": 85, "Slice": 83, "Concat": 10, "DetectionPostProcess": 116}
PARAMS = {"Axis": 4, "Blob": 7, "Conv": 9, "Eltwise": 14, "Input": 21, "Resize": 22, "Permute": 29, "Pool": 31,
          "Reshape": 55, "Slice": 61, "Convert": 66, "Detection": 82}
DT_FLOAT, DT_INT32 = 1, 3
NCHW, NHWC, NC4HW4 = 0, 1, 2


def _u32(data, at):
    return struct.unpack_from("<I", data, at)[0]


def _fields(data, table):
    """Absolute positions of the fields of the table at `table` (0 where unset)."""
    vt = table - struct.unpack_from("<i", data, table)[0]
    vlen = struct.unpack_from("<H", data, vt)[0]
    offs = [struct.unpack_from("<H", data, vt + 4 + 2 * k)[0] for k in range((vlen - 4) // 2)]
    return [table + o if o else 0 for o in offs]


def _targets(data, field):
    """The positions a vector of offsets at `field` points to."""
    vec = field + _u32(data, field)
    return [vec + 4 + 4 * k + _u32(data, vec + 4 + 4 * k) for k in range(_u32(data, vec))]


class Net:
    def __init__(self, size=1 << 16):
        self.b = flatbuffers.Builder(size)
        self.b.ForceDefaults(True)
        self.names = []      # tensor names, in index order
        self.name_refs = []  # offsets of the name strings
        self.ops = []        # offsets of the operator tables
        self.source = 3      # ONNX

    @classmethod
    def extending(cls, data):
        """A net that starts as the file `data` (its operators and tensors)."""
        if len(data) % 16:
            data = data + bytes(16 - len(data) % 16)
        net = cls(len(data) + (1 << 20))
        b = net.b
        # The file's bytes at the end of the new buffer: a position p in them
        # is (size - p) from the buffer's end, as the builder counts.
        b.Prep(16, len(data))
        b.head -= len(data)
        b.Bytes[b.head:b.head + len(data)] = data
        end = b.Offset()
        root = _u32(data, 0)
        f = _fields(data, root)
        net.ops = [end - p for p in _targets(data, f[3])]
        for p in _targets(data, f[7]):
            n = _u32(data, p)
            net.names.append(data[p + 4:p + 4 + n].decode())
            net.name_refs.append(end - p)
        if len(f) > 6 and f[6]:
            net.source = data[f[6]]
        return net

    def t(self, name):
        """The index of the tensor of this name, added on first use."""
        if name in self.names:
            return self.names.index(name)
        self.names.append(name)
        self.name_refs.append(None)
        return len(self.names) - 1

    def vec(self, values, kind="i"):
        b = self.b
        put = {"i": b.PrependInt32, "f": b.PrependFloat32, "o": b.PrependUOffsetTRelative}[kind]
        b.StartVector(4, len(values), 4)
        for v in reversed(values):
            put(v)
        return b.EndVector()

    def table(self, fields):
        """fields: (slot, kind, value), kind "i32", "f32", "u8" or "off"."""
        b = self.b
        b.StartObject(max(f[0] for f in fields) + 1)
        for slot, kind, value in fields:
            if kind == "i32":
                b.PrependInt32Slot(slot, value, 0)
            elif kind == "f32":
                b.PrependFloat32Slot(slot, value, 0.0)
            elif kind == "u8":
                b.PrependUint8Slot(slot, value, 0)
            else:
                b.PrependUOffsetTRelativeSlot(slot, value, 0)
        return b.EndObject()

    def op(self, kind, name, ins, outs, params=None, fields=None):
        """An operator of kind `kind` (a key of OP) with the parameter table
        `fields` of kind `params` (a key of PARAMS)."""
        table = self.table(fields) if fields is not None else None
        n = self.b.CreateString(name)
        i, o = self.vec([self.t(x) for x in ins]), self.vec([self.t(x) for x in outs])
        f = [(0, "off", i), (3, "off", n), (4, "off", o), (5, "i32", OP[kind])]
        if table is not None:
            f += [(1, "u8", PARAMS[params]), (2, "off", table)]
        self.ops.append(self.table(f))

    def blob(self, name, dims, values, element=DT_FLOAT):
        slot = 7 if element == DT_FLOAT else 5
        data = self.vec(values, "f" if element == DT_FLOAT else "i")
        self.op("Const", name, [], [name], "Blob",
                [(0, "off", self.vec(dims)), (1, "u8", NCHW), (2, "i32", element), (slot, "off", data)])

    def finish(self, outputs=None):
        b = self.b
        refs = [r if r is not None else b.CreateString(n) for n, r in zip(self.names, self.name_refs)]
        fields = [(3, "off", self.vec(self.ops, "o")), (6, "u8", self.source), (7, "off", self.vec(refs, "o")),
                  (8, "i32", len(self.names))]
        if outputs:
            fields.append((4, "off", self.vec([b.CreateString(n) for n in outputs], "o")))
        b.Finish(self.table(fields))
        return bytes(b.Output())
