"""scripts/check_layers keeps the regex library behind its one public header: the core and the
extension module reach nothing else of it, by a bare name, a path or an angled include, and the
header itself includes only standard headers. Each case plants one include in a small tree laid
out like the repository."""

import importlib.machinery
import importlib.util
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def load_checker():
    loader = importlib.machinery.SourceFileLoader("check_layers", str(ROOT / "scripts" / "check_layers"))
    spec = importlib.util.spec_from_loader("check_layers", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


check_layers = load_checker()


def lay_out(root, planted_in, line):
    files = {
        "core/src/base/str.hpp": "",
        "core/src/eval/regex.hpp": '#include "base/str.hpp"\n#include "qivra_regex/regex.hpp"\n',
        "core/src/eval/flags.hpp": "",
        "python/src/module.cpp": '#include "eval/regex.hpp"\n#include <string>\n',
        "regex/include/qivra_regex/regex.hpp": "#include <string>\n",
        "regex/src/insn.hpp": '#include "qivra_regex/regex.hpp"\n',
        "regex/src/flags.hpp": "",
    }
    if planted_in:
        files[planted_in] += line + "\n"
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")


# (file, planted include, what the report names, or None when it is allowed)
CASES = [
    (None, None, None),
    ("core/src/eval/regex.hpp", '#include "insn.hpp"', "includes insn.hpp of the regex library"),
    ("core/src/eval/regex.hpp", "#include <insn.hpp>", "includes insn.hpp of the regex library"),
    ("core/src/eval/regex.hpp", '#include "../../../regex/src/insn.hpp"', "includes ../../../regex/src/insn.hpp"),
    ("core/src/eval/regex.hpp", '#include "qivra_regex/insn.hpp"', "includes qivra_regex/insn.hpp"),
    ("python/src/module.cpp", '#include "insn.hpp"', "python/src/module.cpp:3: includes insn.hpp"),
    ("regex/include/qivra_regex/regex.hpp", '#include "insn.hpp"', "public header includes insn.hpp"),
    # A core header beside the file wins over the library's private one of the same name.
    ("core/src/eval/regex.hpp", '#include "flags.hpp"', None),
    ("python/src/module.cpp", "#include <qivra_regex/regex.hpp>", None),
]


@pytest.mark.parametrize("planted_in, line, reported", CASES)
def test_regex_includes(tmp_path, planted_in, line, reported):
    lay_out(tmp_path, planted_in, line)
    problems = check_layers.check(tmp_path)
    if reported is None:
        assert problems == []
    else:
        assert len(problems) == 1 and reported in problems[0], problems
