"""Every example in the module's docstrings runs and holds.

Examples are found in three forms: fenced ```python blocks, reST literal blocks (a paragraph
ending in "::" followed by an indented block) and doctest lines (">>>"). Code blocks are executed;
an expression statement with a trailing comment that is a Python expression is checked against it
(`t.ndim  # 2`), and one whose comment names an exception class must raise it (`t.T  #
NotImplementedError`); other comments are prose. Doctest lines are run by doctest.

Each example runs in its own namespace, in an empty working directory, with `tervox`, `np` and
`numpy` (when installed) and the objects the docstrings refer to without building them: `t`, a
float32 tensor of shape [2, 3] holding 0 to 5, and `csr`, `csc` and `coo`, 2 x 2 tensors holding 5
and 7 on the diagonal. An example needing a package that is missing is skipped.
"""

import ast
import builtins
import doctest
import importlib.util
import io
import re
import struct
import textwrap
import tokenize
import types

import pytest

import tervox

from helpers import coo, csr

OPTIONAL_PACKAGES = ("numpy", "scipy", "torch")
FENCE = re.compile(r"^[ \t]*```[ \t]*(\w*)[ \t]*\n(.*?)^[ \t]*```[ \t]*$", re.M | re.S)


def documented(module):
    """(qualified name, docstring) of the module, its submodules, classes, functions, methods and properties."""
    seen, out = set(), []

    def visit(obj, name):
        if id(obj) in seen:
            return
        seen.add(id(obj))
        doc = obj.__doc__ if isinstance(obj.__doc__, str) else None
        if doc:
            out.append((name, doc))
        members = vars(obj) if isinstance(obj, (type, types.ModuleType)) else {}
        for key, value in members.items():
            if isinstance(value, types.ModuleType) and not value.__name__.startswith("tervox"):
                continue
            if isinstance(obj, type) and key in ("__doc__", "__module__"):
                continue
            if isinstance(value, (type, types.ModuleType, types.BuiltinFunctionType, types.MethodDescriptorType,
                                  types.ClassMethodDescriptorType, types.GetSetDescriptorType,
                                  types.MemberDescriptorType, staticmethod, classmethod)):
                visit(value, f"{name}.{key}")

    visit(module, module.__name__)
    return out


def literal_blocks(text):
    """The indented blocks after paragraphs ending in "::" (not directives such as ".. note::")."""
    lines = text.splitlines()
    blocks = []
    for i, line in enumerate(lines):
        stripped = line.strip()
        if not stripped.endswith("::") or stripped.startswith(".."):
            continue
        indent = len(line) - len(line.lstrip())
        body, j = [], i + 1
        while j < len(lines) and not lines[j].strip():
            j += 1
        while j < len(lines) and (not lines[j].strip() or len(lines[j]) - len(lines[j].lstrip()) > indent):
            body.append(lines[j])
            j += 1
        if body:
            blocks.append(textwrap.dedent("\n".join(body)).strip("\n") + "\n")
    return blocks


def examples(doc):
    """("code", source) and ("doctest", text) examples of one docstring, in order."""
    doc = textwrap.dedent(doc)
    found = []
    for language, body in FENCE.findall(doc):
        if language in ("python", "py", "pycon"):
            body = textwrap.dedent(body)
            found.append(("doctest" if ">>>" in body else "code", body))
    rest = FENCE.sub("", doc)
    found += [("code", block) for block in literal_blocks(rest) if ">>>" not in block]
    if doctest.DocTestParser().get_examples(rest):
        found.append(("doctest", rest))
    return found


ALL = [(f"{name}[{i}]", kind, source)
       for name, doc in documented(tervox)
       for i, (kind, source) in enumerate(examples(doc))]


def namespace():
    ns = {"tervox": tervox, "__name__": "__example__",
          "t": tervox.Tensor(struct.pack("6f", *range(6)), tervox.float32, [2, 3]),
          "csr": csr(),
          "csc": tervox.Tensor(struct.pack("2f", 5, 7), tervox.float32, [2, 2], layout=tervox.CscLayout(2),
                               aux_buffers=[struct.pack("2Q", 0, 1), struct.pack("3Q", 0, 1, 2)]),
          "coo": coo()}
    try:
        import numpy
        ns.update(np=numpy, numpy=numpy)
    except ImportError:
        pass
    return ns


def trailing_comments(source):
    """Line number -> the text of the comment ending that line."""
    out = {}
    for tok in tokenize.generate_tokens(io.StringIO(source).readline):
        if tok.type == tokenize.COMMENT:
            out[tok.start[0]] = tok.string[1:].strip()
    return out


def exception_named(text, ns):
    """The exception class a comment names ("NotImplementedError", "tervox.UnsupportedError"), or None."""
    if not re.fullmatch(r"[A-Za-z_][\w.]*", text):
        return None
    try:
        found = eval(text, dict(ns, __builtins__=builtins))
    except Exception:
        return None
    return found if isinstance(found, type) and issubclass(found, BaseException) else None


def run_code(source, ns):
    try:
        tree = ast.parse(source)
    except SyntaxError as e:
        pytest.fail(f"an example that is not Python ({e}); a block of other text takes '.. code-block:: text' "
                    f"or a fence naming its language:\n{source}")
    comments = trailing_comments(source)
    for statement in tree.body:
        claim = comments.get(statement.end_lineno) if isinstance(statement, ast.Expr) else None
        code = compile(ast.Module([statement], type_ignores=[]), "<example>", "exec")
        if claim is None:
            exec(code, ns)
            continue
        expression = compile(ast.Expression(statement.value), "<example>", "eval")
        line = ast.get_source_segment(source, statement)
        if (raised := exception_named(claim, ns)) is not None:
            with pytest.raises(raised):
                eval(expression, ns)
            continue
        try:
            expected = eval(claim, ns)
        except (SyntaxError, NameError):
            exec(code, ns)  # a comment in words
            continue
        got = eval(expression, ns)
        assert got == expected, f"{line}  # {claim}: the value is {got!r}"


def run_doctest(text, ns, name):
    test = doctest.DocTestParser().get_doctest(text, ns, name, None, 0)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    report = io.StringIO()
    runner.run(test, out=report.write)
    assert runner.failures == 0, report.getvalue()


@pytest.mark.parametrize("name, kind, source", ALL, ids=[name for name, _, _ in ALL])
def test_docstring_example_holds(name, kind, source, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    ns = namespace()
    try:
        if kind == "code":
            run_code(source, ns)
        else:
            run_doctest(source, ns, name)
    except ImportError as e:
        package = (e.name or "").split(".")[0]
        if package in OPTIONAL_PACKAGES and importlib.util.find_spec(package) is None:
            pytest.skip(f"needs {package}")
        raise
    except NameError as e:
        if e.name in ("np", "numpy") and importlib.util.find_spec("numpy") is None:
            pytest.skip("needs numpy")
        raise


def test_every_form_of_example_is_found():
    # A fenced block, a literal block and doctest lines: were one form no longer found, its
    # examples would go unchecked without a failure.
    found = {name.rsplit("[", 1)[0]: kind for name, kind, _ in ALL}
    assert (found["tervox.from_scipy"], found["tervox.Composite"], found["tervox.Dtype"]) == (
        "code", "code", "doctest")
