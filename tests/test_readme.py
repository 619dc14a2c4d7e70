"""The README's usage example runs as written and prints what it says it prints."""
import pathlib
import re

from conftest import needs_device, run_python

README = pathlib.Path(__file__).resolve().parents[1] / "README.md"


@needs_device
def test_usage_example_runs_as_written():
    code = re.search(r"## Using it.*?```python\n(.*?)```", README.read_text(), re.S).group(1)
    promised = re.search(r"print\(.*\)  # (.*)", code).group(1)
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == promised
