"""Rewrites two spellings in the error texts of the generated wrapper that no typemap reaches.

SWIG resolves int64_t to `long` (this platform's type) in the texts of the IntVector functions, and names
the slice parameter by the Python type it resolves to. The module's texts spell the element type of
IntVector `long long` and the slice parameter `SWIGPY_SLICEOBJECT *`, whatever the platform. Only string
literals change; the code itself is left as SWIG wrote it.
"""

import re
import sys

LITERAL = re.compile(r'"(?:[^"\\\n]|\\.)*"')
REPLACEMENTS = (("std::vector< long >::", "std::vector< long long >::"),
                ("(PySliceObject *)", "(SWIGPY_SLICEOBJECT *)"))


def fix_literal(match):
    text = match.group(0)
    for old, new in REPLACEMENTS:
        text = text.replace(old, new)
    return text


def is_error_text(line):
    # The in-method texts and the prototype lines of the overload texts; the type records' names, which
    # the run time compares by name, stay as they are.
    return "in method '" in line or line.lstrip().startswith('"    ')


def main(path):
    with open(path, encoding="utf-8") as file:
        source = file.read()
    fixed = "".join(LITERAL.sub(fix_literal, line) if is_error_text(line) else line
                    for line in source.splitlines(keepends=True))
    if fixed != source:
        with open(path, "w", encoding="utf-8") as file:
            file.write(fixed)


if __name__ == "__main__":
    main(sys.argv[1])
