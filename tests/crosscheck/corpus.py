"""The real files of the corpus folder, when it is there: beside the
checkout as the workplace lays it out, or where TOLVANE_CORPUS says."""
import os
from pathlib import Path

SOURCE = Path(os.environ.get("TOLVANE_SOURCE_DIR", Path(__file__).parents[2]))


def corpus_dir():
    for candidate in (os.environ.get("TOLVANE_CORPUS"),
                      SOURCE.parent / "shared" / "corpus",
                      "/work/shared/corpus"):
        if candidate and (Path(candidate) / "MANIFEST.md").exists():
            return Path(candidate)
    return None


def corpus_manifest():
    """The manifest's rows: file, revision and the HDU order as a list."""
    corpus = corpus_dir()
    if corpus is None:
        return []
    rows = []
    for line in (corpus / "MANIFEST.md").read_text().splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) < 5 or not line.startswith("| ") or cells[0] == "file":
            continue
        rows.append({"file": cells[0], "revision": cells[3],
                     "hdus": cells[4].split()})
    return rows
