"""``python -m tavelin.dashboard serve --db URL``: the dashboard without the full command line."""

import sys

from tavelin.dashboard.command import main

sys.exit(main())
