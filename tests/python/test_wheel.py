"""The wheel stands alone: its module needs no shared library beyond the C and C++ runtimes and
exports nothing but its entry point, the wheel is tagged with the oldest manylinux policy whose
symbol versions cover the module's, it carries its licences and metadata, and it installs into a
fresh venv where the example runs. The wheel is the one `scripts/test` built and installed
(QIVRA_WHEEL); without it, one is built here with `scripts/wheel` (a full build the first time)."""

import email
import importlib.resources
import json
import os
import pathlib
import platform
import re
import subprocess
import sys
import tarfile
import zipfile

import pytest

pytestmark = pytest.mark.packaging

ROOT = pathlib.Path(__file__).resolve().parents[2]

# The C runtime (glibc's libraries and loader) and the C++ runtime.
RUNTIMES = re.compile(
    r"(libc\.so\.6|libm\.so\.6|libpthread\.so\.0|libdl\.so\.2|librt\.so\.1|ld-linux-[\w-]+\.so\.\d"
    r"|libstdc\+\+\.so\.6|libgcc_s\.so\.1)"
)


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    given = os.environ.get("QIVRA_WHEEL")
    if given:
        return pathlib.Path(given)
    out = tmp_path_factory.mktemp("dist")
    built = subprocess.run(
        [str(ROOT / "scripts" / "wheel"), str(out)],
        capture_output=True, text=True, timeout=3600, env={**os.environ, "PYTHON": sys.executable},
    )
    assert built.returncode == 0, built.stdout + built.stderr
    return pathlib.Path(built.stdout.strip().splitlines()[-1])


@pytest.fixture(scope="module")
def module_file(wheel, tmp_path_factory):
    """The extension module of the wheel, unpacked."""
    with zipfile.ZipFile(wheel) as z:
        names = [n for n in z.namelist() if re.fullmatch(r"qivra/_qivra\..*\.so", n)]
        assert len(names) == 1, z.namelist()
        return pathlib.Path(z.extract(names[0], tmp_path_factory.mktemp("module")))


# The licences that travel with every copy: qivra's own, and mimalloc's, which is linked in.
LICENCES = ["LICENSE", "third_party/mimalloc/LICENSE", "licenses/BSL-1.0.txt", "licenses/Unicode-3.0.txt"]
LICENSE_EXPRESSION = "MIT AND BSL-1.0 AND Unicode-3.0"
CLASSIFIERS = {
    "Programming Language :: Python :: 3.11",
    "Programming Language :: Python :: 3.12",
    "Programming Language :: Python :: 3.13",
    "Typing :: Typed",
}


def readelf(*args):
    run = subprocess.run(["readelf", "-W", *args], capture_output=True, text=True, timeout=60, check=True)
    return run.stdout


def test_wheel_holds_the_package_with_its_stubs(wheel):
    with zipfile.ZipFile(wheel) as z:
        names = set(z.namelist())
    for name in ("qivra/__init__.py", "qivra/__init__.pyi", "qivra/_qivra.pyi", "qivra/py.typed"):
        assert name in names


def dist_info(wheel, name):
    with zipfile.ZipFile(wheel) as z:
        [path] = [n for n in z.namelist() if re.fullmatch(r"qivra-[^/]+\.dist-info/" + re.escape(name), n)]
        return z.read(path)


def platform_tags(wheel):
    """The platform tags of the wheel: from its file name, checked against its WHEEL file."""
    named = set(wheel.name.removesuffix(".whl").split("-")[-1].split("."))
    listed = email.message_from_bytes(dist_info(wheel, "WHEEL")).get_all("Tag")
    assert {tag.split("-")[2] for tag in listed} == named, listed
    return named


def needed_versions(module_file):
    """{library: {symbol version}} that the module needs, from its ELF version needs."""
    needed = {}
    library = None
    for line in readelf("-V", str(module_file)).splitlines():
        if m := re.search(r"File: (\S+)", line):
            library = needed.setdefault(m.group(1), set())
        elif (m := re.search(r"Name: (\S+)", line)) and library is not None:
            library.add(m.group(1))
    assert needed, "the module lists no symbol versions"
    return needed


def version_tuple(text):
    return tuple(int(part) for part in text.split("."))


def test_wheel_is_tagged_manylinux_within_what_its_symbols_need(wheel, module_file):
    # manylinux_X_Y promises glibc X.Y (PEP 600): the module may need no later glibc symbol.
    tags = platform_tags(wheel)
    arch = re.escape(platform.machine())
    glibcs = set()
    for tag in tags:
        if m := re.fullmatch(r"manylinux_(\d+)_(\d+)_" + arch, tag):
            glibcs.add((int(m.group(1)), int(m.group(2))))
        else:  # only the old names of the oldest policies may stand beside it
            assert re.fullmatch(r"manylinux(1|2010|2014)_" + arch, tag), f"{tag} is not a manylinux tag of this machine"
    assert glibcs, tags
    glibc = min(glibcs)
    needed = needed_versions(module_file)
    for library, versions in needed.items():
        for version in versions:
            if version.startswith("GLIBC_"):
                assert version_tuple(version.removeprefix("GLIBC_")) <= glibc, (library, version, tags)


