"""A short tour of tervox."""

import tervox

print(f"tervox {tervox.__version__}")
