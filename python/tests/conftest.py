import os
import sys

# The binding-layer test extension is built by `make py-test` and never installed.
_bindtest_dir = os.environ.get("TERVOX_BINDTEST_DIR")
if _bindtest_dir:
    sys.path.insert(0, _bindtest_dir)

import shutil
import subprocess
from pathlib import Path

import pytest

_NATIVE = Path(__file__).parent / "native"


@pytest.fixture(scope="session")
def preload_shim(tmp_path_factory):
    """Builds a test shim from python/tests/native (C or C++) once per session; returns a function
    giving the environment for a child process that preloads it (after any sanitizer runtimes
    already preloaded); `cflags` are added to the shim's build."""
    built = {}

    def env_with(source, cflags=(), **extra):
        key = (source, *cflags)
        if key not in built:
            compiler = "c++" if source.endswith(".cpp") else "cc"
            if shutil.which(compiler) is None:
                pytest.skip(f"no {compiler} to build {source}")
            out = tmp_path_factory.mktemp("shim") / (Path(source).stem + ".so")
            subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-Wall", "-Werror", *cflags, str(_NATIVE / source),
                            "-o", str(out), "-ldl"], check=True, capture_output=True, text=True)
            built[key] = str(out)
        preloaded = os.environ.get("LD_PRELOAD", "")
        env = dict(os.environ, **extra)
        env["LD_PRELOAD"] = f"{preloaded}:{built[key]}" if preloaded else built[key]
        env["SHIM"] = built[key]
        return env

    return env_with
