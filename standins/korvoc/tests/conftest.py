"""A sample dataset made once per session by the real maker; korvoc answers from it."""
import importlib.util
from pathlib import Path

import pytest

from korvoc import dataset, testing

REPO = Path(__file__).resolve().parents[3]


def load_maker():
    spec = importlib.util.spec_from_file_location("make_sample_data", REPO / "tools" / "make_sample_data.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="session")
def maker():
    return load_maker()


@pytest.fixture(scope="session")
def sample_dir(tmp_path_factory, maker):
    out = tmp_path_factory.mktemp("korvoc") / "sample"
    maker.make(out)
    return out


@pytest.fixture(scope="session")
def _session_dataset(sample_dir):
    return dataset.Dataset(sample_dir)


@pytest.fixture(autouse=True)
def data(_session_dataset):
    """The session's dataset, active, with no override and an empty call log; the dataset
    active before comes back afterwards."""
    before = dataset._active
    dataset._active = _session_dataset
    testing.reset()
    yield _session_dataset
    testing.reset()
    dataset._active = before
