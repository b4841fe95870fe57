"""`python -m tavelin`: the tavelin command line."""

from tavelin.cli import main

raise SystemExit(main())
