"""Entry point for ``python -m examples.shopflow``."""

import sys

from examples.shopflow.cli import main

sys.exit(main())