def test_wheel_tag_is_the_oldest_policy_that_holds_the_module(wheel, module_file):
    # The manylinux policies (auditwheel's data) list the libraries and symbol versions that each
    # tag allows: the module's must all be allowed by its tag's, and not all by the next older one.
    pytest.importorskip("auditwheel", reason="auditwheel holds the manylinux policies (scripts/setup installs it)")
    policies = json.loads((importlib.resources.files("auditwheel.policy") / "manylinux-policy.json").read_text())
    arch = platform.machine()
    by_name = {p["name"]: p for p in policies}
    needed = needed_versions(module_file)

    def allows(policy):
        # The loader, ld-linux, comes with glibc and is no library of the list.
        if not {n for n in needed if not n.startswith("ld-linux")} <= set(policy["lib_whitelist"]):
            return False
        allowed = policy["symbol_versions"][arch]
        for versions in needed.values():
            for version in versions:
                prefix, _, number = version.partition("_")
                if number not in allowed.get(prefix, ()):
                    return False
        return True

    tags = platform_tags(wheel)
    manylinux = [t for t in tags if t.startswith("manylinux_")]
    assert len(manylinux) == 1, tags
    tag = manylinux[0]
    policy = by_name[tag.removesuffix("_" + arch)]
    assert allows(policy), f"{tag} does not allow what the module needs: {needed}"
    older = [p for p in policies if p["priority"] > policy["priority"] and p["name"] != "linux"]
    if older:
        next_older = min(older, key=lambda p: p["priority"])
        assert not allows(next_older), f"the module would also fit {next_older['name']}, an older tag than {tag}"


def test_wheel_carries_the_licences_and_metadata(wheel):
    for name in LICENCES:
        assert dist_info(wheel, "licenses/" + name) == (ROOT / name).read_bytes(), name
    metadata = email.message_from_bytes(dist_info(wheel, "METADATA"))
    assert metadata["License-Expression"] == LICENSE_EXPRESSION
    assert sorted(metadata.get_all("License-File")) == sorted(LICENCES)
    assert CLASSIFIERS <= set(metadata.get_all("Classifier"))


def test_sdist_carries_the_licences(tmp_path):
    # The build backend writes the source distribution of the repository as it is.
    pytest.importorskip("scikit_build_core", reason="the build backend (scripts/setup installs it)")
    script = "import sys; from scikit_build_core.build import build_sdist; print(build_sdist(sys.argv[1]))"
    built = subprocess.run(
        [sys.executable, "-c", script, str(tmp_path)], capture_output=True, text=True, timeout=300, cwd=ROOT
    )
    assert built.returncode == 0, built.stdout + built.stderr
    name = built.stdout.strip().splitlines()[-1]
    top = name.removesuffix(".tar.gz")
    with tarfile.open(tmp_path / name) as sdist:
        metadata = email.message_from_bytes(sdist.extractfile(f"{top}/PKG-INFO").read())
        assert metadata["License-Expression"] == LICENSE_EXPRESSION
        assert sorted(metadata.get_all("License-File")) == sorted(LICENCES)
        for licence in LICENCES:
            assert sdist.extractfile(f"{top}/{licence}").read() == (ROOT / licence).read_bytes(), licence


def test_module_needs_only_the_c_and_cpp_runtimes(module_file):
    dynamic = readelf("-d", str(module_file))
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)
    assert needed, dynamic
    assert [n for n in needed if not RUNTIMES.fullmatch(n)] == []
    # Nor does it look for libraries in places of the build machine.
    assert "(RPATH)" not in dynamic and "(RUNPATH)" not in dynamic


def test_module_exports_only_its_entry_point(module_file):
    # mimalloc and Boost.Context are linked in but stay private: no malloc or operator new of the
    # module can displace the process's own.
    exported = set()
    for line in readelf("--dyn-syms", str(module_file)).splitlines():
        fields = line.split()
        if len(fields) >= 8 and fields[3] == "FUNC" and fields[4] in ("GLOBAL", "WEAK") and fields[6] != "UND":
            exported.add(fields[7].split("@")[0])
    assert exported in ({"PyInit__qivra"}, {"PyModExport__qivra"})


def test_wheel_installs_into_a_fresh_venv_and_runs_the_example(wheel, tmp_path):
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True, timeout=300)
    python = venv / "bin" / "python"
    install = subprocess.run(
        [str(python), "-m", "pip", "install", "-q", "--no-index", "--no-deps", str(wheel)],
        capture_output=True, text=True, timeout=300,
    )
    assert install.returncode == 0, install.stdout + install.stderr
    # Isolated (-I): neither PYTHONPATH nor the current folder can bring in another build.
    where = subprocess.run(
        [str(python), "-I", "-c", "import qivra; print(qivra.__file__)"],
        capture_output=True, text=True, timeout=60, cwd=tmp_path,
    )
    assert where.returncode == 0, where.stderr
    assert pathlib.Path(where.stdout.strip()).is_relative_to(venv)
    example = [str(ROOT / "examples" / "orders.py")]
    installed = subprocess.run([str(python), "-I", *example], capture_output=True, text=True, timeout=60, cwd=tmp_path)
    assert installed.returncode == 0, installed.stderr
    here = subprocess.run([sys.executable, *example], capture_output=True, text=True, timeout=60)
    assert installed.stdout == here.stdout
    assert installed.stdout.endswith("-> 441\n")
