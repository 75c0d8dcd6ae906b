import qivra


def test_version():
    assert qivra.__version__ == "0.19.0"
