"""Calls that release the interpreter lock: exit with daemon threads inside them, signals that
arrive during their system calls, small thread stacks, helper threads that cannot start."""

import json
import os
import subprocess
import sys
import time

import pytest

import tervox
from helpers import run_embedded


def run_child(script, *args, env=None, timeout=60):
    return subprocess.run([sys.executable, "-c", script, *map(str, args)], env=env, capture_output=True,
                          text=True, timeout=timeout)


# --- daemon threads inside a call at exit -------------------------------------------------------

DAEMON_AT_EXIT = """
import socket, sys, threading, time, tervox
kind, path = sys.argv[1], sys.argv[2]
t = tervox.Tensor(bytes(1 << 16), tervox.uint8, [1 << 16])
tervox.save(path, {"t": t})
ours, peer = socket.socketpair()
item = tervox.StreamWriter()
item.write(t)
item = item.getvalue()

def load():
    while True:
        tervox.load(path)

def save():
    while True:
        tervox.save(path, {"t": t})

def stream_write():  # the peer drains with plain socket calls
    threading.Thread(target=lambda: [peer.recv(1 << 20) for _ in iter(int, 1)], daemon=True).start()
    w = tervox.StreamWriter(ours)
    while True:
        w.write(t)

def stream_read():  # the peer feeds with plain socket calls
    threading.Thread(target=lambda: [peer.sendall(item) for _ in iter(int, 1)], daemon=True).start()
    for _ in tervox.StreamReader(ours):
        pass

threading.Thread(target=globals()[kind], daemon=True).start()
time.sleep(0.2)
"""


