import os
import sys

# The binding-layer test extension is built by `make py-test` and never installed.
_bindtest_dir = os.environ.get("TERVOX_BINDTEST_DIR")
if _bindtest_dir:
    sys.path.insert(0, _bindtest_dir)
