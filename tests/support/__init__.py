"""What the tests of several plug-ins share on the Python side (tests/ is on their PYTHONPATH)."""
