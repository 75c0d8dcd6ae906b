"""The README's examples run and print what the README shows.

Its Python examples are the `pycon` blocks: interpreter sessions checked with doctest, in the
order they appear and in one shared namespace, as a reader would type them one after another."""

import doctest
import pathlib
import re

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"

# A fenced block: its language tag, the line after the opening fence, and its text.
FENCE = re.compile(r"^```(\w*)\n(.*?)^```$", re.MULTILINE | re.DOTALL)


def blocks(text):
    """(language, line number of the block's first line, text) of every fenced block."""
    for match in FENCE.finditer(text):
        line = text.count("\n", 0, match.start(2)) + 1
        yield match.group(1), line, match.group(2)


def test_every_session_is_a_pycon_block():
    # A session fenced otherwise would silently go unchecked.
    for language, line, text in blocks(README.read_text(encoding="utf-8")):
        if ">>> " in text:
            assert language == "pycon", f"README.md:{line}: a Python session outside a pycon block"


def test_readme_sessions_print_what_they_show():
    parser = doctest.DocTestParser()
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    report = []
    namespace = {"__name__": "readme"}
    examples = 0
    for language, line, text in blocks(README.read_text(encoding="utf-8")):
        if language != "pycon":
            continue
        # Line numbers in failure reports are those of the README.
        test = parser.get_doctest(text, namespace, "README.md", str(README), line - 1)
        examples += len(test.examples)
        runner.run(test, out=report.append, clear_globs=False)
        namespace = test.globs
    assert examples > 0, "the README's sessions were not found"
    assert runner.failures == 0, "".join(report)
