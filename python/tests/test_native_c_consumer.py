import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

import tervox

HERE = Path(__file__).parent
ROOT = HERE.parent.parent


@pytest.mark.skipif(shutil.which("cc") is None, reason="no C compiler")
def test_c_consumer_under_sanitizers(tmp_path):
    """A plain C program takes capsules from an embedded interpreter through tervox.h alone."""
    module = Path(tervox.__file__)
    libdir = sysconfig.get_config_var("LIBDIR")
    version = sysconfig.get_config_var("LDVERSION")
    program = tmp_path / "consumer"
    build = [
        "cc", "-std=c11", "-g", "-O1", "-Wall", "-Wextra", "-Werror", "-fsanitize=address,undefined",
        "-fno-sanitize-recover=undefined", "-fno-omit-frame-pointer",
        "-I", str(ROOT / "capi" / "include"), "-I", sysconfig.get_paths()["include"],
        str(HERE / "native" / "consumer.c"), "-o", str(program),
        # The module itself provides the tervox_ functions, as it does to any native consumer.
        "-L", str(module.parent), f"-l:{module.name}", f"-Wl,-rpath,{module.parent}",
        "-L", libdir, f"-lpython{version}", f"-Wl,-rpath,{libdir}", "-lpthread",
    ]
    subprocess.run(build, check=True, capture_output=True, text=True)
    # The module's class objects live until the process ends by design; the type specs behind
    # them lose their last pointer when finalisation frees the types.
    suppressions = tmp_path / "lsan.supp"
    suppressions.write_text("leak:tervox::python::binding::make_class\n")
    env = dict(os.environ, PYTHONPATH=str(module.parent), PYTHONMALLOC="malloc",
               ASAN_OPTIONS="detect_leaks=1", LSAN_OPTIONS=f"suppressions={suppressions}",
               UBSAN_OPTIONS="print_stacktrace=1")
    env.pop("PYTHONHOME", None)
    result = subprocess.run([str(program)], env=env, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "ok\n"
