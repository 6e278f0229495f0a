"""A README's Python example, run as a user runs it: its Python block as a script from the project
folder, which must print exactly the text block shown after it. The README is
python_binding/README.md unless ORD_README names another one, relative to the project folder."""

import os
import re
import subprocess
import sys
import unittest

PROJECT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
README = os.path.join(PROJECT, os.environ.get("ORD_README", "python_binding/README.md"))


def example_and_output():
    with open(README, encoding="utf-8") as f:
        blocks = re.findall(r"^```(\w*)\n(.*?)^```$", f.read(), re.S | re.M)
    kinds = [kind for kind, _ in blocks]
    at = kinds.index("python")
    if at + 1 >= len(blocks) or kinds[at + 1] != "text":
        raise AssertionError("the README's Python example is not followed by the text it prints")
    return blocks[at][1], blocks[at + 1][1]


class ReadmeExampleTest(unittest.TestCase):
    def test_example_prints_what_the_readme_shows(self):
        code, shown = example_and_output()
        run = subprocess.run([sys.executable, "-c", code], cwd=PROJECT, capture_output=True, text=True,
                             timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout, shown)


if __name__ == "__main__":
    unittest.main()