@pytest.mark.parametrize("kind", ["load", "save", "stream_write", "stream_read"])
def test_the_process_exits_cleanly_with_a_daemon_thread_inside_a_call(tmp_path, kind):
    """At finalisation the interpreter stops daemon threads that ask for the lock; one inside our
    call must not take the process down with it."""
    runs = [subprocess.Popen([sys.executable, "-c", DAEMON_AT_EXIT, kind, str(tmp_path / f"{i}.tvox")],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for i in range(6)]
    for p in runs:
        _, err = p.communicate(timeout=60)
        assert (p.returncode, err) == (0, "")


CALLED_AT_FINALISATION = """
import sys, tervox
kind, path = sys.argv[1], sys.argv[2]
t = tervox.Tensor(bytes(16), tervox.uint8, [16])
w = tervox.StreamWriter()

class Flush:
    def __del__(self):  # runs while the interpreter finalises, on the thread finalising it
        tervox.save(path, {"t": t})
        w.write(tervox.load(path)["t"])
        print(len(list(tervox.StreamReader(w.getvalue()))), flush=True)

if kind == "module_global":
    kept = Flush()  # freed when the module is torn down
else:
    cycle = Flush()
    cycle.me = cycle
    del cycle  # freed by the collection at finalisation
"""


@pytest.mark.parametrize("host", ["python", "embedder_thread"])
@pytest.mark.parametrize("kind", ["module_global", "cycle"])
def test_calls_made_by_the_finalising_thread_itself_complete(tmp_path, kind, host):
    """Only other threads are stopped at finalisation: the thread finalising the interpreter (the
    one that initialised it, which an embedder may run on any thread) may still release and
    retake the lock, and must not park for good (a hang at exit)."""
    path = tmp_path / "f.tvox"
    if host == "python":
        result = run_child(CALLED_AT_FINALISATION, kind, path, timeout=30)
        expected = "1\n"
    else:
        script = f"import sys\nsys.argv = ['', {kind!r}, {str(path)!r}]\n" + CALLED_AT_FINALISATION
        result = run_embedded("thread", script, tmp_path, timeout=30)
        expected = "1\nfinalized 0 0\n"
    assert (result.returncode, result.stdout, result.stderr) == (0, expected, "")


# --- releases by native code on threads of its own at exit -------------------------------------

def ending_threads(env):
    """The environment for a child in which the interpreter ends threads by unwinding them through
    our frames: the address sanitizer's teardown of such a thread would check its own write to
    the stack against the poison of the frames passed over, so it is told to leave its alternate
    signal stack alone."""
    if "libasan" in env.get("LD_PRELOAD", ""):
        env = dict(env, ASAN_OPTIONS=":".join(filter(None, [env.get("ASAN_OPTIONS"), "use_sigaltstack=0"])))
    return env


RELEASES_AT_EXIT = """
import ctypes, os, sys, threading, time, tervox
what, where, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
helper = ctypes.CDLL(os.environ["SHIM"])
for f in helper.release_all, helper.release_on_new_thread, helper.release_on_joined_thread:
    f.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t]
api = ctypes.pythonapi
api.PyCapsule_GetContext.restype = api.PyCapsule_GetPointer.restype = ctypes.c_void_p
api.PyCapsule_GetContext.argtypes = [ctypes.py_object]
api.PyCapsule_GetPointer.argtypes = api.PyCapsule_SetName.argtypes = [ctypes.py_object, ctypes.c_char_p]
t = tervox.zeros([4])
handles = (ctypes.c_void_p * count)()
for i in range(count):  # the consumer takes each capsule over, as the protocols say
    if what == "context":
        c = t.__tervox__()
        handles[i] = api.PyCapsule_GetContext(c)
        api.PyCapsule_SetName(c, b"used_tervox_tensor")
    else:
        c = t.__dlpack__()
        handles[i] = api.PyCapsule_GetPointer(c, b"dltensor_versioned")
        api.PyCapsule_SetName(c, b"used_dltensor_versioned")
class Pause:  # freed while the interpreter finalises; a thread waiting for the lock gets it meanwhile
    def __del__(self):
        time.sleep(0.05)
kept = Pause()
destroy = ctypes.cast(ctypes.CDLL(tervox.__file__).tervox_tensor_context_destroy, ctypes.c_void_p)
destroy = destroy if what == "context" else None
if where == "python_thread":
    threading.Thread(target=helper.release_all, args=(destroy, handles, count), daemon=True).start()
elif where == "native_thread":
    helper.release_on_new_thread(destroy, handles, count)
else:  # joined by the library's exit handler, once the interpreter is finalised
    helper.release_on_joined_thread(destroy, handles, count)
for _ in range(10**6):  # keeps the lock but for a switch now and then: the releases wait for it
    pass
"""


@pytest.mark.parametrize("where", ["python_thread", "native_thread"])
@pytest.mark.parametrize("what", ["context", "dlpack"])
def test_releases_on_a_consumer_thread_during_exit_end_cleanly(preload_shim, what, where):
    """A consumer destroying contexts, or calling DLPack deleters, on a thread of its own while the
    interpreter finalises: each release takes the lock, leaks once finalisation has begun, or parks
    when finalisation overtakes its request; none may end the process."""
    env = ending_threads(preload_shim("release_thread.c"))
    runs = [subprocess.Popen([sys.executable, "-c", RELEASES_AT_EXIT, what, where, "20000"], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(8)]
    for p in runs:
        _, err = p.communicate(timeout=120)
        assert (p.returncode, err) == (0, "")


def finish_all(runs, timeout):
    """Waits for every child (killing those still running after `timeout` seconds in all) and
    returns their (status, stderr, seconds taken)."""
    start = time.monotonic()
    results = []
    for p in runs:
        try:
            _, err = p.communicate(timeout=max(0.0, start + timeout - time.monotonic()))
        except subprocess.TimeoutExpired:
            p.kill()
            _, err = p.communicate()
            err = "still running after the bound: " + err
        results.append((p.returncode, err, time.monotonic() - start))
    return results


@pytest.mark.parametrize("unwind_tables", [True, False])
@pytest.mark.parametrize("what", ["context", "dlpack"])
def test_a_consumer_thread_joined_by_an_exit_handler_ends(preload_shim, what, unwind_tables):
    """A library releasing what it was handed on its own thread, joined from its exit handler
    after the interpreter was finalised: a release the interpreter overtakes ends the thread as it
    ends its own, through the library's frames (also frames without unwind tables), so the join
    returns; no run may hang."""
    flags = () if unwind_tables else ("-fno-asynchronous-unwind-tables", "-fno-unwind-tables")
    env = ending_threads(preload_shim("release_thread.c", cflags=flags))
    runs = [subprocess.Popen([sys.executable, "-c", RELEASES_AT_EXIT, what, "joined_thread", "200000"], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(6)]
    # Each run takes about a second alone; a hang is for good.
    for status, err, _ in finish_all(runs, timeout=90):
        assert (status, err) == (0, "")


# --- releases by native code in an interpreter other than the importing one -------------------

# Leaves a consumed tensor context in `context` and a consumed DLPack record in `record`, both over
# a tensor whose memory an array with a __del__ keeps, and the module's file in `module`.
HANDED_OVER = """
import ctypes, sys, numpy as np, tervox

main_modules = sys.modules

class Noisy(np.ndarray):
    def __del__(self):
        import sys  # from the interpreter the release runs in
        print("freed" if sys.modules is main_modules else "freed in another interpreter", flush=True)

with tervox.aligned_allocator():
    a = np.zeros(4, np.float32).view(Noisy)
t = tervox.from_numpy(a, copy=False)
api = ctypes.pythonapi
api.PyCapsule_GetContext.restype = api.PyCapsule_GetPointer.restype = ctypes.c_void_p
api.PyCapsule_GetContext.argtypes = [ctypes.py_object]
api.PyCapsule_GetPointer.argtypes = api.PyCapsule_SetName.argtypes = [ctypes.py_object, ctypes.c_char_p]
c = t.__tervox__()
context = api.PyCapsule_GetContext(c)
api.PyCapsule_SetName(c, b"used_tervox_tensor")
d = t.__dlpack__()
record = api.PyCapsule_GetPointer(d, b"dltensor_versioned")
api.PyCapsule_SetName(d, b"used_dltensor_versioned")
del a, t, c, d
module = tervox.__file__
"""

# Back in the main interpreter: a call that gives the lock up, and so takes deferred releases.
MAIN_AGAIN = """
import os, tempfile, tervox
tervox.save(os.path.join(tempfile.mkdtemp(), "x.tvox"), {"x": tervox.zeros([1])})
print("main", flush=True)
"""


def test_releases_after_the_interpreter_was_initialised_again_leave_the_old_objects_alone(tmp_path):
    """The first interpreter's objects are gone with it: a release made once a new interpreter
    runs must not drop a reference into that one (the old __del__ would run there)."""
    result = run_embedded("reinit", HANDED_OVER, tmp_path, timeout=60)
    assert (result.returncode, result.stdout, result.stderr) == (0, "finalized 0 0\nagain\nfinalized 0 0\n", "")


def test_releases_under_a_sub_interpreter_thread_state_are_deferred_to_the_main_interpreter(tmp_path):
    """An embedder's native code destroys the context and calls the deleter in a sub-interpreter it
    started on the same thread, which holds the lock: waiting for the lock there would never end."""
    result = run_embedded("subinterpreter", HANDED_OVER, tmp_path, MAIN_AGAIN, timeout=60)
    assert (result.returncode, result.stdout, result.stderr) == (0, "freed\nmain\nfinalized 0 0\n", "")


IN_SUBINTERPRETER = HANDED_OVER + '''
import _xxsubinterpreters as interpreters
interpreter = interpreters.create(isolated=False)  # an isolated one starts no threads
interpreters.run_string(interpreter, f"""
import ctypes, threading
def release():
    lib = ctypes.PyDLL({module!r})  # keeps the lock in its calls
    lib.tervox_tensor_context_destroy(ctypes.byref(ctypes.c_void_p({context})))
    class Head(ctypes.Structure):
        _fields_ = [("version", ctypes.c_uint64), ("manager_ctx", ctypes.c_void_p),
                    ("deleter", ctypes.PYFUNCTYPE(None, ctypes.c_void_p))]
    Head.from_address({record}).deleter({record})
if {sys.argv[1]!r} == "own thread":
    release()
else:  # its first thread state is the sub-interpreter's
    thread = threading.Thread(target=release)
    thread.start()
    thread.join()
""")
interpreters.destroy(interpreter)
''' + MAIN_AGAIN


@pytest.mark.parametrize("thread", ["own thread", "thread it started"])
def test_releases_from_python_code_in_a_sub_interpreter_are_deferred_to_the_main_interpreter(thread):
    pytest.importorskip("_xxsubinterpreters")
    result = run_child(IN_SUBINTERPRETER, thread, timeout=60)
    assert (result.returncode, result.stdout, result.stderr) == (0, "freed\nmain\n", "")


# The interpreter ends a daemon thread inside a property our call reads: the object that only our
# frame holds is then freed by no one (its __del__ would run without the lock).
HELD_BY_OUR_FRAME_AT_EXIT = """
import functools, os, sys, threading, time, tervox

class Noisy:
    def __del__(self, write=os.write):
        write(1, b"freed without the lock\\n")

def spin():  # gives the lock up now and then, as any Python code may
    while True:
        pass

class Producer:
    @property
    def __tervox__(self):
        method = functools.partial(spin)
        method.noisy = Noisy()  # freed with the method, which only our call holds
        return method

class Pause:  # freed while the interpreter finalises; a thread waiting for the lock gets it meanwhile
    def __del__(self, sleep=time.sleep):
        sleep(0.05)
# Not a global: the running thread's function keeps this module's globals alive.
sys.modules["pause at exit"] = Pause()
threading.Thread(target=lambda: tervox.from_tervox(Producer()), daemon=True).start()
time.sleep(0.05)
"""


def test_a_thread_ended_inside_python_code_we_called_frees_nothing_without_the_lock():
    runs = [subprocess.Popen([sys.executable, "-c", HELD_BY_OUR_FRAME_AT_EXIT], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True) for _ in range(6)]
    for p in runs:
        out, err = p.communicate(timeout=60)
        assert (p.returncode, out, err) == (0, "", "")


PYTHON_CODE_AT_EXIT = """
import threading, time, tervox

class Duck:  # an array whose attributes run Python code, inside our call
    nbytes = 0
    __array_interface__ = {"data": (0, False), "shape": (0,), "typestr": "<f4", "version": 3}
    @property
    def flags(self):
        for _ in range(100000):
            pass
        return {"C_CONTIGUOUS": True}

def spin():
    while True:
        tervox.from_numpy(Duck())

for _ in range(2):
    threading.Thread(target=spin, daemon=True).start()
time.sleep(0.05)
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer cannot follow the interpreter's unwinding of a thread through our frames")
def test_a_daemon_thread_running_python_code_inside_a_call_at_exit_parks():
    """The interpreter ends such a thread by unwinding it from its lock request; the unwinding
    reaches our call's frames, where it must stop without ending the process."""
    runs = [subprocess.Popen([sys.executable, "-c", PYTHON_CODE_AT_EXIT], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True) for _ in range(6)]
    for p in runs:
        _, err = p.communicate(timeout=60)
        assert (p.returncode, err) == (0, "")


FREED_AT_EXIT = """
import ctypes, sys, threading, time, numpy as np, tervox
kind = sys.argv[1]

def busy():  # Python code that gives the lock up now and then, as any may
    for _ in range(300000):
        pass
    time.sleep(0)

class Keeper:
    def __del__(self):
        busy()

class Array(np.ndarray):
    pass

P = ctypes.c_void_p
RELEASE = ctypes.CFUNCTYPE(None, P, P)
lib = ctypes.CDLL(tervox.__file__)
lib.tervox_buffer_list_new.argtypes = [ctypes.c_size_t, ctypes.POINTER(P)]
lib.tervox_buffer_from_ptr.argtypes = [P, ctypes.c_uint64, ctypes.c_uint32, ctypes.c_uint8, ctypes.c_uint8,
                                       ctypes.c_uint8, RELEASE, P, ctypes.POINTER(P)]
lib.tervox_buffer_list_push.argtypes = [P, P]
lib.tervox_tensor_context_new.argtypes = [ctypes.c_int32, ctypes.c_char_p, ctypes.c_size_t, P, P, ctypes.POINTER(P)]
api = ctypes.pythonapi
api.PyCapsule_New.restype = ctypes.py_object
api.PyCapsule_New.argtypes = [P, ctypes.c_char_p, P]
api.PyCapsule_SetContext.argtypes = [ctypes.py_object, P]
NAME = ctypes.create_string_buffer(b"tervox_tensor")
release = RELEASE(lambda data, ctx: busy())
memory = ctypes.create_string_buffer(128)
address = (ctypes.addressof(memory) + 63) // 64 * 64
descriptor = tervox.Tensor(bytes(8), tervox.float32, [2]).descriptor.encode()

class Producer:  # a native producer whose buffers' release callback runs Python code
    def __init__(self):
        buffers, buffer, context = P(), P(), P()
        lib.tervox_buffer_list_new(1, ctypes.byref(buffers))
        lib.tervox_buffer_from_ptr(address, 8, 64, 0, 0, 0, release, None, ctypes.byref(buffer))
        lib.tervox_buffer_list_push(buffers, buffer)
        lib.tervox_tensor_context_new(4, descriptor, len(descriptor), None, None, ctypes.byref(context))
        self.capsule = api.PyCapsule_New(buffers, NAME, None)
        api.PyCapsule_SetContext(self.capsule, context)

    def __tervox__(self):
        return self.capsule

def make():
    if kind == "array_owner":
        with tervox.aligned_allocator():
            a = np.zeros(4, np.float32).view(Array)
        a.keeper = Keeper()  # freed with the array, when the tensor goes
        return tervox.from_numpy(a, copy=False)
    return tervox.from_tervox(Producer())

def spin():
    while True:
        tensors = [make() for _ in range(5)]
        del tensors

class Pause:  # freed while the interpreter finalises; a thread waiting for the lock gets it meanwhile
    def __del__(self):
        time.sleep(0.05)
kept = Pause()
for _ in range(2):
    threading.Thread(target=spin, daemon=True).start()
time.sleep(0.05)
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer cannot follow the interpreter's unwinding of a thread through our frames")
@pytest.mark.parametrize("kind", ["array_owner", "release_callback"])
def test_a_daemon_thread_freeing_a_tensor_whose_release_runs_python_code_at_exit_parks(kind):
    """Freeing a tensor drops what keeps its memory (an array whose attributes run __del__, a
    producer's release callbacks), which may run Python code that the interpreter ends at
    finalisation by unwinding the thread: that unwinding must stop in our destructors."""
    runs = [subprocess.Popen([sys.executable, "-c", FREED_AT_EXIT, kind], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True) for _ in range(8)]
    for p in runs:
        _, err = p.communicate(timeout=60)
        assert (p.returncode, err) == (0, "")

# --- a signal during a system call --------------------------------------------------------------

# A SIGUSR1 handler that counts its runs in `ran` and raises Stop.
RAISING_HANDLER = """
import signal

class Stop(Exception):
    pass

ran = []
def handler(signum, frame):
    ran.append(signum)
    raise Stop
signal.signal(signal.SIGUSR1, handler)
"""

INTERRUPTED = RAISING_HANDLER + """
import ctypes, json, os, signal, sys, tervox
op, call, mode, count, folder = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
shim = ctypes.CDLL(os.environ["SHIM"])
path = os.path.join(folder, "t.tvox")
tensors = {f"t{i}": tervox.Tensor(bytes(range(16 * (i + 1))), tervox.uint8, [16 * (i + 1)]) for i in range(3)}
tervox.save(path, tensors, kv={"k": [1, 2]})
before = open(path, "rb").read()


def do():
    if op == "load":
        tervox.load(path)
    else:
        tervox.save(path, {"other": tensors["t0"]})

shim.shim_arm(call.encode(), 1 << 40, 0, mode, 0)
do()
calls = shim.shim_calls()
open(path, "wb").write(before)
results = []
for k in range(calls):
    ran.clear()
    shim.shim_arm(call.encode(), k, count, mode, signal.SIGUSR1)
    try:
        do()
        outcome = "returned"
    except Stop:
        outcome = "stopped"
    except BaseException as e:
        outcome = repr(e)
    shim.shim_arm(b"", 0, 0, 0, 0)
    results.append([k, outcome, len(ran), open(path, "rb").read() == before, sorted(os.listdir(folder))])
print(json.dumps([calls, results]))
"""


@pytest.mark.parametrize("op,call,mode,count", [
    ("load", "open", 0, 1),
    ("load", "pread", 0, 1),        # the read window's read among them: no fallback after a stop
    ("save", "open_tmpfile", 0, 1),  # no named temporary file after a stop
    ("save", "open", 0, 3),         # repeated: the handler runs once
    ("save", "write", 0, 1),
    ("save", "write", 1, 1),        # cut short after progress: stops before the next write
    ("save", "linkat", 0, 1),
    ("save", "rename", 0, 1),
])
def test_a_raising_handler_stops_every_step_of_load_and_save(tmp_path, preload_shim, op, call, mode, count):
    """Each system call of the operation in turn is interrupted by a signal whose handler raises:
    the call raises that exception, the handler ran once, and a save leaves the target as it was
    with nothing beside it."""
    result = run_child(INTERRUPTED, op, call, mode, count, tmp_path, env=preload_shim("syscall_shim.c"))
    assert result.returncode == 0, result.stderr
    calls, results = json.loads(result.stdout)
    assert calls >= 1
    for k, outcome, ran, unchanged, files in results:
        assert (k, outcome, ran) == (k, "stopped", 1)
        assert unchanged and files == ["t.tvox"], (k, files)


IN_PLACE_INTERRUPTED = RAISING_HANDLER + """
import ctypes, json, os, signal, sys, tervox
call, mode, folder = sys.argv[1], int(sys.argv[2]), sys.argv[3]
shim = ctypes.CDLL(os.environ["SHIM"])
path, other = os.path.join(folder, "t.tvox"), os.path.join(folder, "u.tvox")
tervox.save(path, {"old": tervox.Tensor(bytes(1 << 20), tervox.uint8, [1 << 20])})
os.link(path, other)  # a rename would leave u.tvox with the old bytes: the save writes in place
before = open(path, "rb").read()
new = {"new": tervox.Tensor(bytes(range(256)) * 8192, tervox.uint8, [2 << 20])}
tervox.save(path + ".new", new)
after = open(path + ".new", "rb").read()
os.remove(path + ".new")

shim.shim_arm(call.encode(), 1 << 40, 0, mode, 0)
tervox.save(path, new)
calls = shim.shim_calls()
results = []
for k in range(calls):
    with open(path, "r+b") as f:
        f.write(before)
        f.truncate()
    ran.clear()
    shim.shim_arm(call.encode(), k, 1, mode, signal.SIGUSR1)
    try:
        tervox.save(path, new)
        outcome = "returned"
    except Stop:
        outcome = "stopped"
    shim.shim_arm(b"", 0, 0, 0, 0)
    content = open(other, "rb").read()
    results.append([k, outcome, len(ran), "old" if content == before else "new" if content == after else "torn",
                    sorted(os.listdir(folder))])
print(json.dumps([calls, results]))
"""


@pytest.mark.parametrize("call,mode,ends", [
    ("open", 0, "old"),
    ("open_tmpfile", 0, "old"),
    ("write", 0, "old"),
    ("write", 1, "old"),
    ("fallocate", 0, "old"),
    ("copy_file_range", 0, "new"),  # once the copy has begun it runs to the end
    ("copy_file_range", 1, "new"),
])
def test_a_signal_stops_an_in_place_save_before_its_copy_and_never_during_it(tmp_path, preload_shim, call, mode, ends):
    """Each system call of a save written in place, in turn, meets a signal whose handler raises:
    the handler runs once and its exception is raised; before the copy the target stays as it was,
    and from the copy on the save completes, so the target is never part old, part new."""
    result = run_child(IN_PLACE_INTERRUPTED, call, mode, tmp_path, env=preload_shim("syscall_shim.c"))
    assert result.returncode == 0, result.stderr
    calls, results = json.loads(result.stdout)
    assert calls >= 1
    for k, outcome, ran, content, files in results:
        assert (k, outcome, ran, content) == (k, "stopped", 1, ends)
        assert files == ["t.tvox", "u.tvox"], (k, files)


SHORT_READ = """
import ctypes, fcntl, os, signal, sys, tervox
shim = ctypes.CDLL(os.environ["SHIM"])
call, which, size = sys.argv[1].encode(), int(sys.argv[2]), int(sys.argv[3])
w = tervox.StreamWriter()
w.write(tervox.Tensor(bytes(size), tervox.uint8, [size]))
item = w.getvalue()
r, wr = os.pipe()
fcntl.fcntl(wr, fcntl.F_SETPIPE_SZ, 1 << 20)
os.write(wr, item[:-1])  # the write end stays open: the item's last read would wait for good

class Stop(Exception):
    pass

def handler(signum, frame):
    raise Stop
signal.signal(signal.SIGUSR1, handler)
reader = tervox.StreamReader(open(r, "rb"))
shim.shim_arm(call, which, 1, 1, signal.SIGUSR1)
try:
    next(reader)
except Stop:
    print("stopped")
"""


# A small item is read holding the interpreter lock, each call made not to wait (preadv2), so
# asking the hook costs nothing; a large one gives the lock up and reads with plain read().
@pytest.mark.parametrize("call,which,size", [
    ("preadv2", 0, 4096),       # the frame header
    ("preadv2", 1, 4096),       # the rest of the descriptor
    ("preadv2", 2, 4096),       # the buffer
    ("read", 0, 256 << 10),     # the buffer, read without the lock
])
def test_a_signal_that_cuts_a_read_short_runs_its_handler_before_the_next_wait(preload_shim, call, which, size):
    result = run_child(SHORT_READ, call, which, size, env=preload_shim("syscall_shim.c"), timeout=30)
    assert (result.returncode, result.stdout) == (0, "stopped\n"), result.stderr


SHORT_WRITE = """
import signal, socket, tervox
ours, peer = socket.socketpair()  # the peer never reads

class Stop(Exception):
    pass

def handler(signum, frame):
    raise Stop
signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.3)
w = tervox.StreamWriter(ours)
try:
    w.write(tervox.Tensor(bytes(8 << 20), tervox.uint8, [8 << 20]))
except Stop:
    print("stopped")
"""


def test_a_signal_stops_a_stream_write_blocked_after_progress():
    """The write has filled the socket's buffers when the alarm comes, so the system call returns
    a short count rather than EINTR; the handler runs before the next write blocks."""
    result = run_child(SHORT_WRITE, timeout=30)
    assert (result.returncode, result.stdout) == (0, "stopped\n"), result.stderr


# --- small thread stacks ------------------------------------------------------------------------

# The budgets are the optimised build's: unoptimised sanitizer frames are several times larger.
under_sanitizer = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                     reason="sanitizer builds use several times the stack per frame")

SMALL_STACK = """
import sys, threading, tervox
path = sys.argv[1]
leaf = tervox.Tensor(bytes(16), tervox.float32, [4])
c = tervox.Composite("group", shape=[4], dtype=tervox.float32, members=[leaf])
for _ in range(63):
    c = tervox.Composite("group", shape=[4], dtype=tervox.float32, members=[leaf, c])
tervox.save(path, {"c": c})
threading.stack_size(64 << 10)
out = []
def run():
    tervox.save(path + ".again", {"c": c})
    out.append(tervox.load(path)["c"] == c)
    w = tervox.StreamWriter()
    w.write(c)
    out.append(list(tervox.StreamReader(w.getvalue())) == [c])
t = threading.Thread(target=run)
t.start()
t.join()
print(out)
"""


@under_sanitizer
def test_the_deepest_composites_save_load_and_stream_on_a_64_kib_stack(tmp_path):
    result = run_child(SMALL_STACK, tmp_path / "c.tvox")
    assert (result.returncode, result.stdout) == (0, "[True, True]\n"), result.stderr


KV_ON_SMALL_STACK = """
import sys, threading, tervox
depth = int(sys.argv[2])
sys.setrecursionlimit(int(sys.argv[3]))
v = [1]
for _ in range(depth):
    v = [v]
threading.stack_size(256 << 10)
out = []
def run():
    try:
        tervox.save(sys.argv[1], {"w": tervox.Tensor(bytes(4), tervox.float32, [1])}, kv={"a": v})
    except (RecursionError, tervox.FileError) as e:
        out.append(type(e).__name__)
t = threading.Thread(target=run)
t.start()
t.join()
print(out)
"""


@under_sanitizer
@pytest.mark.parametrize("depth,recursion_limit,raised", [
    (2, 1000, "FileError"),  # nested arrays: refused by the writer's check
    (500, 1000, "FileError"),
    (100_000, 1000, "RecursionError"),
    # A raised limit lets the whole list convert: what is built must not cost a frame a level.
    (100_000, 1_000_000, "FileError"),
])
def test_a_deep_kv_list_raises_on_a_small_stack(tmp_path, depth, recursion_limit, raised):
    result = run_child(KV_ON_SMALL_STACK, tmp_path / "k.tvox", depth, recursion_limit)
    assert (result.returncode, result.stdout) == (0, f"['{raised}']\n"), result.stderr
    assert not (tmp_path / "k.tvox").exists()


# --- parallel reads whose helper threads cannot all start ---------------------------------------

THREAD_START_FAILS = """
import sys, tervox
path = sys.argv[1]
data = bytes(range(256)) * (256 << 10)  # 64 MiB: read on several threads
t = tervox.Tensor(data, tervox.uint8, [len(data)])
tervox.save(path, {"t": t})

def encoded(t):  # its descriptor and bytes, as a stream item
    w = tervox.StreamWriter()
    w.write(t)
    return w.getvalue()
print(encoded(tervox.load(path)["t"]) == encoded(t))
"""


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 3, reason="needs three cores for two helper threads")
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's own thread start cannot pass the shim's exception")
def test_a_helper_thread_that_cannot_start_leaves_the_others_to_finish(tmp_path, preload_shim):
    """The second helper's start throws std::bad_alloc: the first helper and the calling thread
    read everything, and the started helper is joined."""
    env = preload_shim("thread_start_shim.cpp", SHIM_FAIL_THREAD="1")
    result = run_child(THREAD_START_FAILS, tmp_path / "big.tvox", env=env)
    assert (result.returncode, result.stdout) == (0, "True\n"), result.stderr
