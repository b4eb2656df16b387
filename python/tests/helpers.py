"""Tensors, descriptor patches, file-layout readers and child processes that several test modules
share."""

import os
import shutil
import struct
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

import tervox

F32 = tervox.float32

SYNC_TEXT = (
    "{} cannot hand out the bytes of buffer {}: it declares sync_mode '{}', so a consumer must wait on the "
    "producer's device event first, and this binding cannot. Relay the tensor instead \u2014 __tervox__ and "
    "StreamWriter.write pass it on unchanged."
)


def bindtest():
    return pytest.importorskip("_tervox_bindtest")


# ---- tensors ------------------------------------------------------------------------------------

def f32(shape, layout=None, device=None, values=None):
    n = 1
    for d in shape:
        n *= d
    data = struct.pack(f"{n}f", *(values if values is not None else range(n)))
    kw = {"layout": layout} if layout is not None else {}
    return tervox.Tensor(data, F32, list(shape), device, **kw)


def csr(values=(5, 7), col=(0, 1), ptr=(0, 1, 2), shape=(2, 2)):
    # [[5, 0], [0, 7]]
    return tervox.Tensor(struct.pack(f"{len(values)}f", *values), F32, list(shape),
                         layout=tervox.CsrLayout(len(values)),
                         aux_buffers=[struct.pack(f"{len(col)}Q", *col), struct.pack(f"{len(ptr)}Q", *ptr)])


def coo():
    return tervox.Tensor(struct.pack("2f", 5, 7), F32, [2, 2], layout=tervox.CooLayout(2),
                         aux_buffers=[struct.pack("4Q", 0, 0, 1, 1)])


def aligned(data):
    """A memoryview of `data` copied to a 64-byte boundary of a bytearray it keeps alive."""
    room = bytearray(len(data) + 64)
    off = -bindtest().buffer_address(room) % 64
    view = memoryview(room)[off:off + len(data)]
    view[:] = data
    return view


# ---- tensors over decoded descriptors, whose buffer sizes are checked against the table only ------

def patched(t, *, shape=None, buffers=None, sizes=None, sync=None, byte_offset=None):
    """The tensor's encoding with its shape, buffer count, entry sizes, sync bytes or byte offset replaced."""
    enc = bytearray(t.descriptor.encode())
    rank = int.from_bytes(enc[16:20], "little")
    if byte_offset is not None:
        enc[20 + 8 * rank:28 + 8 * rank] = byte_offset.to_bytes(8, "little")
    n = t.buffer_count
    table = enc[len(enc) - 16 * n:]
    head = enc[:len(enc) - 16 * n - 1]
    if shape is not None:
        head = head[:16] + len(shape).to_bytes(4, "little") + b"".join(
            d.to_bytes(8, "little") for d in shape) + head[20 + 8 * rank:]
    rows = [bytearray(table[16 * i:16 * i + 16]) for i in range(n)]
    if buffers is not None:
        rows = rows[:buffers]
    for i, size in (sizes or {}).items():
        rows[i][0:8] = size.to_bytes(8, "little")
    for i, mode in (sync or {}).items():
        rows[i][13] = mode
    out = head + bytes([len(rows)]) + b"".join(rows)
    out[6:10] = len(out).to_bytes(4, "little")
    return bytes(out)


def over(t, sources, host_writable=True, host_readable=True, **patch):
    """A tensor with t's descriptor (patched) whose buffers borrow `sources` with the rights given."""
    return bindtest().tensor_over(patched(t, **patch), sources, host_writable, host_readable)


def named(exc, name):
    # The test extension carries its own copies of the exception classes.
    return type(exc).__qualname__ == name


# ---- container files ----------------------------------------------------------------------------

def read_index(data):
    """The index entries of a container file as [name, desc_off, desc_len, data_off, data_len]."""
    offset, _length = struct.unpack_from("<QQ", data, len(data) - 40)
    (count,) = struct.unpack_from("<Q", data, offset)
    pos, entries = offset + 8, []
    for _ in range(count):
        (n,) = struct.unpack_from("<H", data, pos)
        name = data[pos + 2:pos + 2 + n].decode()
        fields = struct.unpack_from("<QIQQ", data, pos + 2 + n)
        entries.append([name, *fields])
        pos += 2 + n + 32
    return entries


