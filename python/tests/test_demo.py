"""The README's demo runs and shows every entry coming back unchanged."""

import pathlib
import runpy

DEMO = pathlib.Path(__file__).resolve().parents[2] / "examples" / "demo.py"


def test_demo_runs(capsys):
    runpy.run_path(str(DEMO), run_name="__main__")
    out = capsys.readouterr().out
    assert out.count("same descriptor") == 12 and "DIFFERENT" not in out
    assert "streamed 6 items over a socket pair:" in out and "  matrix        same descriptor (Composite)" in out
    assert "  np.asarray(t)          shares its memory" in out and "COPIED" not in out
    assert "  tervox.from_tervox(t)  shares its memory" in out
    assert "load(names=[...]) picks entries, composite members included: ['layer.bias', 'matrix.1']" in out
