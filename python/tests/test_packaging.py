# SPDX-License-Identifier: Apache-2.0
"""The package installs with pip and Debian's setuptools alone (no index, no
build isolation), with its type information."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from typing import Any

PACKAGE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_pip_installs_the_package_with_its_types(tmp_path: Any) -> None:
    # From a copy: setuptools builds in the source tree.
    source = os.path.join(tmp_path, "source")
    shutil.copytree(PACKAGE, source, ignore=shutil.ignore_patterns(
        "tests", "build", "*.egg-info", "__pycache__", ".mypy_cache"))
    target = os.path.join(tmp_path, "site")
    installed = subprocess.run(
        [sys.executable, "-m", "pip", "install", "--quiet", "--no-index", "--no-deps",
         "--no-build-isolation", "--no-cache-dir", "--target", target, source],
        capture_output=True, timeout=300, cwd=tmp_path,
        env={**os.environ, "PIP_DISABLE_PIP_VERSION_CHECK": "1"},
    )
    assert installed.returncode == 0, installed.stderr.decode()
    assert os.path.exists(os.path.join(target, "atom_client", "py.typed"))
    probe = subprocess.run(
        [sys.executable, "-I", "-c",
         "import sys; sys.path.insert(0, sys.argv[1]); import atom_client; "
         "print(atom_client.__file__, atom_client.__version__)", target],
        capture_output=True, timeout=60, cwd=tmp_path,
    )
    assert probe.returncode == 0, probe.stderr.decode()
    assert probe.stdout.decode().startswith(os.path.join(target, "atom_client"))
