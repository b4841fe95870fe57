"""The repaired wheels install into a fresh virtual environment and work there
with the shared libraries they carry: the extension must load oneTBB, RE2,
ICU, fmt and OpenSSL's libcrypto from the wheel's tavelin.libs folder, not
from the system.

`make wheel` builds the wheel of the current interpreter (`make wheels`: 3.10
to 3.13) into dist/wheelhouse. The current interpreter's wheel is built here
when it is missing; the other versions are tested when their wheel and their
interpreter are there.
"""

from __future__ import annotations

import glob
import json
import os
import subprocess
import sys
import textwrap
import zipfile
from pathlib import Path

import pytest

if os.environ.get("TAVELIN_SANITIZED"):
    pytest.skip("the wheels are release builds; the sanitized run tests the sanitized module", allow_module_level=True)

ROOT = Path(__file__).resolve().parents[2]
WHEELHOUSE = ROOT / "dist" / "wheelhouse"
PYENV = Path(os.environ.get("PYENV_ROOT", Path.home() / ".pyenv")) / "versions"
VERSIONS = ["3.10", "3.11", "3.12", "3.13"]
# Library families the extension links, by the start of their file names.
CARRIED = {"tbb": "libtbb", "re2": "libre2", "icu": "libicuuc", "fmt": "libfmt", "openssl": "libcrypto"}

SMOKE = textwrap.dedent("""
    import json, os, sys
    import tavelin
    from tavelin import TavelinCore

    core = TavelinCore(2)
    core.compile("v1", {
        "entities": {"order": {
            "starts": "open", "identity": {"ref": {"normalize": "str::to_uppercase(value)"}},
            "properties": {"total": {"type": "number", "default": 0.0}, "code": {"type": "string"}},
            "states": {
                "open": {"when": {"placed": {"effects": [
                    "create", {"set": {"property": "total", "from": "event.total"}},
                    {"set": {"property": "code", "compute": "regex_extract(event.ref, '([0-9]+)')"}}]}},
                    "after": [{"type": "inactivity", "threshold": "1h", "effects": [{"transition": {"to": "stale"}}]}]},
                "stale": None}}},
        "sources": {"shop": {"event_type": "type", "timestamp": "at", "events": {"placed": {
            "mappings": {"ref": {"from": "ref", "type": "string"}, "total": {"from": "total", "type": "number"}},
            "hints": {"order": ["ref"]}}}}},
    })
    core.activate("v1")
    rows = core.normalize("shop", [{"type": "placed", "at": "2024-05-01T10:00:00+02:00", "ref": "straße-17",
                                    "total": "12.5"}])["ledger_rows"]
    assert rows[0]["resolution_hints"] == {"order": {"ref": "STRASSE-17"}}, rows
    snapshot = core.interpret([(0, "o1", "order")])["snapshots"][0]
    assert snapshot["properties"] == {"total": 12.5, "code": "17"}, snapshot
    assert snapshot["created_time"] == "2024-05-01T08:00:00+00:00", snapshot
    assert [s["state"] for s in core.tick("2024-05-02T00:00:00Z")] == ["stale"]
    maps = sorted({line.split()[-1] for line in open("/proc/self/maps") if ".so" in line.split()[-1]})
    print(json.dumps({"module": tavelin._core.__file__, "maps": maps, "version": tavelin.__version__}))
""")


def interpreter(version: str) -> Path | None:
    if f"{sys.version_info[0]}.{sys.version_info[1]}" == version:
        return Path(sys.executable)
    found = sorted(glob.glob(str(PYENV / f"{version}.*" / "bin" / "python")))
    return Path(found[-1]) if found else None


def wheel_for(version: str) -> Path | None:
    tag = "cp" + version.replace(".", "")
    found = sorted(WHEELHOUSE.glob(f"tavelin-*-{tag}-{tag}-manylinux*.whl"))
    return found[-1] if found else None


def current_version() -> str:
    return f"{sys.version_info[0]}.{sys.version_info[1]}"


