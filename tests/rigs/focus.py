"""Focus databases as deskprobe reads them and focus-bridge writes them."""
import json
import os

# The Focus database as deskprobe reads it.
OFF = '{"data":[{"storeAssertionRecords":[]}]}'

def assertions(mode):
    """The assertions file with `mode` on, or with no mode on when `mode` is None."""
    if mode is None:
        return OFF
    return json.dumps({"data": [{"storeAssertionRecords": [
        {"assertionDetails": {"assertionDetailsModeIdentifier": mode}, "assertionStartDateTimestamp": 100}]}]})

ON_WORK = assertions("m1")

def configurations(name):
    """The mode configurations file naming mode m1 `name`."""
    return json.dumps({"data": [{"modeConfigurations": {"m1": {"mode": {"name": name}}}}]})

def write(path, text, atomically=True):
    """Writes `text` in place, or beside the file and renamed over it as atomic savers do."""
    target = str(path) + (".tmp" if atomically else "")
    with open(target, "w") as f:
        f.write(text)
    if atomically:
        os.rename(target, path)

def write_atomically(path, text):
    write(path, text, atomically=True)

def make_database(home, assertions_text, name):
    db = home / "Library" / "DoNotDisturb" / "DB"
    db.mkdir(parents=True, exist_ok=True)
    write_atomically(db / "ModeConfigurations.json", configurations(name))
    write_atomically(db / "Assertions.json", assertions_text)
    return db
