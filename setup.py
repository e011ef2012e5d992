"""`pip install .`: CMake builds the package folder the normal build makes
(python/CMakeLists.txt: the extension, the pure-Python modules and the
bundled example), and that folder goes into the wheel as it is."""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

SOURCE = Path(__file__).resolve().parent


def cmake_version():
    text = (SOURCE / "CMakeLists.txt").read_text()
    return re.search(r"project\(\s*vessimor\s+VERSION\s+([0-9.]+)", text).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = Path(self.build_temp).resolve() / "cmake"
        subprocess.run(["cmake", "-S", str(SOURCE), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                        f"-DPython_EXECUTABLE={sys.executable}", "-DVESSIMOR_BUILD_PYTHON=ON",
                        "-DVESSIMOR_BUILD_TESTS=OFF", "-DVESSIMOR_BUILD_BENCH=OFF"], check=True)
        # Without python3-dev or pybind11-dev the configure step says the
        # module is skipped, and this target does not exist.
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
        subprocess.run(["cmake", "--build", str(build), "--target", "vessimor_python", "--parallel", jobs],
                       check=True)
        dest = Path(self.build_lib) / "vessimor"
        shutil.rmtree(dest, ignore_errors=True)
        shutil.copytree(build / "python" / "package" / "vessimor", dest,
                        ignore=shutil.ignore_patterns("__pycache__"))


setup(
    version=cmake_version(),
    packages=[],
    # One extension stands for the whole CMake build; it makes the wheel
    # specific to this interpreter and platform.
    ext_modules=[Extension("vessimor._vessimor", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    # setuptools' folders and CMake's build under build/pip (the metadata
    # goes to vessimor.egg-info beside this file).
    options={"build": {"build_base": "build/pip"}},
)
