import tervox


def test_version():
    assert tervox.__version__ == "0.1.0"
