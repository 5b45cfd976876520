"""The benchmark scripts' library, tested without a build: scripts/ holds its package."""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