@pytest.fixture(scope="module", params=VERSIONS)
def installed(request: pytest.FixtureRequest, tmp_path_factory: pytest.TempPathFactory) -> tuple[Path, Path]:
    """(the environment's python, the wheel) for one Python version, installed into a fresh venv."""
    version: str = request.param
    python = interpreter(version)
    if python is None:
        pytest.skip(f"no Python {version} interpreter here")
    wheel = wheel_for(version)
    if wheel is None and version == current_version():
        subprocess.run([str(ROOT / "scripts" / "wheel.sh"), sys.executable], check=True, cwd=ROOT,
                       stdout=subprocess.DEVNULL)
        wheel = wheel_for(version)
    if wheel is None:
        pytest.skip(f"no wheel for Python {version} in {WHEELHOUSE} (make wheels builds it)")
    env = tmp_path_factory.mktemp(f"venv{version}") / "env"
    subprocess.run([str(python), "-m", "venv", str(env)], check=True)
    subprocess.run([str(env / "bin" / "python"), "-m", "pip", "install", "-q", "--no-index", "--no-deps", str(wheel)],
                   check=True, stdout=subprocess.DEVNULL)
    return env / "bin" / "python", wheel


def run_clean(python: Path, *args: str, cwd: Path) -> subprocess.CompletedProcess[str]:
    """Run in the environment with nothing of this checkout or the build on any search path."""
    environ = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_LIBRARY_PATH", "PYTHONHOME")}
    return subprocess.run([str(python), *args], capture_output=True, text=True, cwd=cwd, env=environ, timeout=120)


def test_the_wheel_carries_the_libraries_and_a_manylinux_tag(installed: tuple[Path, Path]) -> None:
    _, wheel = installed
    assert "manylinux" in wheel.name and wheel.name.endswith("_x86_64.whl")
    names = zipfile.ZipFile(wheel).namelist()
    carried = [n for n in names if n.startswith("tavelin.libs/")]
    for family, prefix in CARRIED.items():
        assert any(Path(n).name.startswith(prefix) for n in carried), f"{family} is not in the wheel: {carried}"
    assert "tavelin/cli.py" in names and "tavelin/testing.py" in names


def test_the_installed_wheel_runs_on_its_own_libraries(installed: tuple[Path, Path], tmp_path: Path) -> None:
    python, _ = installed
    done = run_clean(python, "-c", SMOKE, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    site = Path(report["module"]).parent.parent
    assert site.is_relative_to(python.parent.parent), report["module"]
    libs = site / "tavelin.libs"
    for family, prefix in CARRIED.items():
        mapped = [m for m in report["maps"] if Path(m).name.startswith(prefix)]
        assert any(Path(m).parent == libs for m in mapped), f"{family} not loaded from {libs}: {mapped}"
        if family != "openssl":   # the interpreter's own _hashlib may map the system libcrypto as well
            assert all(Path(m).parent == libs for m in mapped), f"{family} also loaded from elsewhere: {mapped}"
    ldd = subprocess.run(["ldd", report["module"]], capture_output=True, text=True, check=True).stdout
    resolved = {line.split()[0]: Path(os.path.realpath(line.split()[2]))
                for line in ldd.splitlines() if " => /" in line}
    for prefix in CARRIED.values():
        ours = [path for name, path in resolved.items() if name.startswith(prefix)]
        assert ours and all(path.parent == libs.resolve() for path in ours), ldd


def test_the_console_script_is_installed(installed: tuple[Path, Path], tmp_path: Path) -> None:
    python, _ = installed
    document = tmp_path / "defs.json"
    document.write_text(json.dumps({"entities": {"order": {"starts": "open", "identity": {},
                                                           "states": {"open": None}}}}))
    done = run_clean(python.parent / "tavelin", "check", str(document), cwd=tmp_path)
    assert done.returncode == 1, done.stderr
    assert done.stdout.startswith("Entity 'order': error: ")
    version = run_clean(python, "-m", "tavelin", "--version", cwd=tmp_path)
    assert version.returncode == 0 and version.stdout.startswith("tavelin "), version.stderr
