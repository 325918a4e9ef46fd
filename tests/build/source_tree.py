"""What the tree checks of this folder share: the library's sources, read as text with their comments
blanked."""

import os
import re

SOURCES = (".cpp", ".hpp", ".h", ".c", ".cc")


def strip_comments(text):
    """The source with its comments blanked (line count kept)."""
    text = re.sub(r"/\*.*?\*/", lambda m: re.sub(r"[^\n]", " ", m.group(0)), text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def source_files(root, folders, suffixes=SOURCES):
    """(path relative to root, path) of every source below the folders, their tests folders left out, in a
    stable order."""
    for folder in folders:
        for directory, subfolders, files in os.walk(os.path.join(root, folder)):
            subfolders[:] = sorted(d for d in subfolders if d != "tests")
            for name in sorted(files):
                if name.endswith(suffixes):
                    path = os.path.join(directory, name)
                    yield os.path.relpath(path, root), path
