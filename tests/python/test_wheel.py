"""The wheel stands alone: its module needs no shared library beyond the C and C++ runtimes and
exports nothing but its entry point, and the wheel installs into a fresh venv where the example
runs. The wheel is the one `scripts/test` built and installed (QIVRA_WHEEL); without it, one is
built here with `scripts/wheel` (a full build the first time)."""

import os
import pathlib
import re
import subprocess
import sys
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


def readelf(*args):
    run = subprocess.run(["readelf", "-W", *args], capture_output=True, text=True, timeout=60, check=True)
    return run.stdout


def test_wheel_holds_the_package_with_its_stubs(wheel):
    with zipfile.ZipFile(wheel) as z:
        names = set(z.namelist())
    for name in ("qivra/__init__.py", "qivra/__init__.pyi", "qivra/_qivra.pyi", "qivra/py.typed"):
        assert name in names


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
