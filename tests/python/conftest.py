import sys
from pathlib import Path

# Lets test modules import the shared helpers in this folder (streams.py).
sys.path.insert(0, str(Path(__file__).resolve().parent))
