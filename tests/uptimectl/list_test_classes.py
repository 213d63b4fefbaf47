"""Prints the test classes of this folder's test_*.py modules, one
"module.Class" a line, as unittest's own discovery finds them, so CMake can
make each class a CTest entry of its own. A module that cannot be imported
is printed by its name alone: its entry then runs the module and fails with
the import error, rather than its classes vanishing from the suite."""

import os
import sys
import unittest


def classes(suite):
    for test in suite:
        if isinstance(test, unittest.TestSuite):
            yield from classes(test)
        elif isinstance(test, unittest.loader._FailedTest):
            yield test._testMethodName
        else:
            yield f"{type(test).__module__}.{type(test).__name__}"


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    suite = unittest.defaultTestLoader.discover(here, pattern="test_*.py", top_level_dir=here)
    for name in sorted(set(classes(suite))):
        print(name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
