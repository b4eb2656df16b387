"""A short tour of tervox."""

import tervox

print(f"tervox {tervox.__version__}")

print("exception classes:")
for name in tervox.__all__:
    obj = getattr(tervox, name)
    if isinstance(obj, type) and issubclass(obj, BaseException):
        print(f"  tervox.{name:<24} subclass of {obj.__bases__[0].__name__}")
