"""The streaming guide's examples run as written, print what it shows, and
type-check under mypy --strict together with the package and the demo."""

import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
GUIDE = ROOT / "docs" / "streaming.md"


def blocks(kind: str) -> list[str]:
    return re.findall(rf"```{kind}\n(.*?)```", GUIDE.read_text(), flags=re.S)


@pytest.fixture(scope="module")
def examples(tmp_path_factory):
    folder = tmp_path_factory.mktemp("guide")
    paths = []
    for index, code in enumerate(blocks("python")):
        path = folder / f"guide_example_{index}.py"
        path.write_text(code)
        paths.append(path)
    return paths


def test_examples_print_what_the_guide_shows(examples):
    shown = blocks("text")
    assert examples and shown, "the guide lost its examples"
    for index, path in enumerate(examples):
        run = subprocess.run([sys.executable, str(path)], cwd=ROOT, capture_output=True,
                             text=True, timeout=120)
        assert run.returncode == 0, run.stderr
        if index == 0:
            # The weekly report on CollegeMsg: its first lines, as printed.
            expected = [line for line in shown[0].splitlines() if line != "..."]
            assert run.stdout.splitlines()[:len(expected)] == expected


def test_package_demo_and_guide_type_check(examples):
    run = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary",
                          str(ROOT / "python" / "quillmarsh_stream"),
                          str(ROOT / "examples" / "stream.py"), *map(str, examples)],
                         cwd=ROOT, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
