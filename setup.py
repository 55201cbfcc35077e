"""Builds the wheel that pyproject.toml describes with the project's CMake
build, configured for the interpreter running this script: the same
compiler flags, version scripts and SWIG wrappers as `make build`, only the
Python modules' targets. setuptools then packs the package oifile (its
modules from python/oifile, its extension module _oifile and the proxy
classes SWIG made, _proxies.py), the extension module _tolvane and
oiplot.py.
"""
import os
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
# setuptools' own files stay in the build folder, out of the source tree.
WORK = os.path.join("build", "wheel")


def version():
    with open(os.path.join(HERE, "CMakeLists.txt")) as f:
        return re.search(r"project\(tolvane VERSION ([0-9.]+)", f.read()).group(1)


class CMakeExtension(Extension):
    """An extension module that the CMake build makes."""

    def __init__(self, name):
        Extension.__init__(self, name, sources=[])


class BuildWithCMake(build_ext):
    """Configures and builds the modules with CMake, then copies them (and
    _proxies.py, which SWIG writes beside _oifile) where setuptools packs
    them."""

    def run(self):
        build = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        subprocess.check_call([
            "cmake", "-S", HERE, "-B", build, "-DPYTHON=" + sys.executable,
            "-DTOLVANE_TESTS=OFF", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"])
        subprocess.check_call([
            "cmake", "--build", build, "-j", str(os.cpu_count() or 2),
            "--target", "_tolvane", "_oifile", "oifile_py"])
        built = os.path.join(build, "python")
        for extension in self.extensions:
            destination = self.get_ext_fullpath(extension.name)
            os.makedirs(os.path.dirname(destination), exist_ok=True)
            package = extension.name.split(".")[:-1]
            shutil.copyfile(os.path.join(built, *package,
                                         os.path.basename(destination)),
                            destination)
        proxies = os.path.join("oifile", "_proxies.py")
        shutil.copyfile(os.path.join(built, proxies),
                        os.path.join(self.build_lib, proxies))


os.makedirs(os.path.join(HERE, WORK), exist_ok=True)
setup(
    version=version(),
    package_dir={"": "python"},
    packages=["oifile"],
    py_modules=["oiplot"],
    ext_modules=[CMakeExtension("oifile._oifile"),
                 CMakeExtension("_tolvane")],
    cmdclass={"build_ext": BuildWithCMake},
    options={"build": {"build_base": WORK}, "egg_info": {"egg_base": WORK}},
)
