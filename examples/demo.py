"""tervox in a minute: build tensors and a composite, save them with metadata, load them back,
then stream them over a socket, and share one NumPy array's memory with NumPy, PyTorch and a
capsule consumer."""

import os
import socket
import struct
import tempfile
import threading

import numpy as np

import tervox


def tensor_from(array):
    """A tervox tensor holding a copy of a NumPy array's bytes."""
    dtype = getattr(tervox, array.dtype.name)
    return tervox.Tensor(array.tobytes(), dtype, list(array.shape))


def tile(column):
    """One 4x2 tile of a 4x4 float32 matrix, with its place in the whole."""
    values = np.arange(8, dtype=np.float32).reshape(4, 2) + 10 * column
    shard = tervox.Shard(parent_shape=[4, 4], shard_offset=[0, column])
    return tervox.Tensor(values.tobytes(), tervox.float32, [4, 2], shard=shard)


print(f"tervox {tervox.__version__}\n")

weights = tensor_from(np.linspace(-1, 1, 12, dtype=np.float32).reshape(3, 4))
bias = tensor_from(np.array([0.5, -0.25, 0.125], dtype=np.float32))
steps = tensor_from(np.arange(5, dtype=np.int64))
# int8 values with a scale and zero point: the real value is 0.05 * (q - 3).
quantized = tervox.Tensor(bytes([3, 13, 23, 253]), tervox.int8, [4],
                          quantization=tervox.PerTensorAffine(0.05, 3))
# A 3x3 sparse matrix in CSR form: values, column indices and row pointers.
sparse = tervox.Tensor(struct.pack("3f", 1.0, 2.0, 3.0), tervox.float32, [3, 3], layout=tervox.CsrLayout(3),
                       aux_buffers=[struct.pack("3q", 0, 2, 1), struct.pack("4q", 0, 2, 2, 3)])
# A composite: one 4x4 matrix made of two tiles, stored as its head and two members.
matrix = tervox.Composite("partition", shape=[4, 4], dtype=tervox.float32, members=[tile(0), tile(2)])

tensors = {"layer.weight": weights, "layer.bias": bias, "steps": steps, "quantized": quantized,
           "sparse": sparse, "matrix": matrix}
metadata = {"model": "demo", "epoch": 3, "learning_rate": 0.001, "converged": False,
            "tags": ["small", "example"], "checksum": bytes.fromhex("c0ffee")}

with tempfile.TemporaryDirectory() as folder:
    path = os.path.join(folder, "model.tvox")
    tervox.save(path, tensors, kv=metadata)
    print(f"saved {len(tensors)} entries and {len(metadata)} metadata keys to model.tvox "
          f"({os.path.getsize(path)} bytes)\n")

    loaded = tervox.load(path)
    print("loaded:")
    for name, value in loaded.items():
        same = value == tensors[name] if isinstance(value, tervox.Composite) else (
            value.descriptor == tensors[name].descriptor)
        print(f"  {name:<13} {'same descriptor' if same else 'DIFFERENT'}")
        print("    " + repr(value).replace("\n", "\n    "))
    members = loaded["matrix"].members
    print(f"\n  matrix has {len(members)} members; member 1 sits at {members[1].shard.shard_offset} "
          f"of {members[1].shard.parent_shape}")
    print(f"  quantized: {loaded['quantized'].quantization}")

    print("\nmetadata:")
    for key, value in tervox.load_kv(path).items():
        print(f"  {key:<13} {value!r}")

    only = tervox.load(path, names=["layer.bias", "matrix.1"])
    print(f"\nload(names=[...]) picks entries, composite members included: {list(only)}")

    try:
        tervox.save(path, {"layer.weight": weights, "bad": "not a tensor"})
    except tervox.UnsupportedError as e:
        print(f"a refused save leaves the file as it was: {e}")
    print(f"still loads: {list(tervox.load(path))}")

# Streaming: a writer on one end of a socket pair, a reader on the other. Each item arrives as
# soon as its bytes have; the writer runs on a thread of its own, so neither side waits for the
# other to finish.
sender, receiver = socket.socketpair()


def send():
    with tervox.StreamWriter(sender) as writer:
        for value in tensors.values():
            writer.write(value)
    sender.shutdown(socket.SHUT_WR)  # the writer closed its own descriptor; end the stream


thread = threading.Thread(target=send)
thread.start()
with receiver, tervox.StreamReader(receiver) as reader:
    received = list(reader)
print(f"\nstreamed {len(received)} items over a socket pair:")
for name, value in zip(tensors, received):
    same = value == tensors[name] if isinstance(value, tervox.Composite) else (
        value.descriptor == tensors[name].descriptor)
    print(f"  {name:<13} {'same descriptor' if same else 'DIFFERENT'} ({type(value).__name__})")
thread.join()
sender.close()

# The zero-copy bridge: the same bytes seen from NumPy, PyTorch and a native capsule consumer.
with tervox.aligned_allocator():  # 64-byte aligned arrays can be shared as they are
    source = np.arange(6, dtype=np.float32).reshape(2, 3)
shared = tervox.from_numpy(source, copy=False)
views = {"np.asarray(t)": np.asarray(shared), "tervox.from_tervox(t)": np.asarray(tervox.from_tervox(shared))}
try:
    import torch
    views["torch.from_dlpack(t)"] = torch.from_dlpack(shared).numpy()
except ImportError:
    pass
source[0, 0] = 42.0  # one write through NumPy, seen by every view
print("\nzero-copy views of one NumPy array:")
for name, view in views.items():
    print(f"  {name:<22} {'shares its memory' if view[0, 0] == 42.0 else 'COPIED'}")
