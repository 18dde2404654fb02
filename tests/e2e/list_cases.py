"""Lists the unittest cases in test files, one `module.Class.test_name` a line,
in the order they stand in the files: the build registers a CTest test for
each (tests/e2e/CMakeLists.txt), or checks that its table names each
(tests/reliability/CMakeLists.txt).

The files are read, not imported, so that configuring needs none of what the
tests import.  A case is what `python3 -m unittest` would run: a method or an
assigned attribute named test* of a class deriving, here or through other
classes of its module, from unittest.TestCase; a mix-in's cases count for each
test class that takes it in.

Usage: list_cases.py FILE.py...
"""
import ast
import os
import sys


def base_names(cls):
    """The names a class's bases are written with: `Playing`, `TestCase`."""
    for base in cls.bases:
        if isinstance(base, ast.Name):
            yield base.id
        elif isinstance(base, ast.Attribute):
            yield base.attr


def own_cases(cls):
    """The test* names a class body defines, in order."""
    for node in cls.body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            names = [node.name]
        elif isinstance(node, ast.Assign):
            names = [t.id for t in node.targets if isinstance(t, ast.Name)]
        else:
            continue
        yield from (name for name in names if name.startswith("test"))


def module_cases(path):
    module = os.path.splitext(os.path.basename(path))[0]
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read(), filename=path)
    classes = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}

    def is_test_case(cls, seen=()):
        for name in base_names(cls):
            if name == "TestCase":
                return True
            if name in classes and name not in seen and is_test_case(classes[name], seen + (name,)):
                return True
        return False

    def cases(cls, seen=()):
        """The class's own cases, then those of its bases from this module."""
        found = list(own_cases(cls))
        for name in base_names(cls):
            if name in classes and name not in seen:
                found += [c for c in cases(classes[name], seen + (name,)) if c not in found]
        return found

    for cls in classes.values():
        if is_test_case(cls):
            for case in cases(cls):
                yield f"{module}.{cls.name}.{case}"


def main(paths):
    if not paths:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    for path in paths:
        for case in module_cases(path):
            print(case)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
