"""What the tree's checks (check-includes.py, check-outbound-peers.py,
check-data-files.py) share: the checkout they check and their command line.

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
