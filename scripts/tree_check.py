"""What the tree's checks (check-includes.py, check-outbound-peers.py,
check-data-files.py) share: the checkout they check, their command line and
the comparison of a self-test's findings.

    <check> [--root DIR]   check the tree at DIR (default: this checkout)
    <check> --self-test    the check's own test on a scratch tree
"""
import os


def default_root():
    """The checkout this script belongs to."""
    return os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def command(argv, usage):
    """Reads a check's command line (argv as sys.argv gives it): "self-test",
    the root folder to check, or None after printing `usage` for anything else."""
    if argv[1:] == ["--self-test"]:
        return "self-test"
    if len(argv) == 1:
        return default_root()
    if len(argv) == 3 and argv[1] == "--root":
        return os.path.abspath(argv[2])
    print(usage)
    return None


def run(argv, usage, self_test, report):
    """A check's whole command: 2 after the usage for a bad command line, else
    the status of self_test() or of report(root) for the root it names."""
    root = command(argv, usage)
    if root is None:
        return 2
    if root == "self-test":
        return self_test()
    return report(root)


def same_findings(expected, reported):
    """True when a self-test reported exactly `expected` (in any order); else
    prints both lists and returns False."""
    if sorted(reported) == sorted(expected):
        return True
    print("self-test failed\nexpected:\n  " + "\n  ".join(sorted(expected)) + "\nreported:\n  " +
          "\n  ".join(sorted(reported)))
    return False