def write_with_index(path, data, entries, hole=0):
    """Writes the file's records with a new index (the CRC flag cleared), after a sparse hole."""
    index_offset = struct.unpack_from("<Q", data, len(data) - 40)[0]
    kv_offset, kv_length = struct.unpack_from("<QI", data, len(data) - 24)
    body = bytearray(data[:index_offset])
    body[12:16] = struct.pack("<I", struct.unpack_from("<I", body, 12)[0] & ~0x04)
    index = struct.pack("<Q", len(entries))
    for name, *fields in entries:
        index += struct.pack("<H", len(name)) + name.encode() + struct.pack("<QIQQI", *fields, 0)
    trailer = struct.pack("<QQQII", len(body) + hole, len(index), kv_offset, kv_length, 0) + b"\0\0\0\0TVOX"
    with open(path, "wb") as f:
        f.write(body)
        f.seek(hole, os.SEEK_CUR)
        f.write(index + trailer)


# --- child processes ----------------------------------------------------------------------------

def in_unprivileged_child(fn):
    """fn() in a forked child that has become uid and gid 65534; its repr, or its exception as
    "Type: text"."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(r)
            os.setgroups([])
            os.setgid(65534)
            os.setuid(65534)
            out = repr(fn())
        except BaseException as e:  # noqa: B036 - everything goes back to the parent
            out = f"{type(e).__name__}: {e}"
        os.write(w, out.encode())
        os._exit(0)
    os.close(w)
    with os.fdopen(r) as f:
        out = f.read()
    os.waitpid(pid, 0)
    return out


# The opening of a script run by in_mount_namespace: its own mount namespace, in which
# small_fs(folder, size) mounts a file system of that size and bind(source, target) mounts a file
# or folder over another; every mount vanishes with the process.
_MOUNTS = """
import ctypes, os, sys
_libc = ctypes.CDLL(None, use_errno=True)

def _mount(source, target, fstype, flags, data):
    if _libc.mount(source, target, fstype, flags, data) != 0:
        print("cannot mount here:", os.strerror(ctypes.get_errno()))
        sys.exit(77)

if _libc.unshare(0x00020000) != 0:  # CLONE_NEWNS
    print("no mount namespace here:", os.strerror(ctypes.get_errno()))
    sys.exit(77)
_mount(None, b"/", None, (1 << 14) | (1 << 18), None)  # MS_REC | MS_PRIVATE: nothing reaches the host

def small_fs(folder, size="8m"):
    _mount(b"tmpfs", os.fsencode(folder), b"tmpfs", 0, f"size={size}".encode())

def bind(source, target):
    _mount(os.fsencode(source), os.fsencode(target), None, 4096, None)  # MS_BIND
"""


def run_script(script, *args, env=None, timeout=120):
    """Runs `script` in a child interpreter and returns its standard output; it must exit 0."""
    result = subprocess.run([sys.executable, "-c", script, *map(str, args)], env=env, capture_output=True,
                            text=True, timeout=timeout)
    assert result.returncode == 0, result.stderr
    return result.stdout


def in_mount_namespace(script, *args, env=None, timeout=120):
    """Runs `script` in a child process with a mount namespace of its own (see _MOUNTS) and returns
    its standard output; skips the test where no namespace or mount can be made."""
    result = subprocess.run([sys.executable, "-c", _MOUNTS + script, *map(str, args)], env=env,
                            capture_output=True, text=True, timeout=timeout)
    if result.returncode == 77:
        pytest.skip(result.stdout.strip())
    assert result.returncode == 0, result.stderr
    return result.stdout


def run_embedded(mode, script, folder, *more_scripts, timeout=60):
    """Runs `script` in an interpreter embedded by native/embedder.c ("thread": on a thread other
    than the process's first; "twice": initialised and finalised twice; "reinit" and
    "subinterpreter": releases by a native consumer, see there), built in `folder` against this
    interpreter's shared library; skips where there is none or no C compiler."""
    config = sysconfig.get_config_vars()
    if not config.get("Py_ENABLE_SHARED") or shutil.which("cc") is None:
        pytest.skip("no shared interpreter library or no C compiler to embed it")
    program = Path(folder) / "embedder"
    if not program.exists():
        subprocess.run(["cc", str(Path(__file__).parent / "native" / "embedder.c"), "-o", str(program),
                        f"-I{config['INCLUDEPY']}", f"-L{config['LIBDIR']}", f"-Wl,-rpath,{config['LIBDIR']}",
                        f"-lpython{config['LDVERSION']}", "-lpthread", "-ldl"], check=True, capture_output=True)
    # The embedded interpreter finds this one's packages (and a sanitizer build's module) first.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([str(program), mode, script, *more_scripts], env=env, capture_output=True, text=True,
                          timeout=timeout)
